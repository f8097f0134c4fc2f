#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cw::ipc {

/// Compact JSON output for replies, written straight into one growing buffer (first capacity 128 bytes).
/// Texts are escaped by the system's rule (`\"`, `\\`, `\b \t \n \f \r`, other bytes below 0x20 as
/// lower-case `\u00xx`, nothing else) and always come out as valid UTF-8: ill-formed sequences become
/// U+FFFD. A value that cannot be written (a path that is not UTF-8, a timestamp out of range) marks the
/// writer failed with the first such text; the encoder then replaces the whole reply.
class WireWriter {
  public:
    WireWriter() { out_.reserve(128); }

    void raw(std::string_view bytes) { out_.append(bytes); }
    void raw(char c) { out_.push_back(c); }
    void string(std::string_view text);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void null() { out_.append("null"); }

    /// Records the first failure; later ones are ignored.
    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }
    bool failed() const noexcept { return error_.has_value(); }
    const std::optional<std::string>& error() const noexcept { return error_; }

    const std::string& buffer() const noexcept { return out_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    std::optional<std::string> error_;
};

/// Writes the members of one JSON object: "{" on open, "," before every key but the first, "}" on close
/// (only when opened).
class ObjectWriter {
  public:
    explicit ObjectWriter(WireWriter& out) : out_(out) {}
    /// Writes the separator, the key (keys are ASCII constants, written as they are) and ":".
    WireWriter& key(std::string_view key);
    void open() {
        if (!opened_) out_.raw('{');
        opened_ = true;
    }
    void close() {
        if (opened_) out_.raw('}');
    }
    WireWriter& out() noexcept { return out_; }

  private:
    WireWriter& out_;
    bool opened_ = false;
    bool first_ = true;
};

/// `text` escaped and quoted as WireWriter::string writes it (for metadata built outside a reply).
std::string json_quote(std::string_view text);

}  // namespace cw::ipc
