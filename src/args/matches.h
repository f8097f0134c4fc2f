#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cw::args {

/// What one command level of a parsed command line holds: the values of its arguments (given, or
/// their defaults), and the matched subcommand with its own level. Values were checked against their
/// kinds while parsing, so the typed reads cannot fail on a parse result.
class Matches {
  public:
    explicit Matches(std::string command_name = {}) : command_name_(std::move(command_name)) {}

    const std::string& command_name() const { return command_name_; }

    /// The value of an option or positional, as given (bytes unchanged) or defaulted; none when absent.
    std::optional<std::string> value(std::string_view id) const;
    /// The value read as unsigned 64-bit; none when absent.
    std::optional<std::uint64_t> unsigned_value(std::string_view id) const;
    /// True when the flag was given.
    bool flag(std::string_view id) const;
    /// True when the argument was given on the command line (not merely defaulted).
    bool given(std::string_view id) const;

    /// The matched subcommand's level; nullptr when none was given.
    const Matches* subcommand() const { return subcommand_.get(); }
    /// The matched subcommand's name; empty when none.
    std::string_view subcommand_name() const;

    // Filled by the parser.
    void set_value(std::string id, std::string value, bool given);
    void set_flag(std::string id);
    Matches& start_subcommand(std::string name);

  private:
    struct Entry {
        std::string value;
        bool given = false;
    };
    std::string command_name_;
    std::map<std::string, Entry, std::less<>> values_;
    std::shared_ptr<Matches> subcommand_;
};

}  // namespace cw::args
