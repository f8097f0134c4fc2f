#include "daemon/services/command_programs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "daemon/services/path_text.h"
#include "platform/process.h"

namespace cw::daemon::command {

namespace {

/// Where execvp looks when the environment holds no PATH.
constexpr const char* kExecvpDefaultPath = "/bin:/usr/bin";
/// Bounds on what `env -S` may unfold to and on the number of programs followed; a command line past
/// either is refused, not followed part of the way.
constexpr std::size_t kMaxWords = 4096;
constexpr std::size_t kMaxSteps = 64;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// The environment the next program sees: the request's variables over ours, then what `env` words
/// in front of it changed.
class Environment {
  public:
    explicit Environment(const EnvPairs& request) : request_(&request) {}

    std::optional<std::string> get(const std::string& name) const {
        if (const auto changed = changes_.find(name); changed != changes_.end()) return changed->second;
        if (cleared_) return std::nullopt;
        for (auto pair = request_->rbegin(); pair != request_->rend(); ++pair) {
            if (pair->first == name) return pair->second;
        }
        if (const char* ours = ::getenv(name.c_str())) return std::string(ours);
        return std::nullopt;
    }
    void set(std::string name, std::string value) { changes_[std::move(name)] = std::move(value); }
    void unset(std::string name) { changes_[std::move(name)] = std::nullopt; }
    void clear() {
        cleared_ = true;
        changes_.clear();
    }

  private:
    const EnvPairs* request_;
    bool cleared_ = false;
    std::map<std::string, std::optional<std::string>> changes_;
};

/// Whether an option takes a value: always (the next word when none is joined to it), never, or only
/// when joined with '=' (long options only).
enum class Takes : std::uint8_t { Nothing, Value, JoinedValue };

struct LongOption {
    std::string_view name;
    Takes takes = Takes::Nothing;
    char letter = 0;  ///< the short option it stands for, if any
};

/// The command line of one wrapper, as its getopt_long reads it: options first, up to "--" or the first
/// word that is not one ("+" in every optstring: no reordering). `short_options` is that optstring
/// without its "+": a letter, followed by ':' when it takes a value.
struct WrapperSyntax {
    std::string_view name;
    std::string_view short_options;
    std::vector<LongOption> long_options;
    std::size_t operands = 0;  ///< fixed operands before the program: timeout's duration, taskset's mask
    bool priority = false;     ///< chrt: a priority before the program
    bool legacy_adjustment = false;  ///< nice: -N, --N and -+N among the options
    /// Options after which the wrapper acts on running processes and runs no program (chrt -p,
    /// taskset -p, ionice -p, -P and -u).
    std::string_view acts_on_others = {};
};

const std::vector<WrapperSyntax>& wrapper_syntax() {
    using T = Takes;
    static const std::vector<WrapperSyntax> table = {
        {"env",
         "C:iS:u:v0",
         {{"ignore-environment", T::Nothing, 'i'},
          {"null", T::Nothing, '0'},
          {"unset", T::Value, 'u'},
          {"chdir", T::Value, 'C'},
          {"split-string", T::Value, 'S'},
          {"block-signal", T::JoinedValue},
          {"default-signal", T::JoinedValue},
          {"ignore-signal", T::JoinedValue},
          {"list-signal-handling", T::Nothing},
          {"debug", T::Nothing, 'v'},
          {"help", T::Nothing},
          {"version", T::Nothing}}},
        {.name = "nice",
         .short_options = "n:",
         .long_options = {{"adjustment", T::Value, 'n'}, {"help", T::Nothing}, {"version", T::Nothing}},
         .legacy_adjustment = true},
        {"nohup", "", {{"help", T::Nothing}, {"version", T::Nothing}}},
        {.name = "timeout",
         .short_options = "k:s:v",
         .long_options = {{"foreground", T::Nothing},
                          {"kill-after", T::Value, 'k'},
                          {"preserve-status", T::Nothing},
                          {"signal", T::Value, 's'},
                          {"verbose", T::Nothing, 'v'},
                          {"help", T::Nothing},
                          {"version", T::Nothing}},
         .operands = 1},
        {"stdbuf",
         "i:o:e:",
         {{"input", T::Value, 'i'},
          {"output", T::Value, 'o'},
          {"error", T::Value, 'e'},
          {"help", T::Nothing},
          {"version", T::Nothing}}},
        {"setsid",
         "cfhwV",
         {{"ctty", T::Nothing, 'c'},
          {"fork", T::Nothing, 'f'},
          {"wait", T::Nothing, 'w'},
          {"help", T::Nothing, 'h'},
          {"version", T::Nothing, 'V'}}},
        {.name = "ionice",
         .short_options = "c:hn:p:P:tu:V",
         .long_options = {{"classdata", T::Value, 'n'},
                          {"class", T::Value, 'c'},
                          {"help", T::Nothing, 'h'},
                          {"ignore", T::Nothing, 't'},
                          {"pid", T::Value, 'p'},
                          {"pgid", T::Value, 'P'},
                          {"uid", T::Value, 'u'},
                          {"version", T::Nothing, 'V'}},
         .acts_on_others = "pPu"},
        {.name = "chrt",
         .short_options = "abdD:fiphmoP:T:rRvV",
         .long_options = {{"all-tasks", T::Nothing, 'a'},
                          {"batch", T::Nothing, 'b'},
                          {"deadline", T::Nothing, 'd'},
                          {"fifo", T::Nothing, 'f'},
                          {"idle", T::Nothing, 'i'},
                          {"pid", T::Nothing, 'p'},
                          {"help", T::Nothing, 'h'},
                          {"max", T::Nothing, 'm'},
                          {"other", T::Nothing, 'o'},
                          {"rr", T::Nothing, 'r'},
                          {"sched-runtime", T::Value, 'T'},
                          {"sched-period", T::Value, 'P'},
                          {"sched-deadline", T::Value, 'D'},
                          {"reset-on-fork", T::Nothing, 'R'},
                          {"verbose", T::Nothing, 'v'},
                          {"version", T::Nothing, 'V'}},
         .priority = true,
         .acts_on_others = "p"},
        {.name = "taskset",
         .short_options = "acphV",
         .long_options = {{"all-tasks", T::Nothing, 'a'},
                          {"pid", T::Nothing, 'p'},
                          {"cpu-list", T::Nothing, 'c'},
                          {"help", T::Nothing, 'h'},
                          {"version", T::Nothing, 'V'}},
         .operands = 1,
         .acts_on_others = "p"},
        {"time",
         "af:o:pqvV",
         {{"append", T::Nothing, 'a'},
          {"format", T::Value, 'f'},
          {"help", T::Nothing},
          {"output", T::Value, 'o'},
          {"portability", T::Nothing, 'p'},
          {"quiet", T::Nothing, 'q'},
          {"verbose", T::Nothing, 'v'},
          {"version", T::Nothing, 'V'}}},
        // The shell's builtin, where a system has it as a program: -p (the default PATH), -v and -V.
        {"command", "pvV", {}},
    };
    return table;
}

const WrapperSyntax* wrapper_named(std::string_view name) {
    for (const auto& syntax : wrapper_syntax()) {
        if (syntax.name == name) return &syntax;
    }
    return nullptr;
}

/// The long option `name` stands for, as getopt_long reads it: itself, or the one option it is a prefix
/// of. None when it is no option's name or the prefix of several (getopt then refuses it).
const LongOption* long_option(const WrapperSyntax& syntax, std::string_view name) {
    const LongOption* prefixed = nullptr;
    std::size_t prefixes = 0;
    for (const auto& option : syntax.long_options) {
        if (option.name == name) return &option;
        if (option.name.starts_with(name)) {
            prefixed = &option;
            ++prefixes;
        }
    }
    return prefixes == 1 ? prefixed : nullptr;
}

/// nice's own form of its adjustment among its options: "-5", "--5", "-+5".
bool legacy_adjustment(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    const std::size_t at = word[1] == '-' || word[1] == '+' ? 2 : 1;
    return at < word.size() && word[at] >= '0' && word[at] <= '9';
}

/// A priority as chrt reads it (strtol in base 10, then into 32 bits): white space, a sign, digits
/// and nothing after them.
bool chrt_priority(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size() && (word[at] == ' ' || (word[at] >= '\t' && word[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
    if (at == word.size()) return false;
    constexpr std::int64_t kLimit = 2147483648;  // 2^31
    std::int64_t value = 0;
    for (; at < word.size(); ++at) {
        if (word[at] < '0' || word[at] > '9') return false;
        value = value * 10 + (word[at] - '0');
        if (value > kLimit) return false;
    }
    return negative || value < kLimit;
}

/// `env -S`: the text split into words as env splits it (blanks, quotes, backslash escapes, ${NAME}
/// from the environment env was started with, a word starting with # ends it).
std::vector<std::string> split_string(std::string_view text, const Environment& environment) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    auto finish = [&] {
        if (in_word) words.push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    auto expand = [&](std::size_t& at) {
        // at points at '$' followed by '{'
        const auto close = text.find('}', at + 2);
        if (close == std::string_view::npos) {
            word += text.substr(at);
            at = text.size();
            return;
        }
        if (auto value = environment.get(std::string(text.substr(at + 2, close - at - 2)))) word += *value;
        at = close + 1;
    };
    auto escaped = [](char c) {
        switch (c) {
            case 'n':
                return '\n';
            case 't':
                return '\t';
            case 'r':
                return '\r';
            case 'f':
                return '\f';
            case 'v':
                return '\v';
            case '_':
                return ' ';
            default:
                return c;
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            finish();
            ++at;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            in_word = true;
            for (++at; at < text.size() && text[at] != '\''; ++at) {
                if (text[at] == '\\' && at + 1 < text.size() &&
                    (text[at + 1] == '\'' || text[at + 1] == '\\'))
                    ++at;
                word += text[at];
            }
            ++at;
        } else if (c == '"') {
            in_word = true;
            for (++at; at < text.size() && text[at] != '"';) {
                if (text[at] == '\\' && at + 1 < text.size()) {
                    if (text[at + 1] == 'c') return words;
                    word += escaped(text[at + 1]);
                    at += 2;
                } else if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '{') {
                    expand(at);
                } else {
                    word += text[at++];
                }
            }
            ++at;
        } else if (c == '\\' && at + 1 < text.size()) {
            const char next = text[at + 1];
            at += 2;
            if (next == '_') {
                finish();  // outside quotes \_ separates
            } else if (next == 'c') {
                break;
            } else {
                word += escaped(next);
                in_word = true;
            }
        } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '{') {
            in_word = true;
            expand(at);
        } else {
            word += c;
            in_word = true;
            ++at;
        }
    }
    finish();
    return words;
}

/// Where the program after a wrapper is looked up.
struct Lookup {
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> search_path;  ///< none: the environment's PATH
};

/// Reads the wrapper at `words[at]` and returns the index of the program it runs (`words.size()` when
/// it runs none), applying what it changes to `environment` and `lookup`; or why the reading cannot
/// tell what it runs.
std::expected<std::size_t, std::string> read_wrapper(const WrapperSyntax& syntax,
                                                     std::vector<std::string>& words, std::size_t at,
                                                     Environment& environment, Lookup& lookup) {
    const bool is_env = syntax.name == "env";
    bool clear = false;
    bool others = false;
    std::vector<std::string> unsets;
    auto apply = [&](std::string_view key, const std::optional<std::string>& value) {
        if (key.size() == 1 && syntax.acts_on_others.find(key.front()) != std::string_view::npos)
            others = true;
        if (is_env && key == "i") clear = true;
        if (is_env && key == "u") unsets.push_back(*value);
        if (is_env && key == "C") {
            const std::filesystem::path dir(*value);
            lookup.cwd = dir.is_absolute() ? dir : lookup.cwd.value_or(".") / dir;
        }
        if (syntax.name == "command" && key == "p") lookup.search_path = kExecvpDefaultPath;
    };
    // env -S: the option and its value give way to the words the value splits into, read next.
    auto splice = [&](std::size_t from, std::size_t to, const std::string& value) {
        auto split = split_string(value, environment);
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(from),
                    words.begin() + static_cast<std::ptrdiff_t>(to));
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(from), split.begin(), split.end());
    };
    auto refusal = [](std::string_view what, std::string_view word) {
        return std::unexpected(fmt::format("'{}' {}", word, what));
    };
    std::size_t i = at + 1;
    for (std::size_t steps = 0; i < words.size(); ++steps) {
        // -S may unfold into more options and another -S: a command line that does not settle within
        // the bounds cannot be placed (what it ends in is never taken to be nothing).
        if (steps > kMaxWords || words.size() > kMaxWords)
            return std::unexpected(fmt::format("its command line unfolds past {} words", kMaxWords));
        const std::string word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') break;
        if (syntax.legacy_adjustment && legacy_adjustment(word)) {
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        if (word[1] == '-') {
            const std::string_view body = std::string_view(word).substr(2);
            const auto equals = body.find('=');
            const LongOption* option = long_option(syntax, body.substr(0, equals));
            if (option == nullptr) {
                const bool several = std::any_of(
                    syntax.long_options.begin(), syntax.long_options.end(),
                    [&](const LongOption& o) { return o.name.starts_with(body.substr(0, equals)); });
                return refusal(several ? "abbreviates several of its options" : "is not one of its options",
                               word);
            }
            std::optional<std::string> value;
            if (equals != std::string_view::npos) {
                if (option->takes == Takes::Nothing) return refusal("takes no value", word);
                value = std::string(body.substr(equals + 1));
            } else if (option->takes == Takes::Value) {
                if (next == words.size()) return refusal("lacks its value", word);
                value = words[next++];
            }
            const std::string key =
                option->letter != 0 ? std::string(1, option->letter) : std::string(option->name);
            if (is_env && key == "S") {
                splice(i, next, *value);
                continue;
            }
            apply(key, value);
            i = next;
            continue;
        }
        bool spliced = false;
        for (std::size_t j = 1; j < word.size(); ++j) {
            const std::string letter(1, word[j]);
            const auto found = letter == ":" ? std::string_view::npos : syntax.short_options.find(word[j]);
            if (found == std::string_view::npos) return refusal("is not one of its options", "-" + letter);
            if (found + 1 >= syntax.short_options.size() || syntax.short_options[found + 1] != ':') {
                apply(letter, std::nullopt);
                continue;
            }
            std::optional<std::string> value;
            if (j + 1 < word.size()) {
                value = word.substr(j + 1);
            } else if (next < words.size()) {
                value = words[next++];
            } else {
                return refusal("lacks its value", "-" + letter);
            }
            if (is_env && letter == "S") {
                splice(i, next, *value);
                spliced = true;
            } else {
                apply(letter, value);
            }
            break;
        }
        if (!spliced) i = next;
    }
    if (is_env) {
        if (i < words.size() && words[i] == "-") {
            clear = true;
            ++i;
        }
        if (clear) environment.clear();
        for (auto& name : unsets) environment.unset(std::move(name));
        for (; i < words.size() && words[i].find('=') != std::string::npos; ++i) {
            const auto equals = words[i].find('=');
            environment.set(words[i].substr(0, equals), words[i].substr(equals + 1));
        }
    }
    if (others) return words.size();
    i += syntax.operands;
    if (syntax.priority && i < words.size()) {
        if (!chrt_priority(words[i])) return refusal("is not a priority it reads", words[i]);
        ++i;
    }
    return std::min(i, words.size());
}

/// The final name of the real file `file` is, found through its descriptor.
std::optional<std::string> real_name(const platform::ProgramFile& file) {
    auto real = canonicalize(fmt::format("/proc/self/fd/{}", file.fd.get()));
    if (!real) return std::nullopt;
    auto name = final_component(real->native());
    if (!name) return std::nullopt;
    return std::string(*name);
}

std::optional<FileIdentity> identity(const platform::ProgramFile& file) {
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

CommandPrograms command_programs(const std::vector<std::string>& argv, const EnvPairs& env,
                                 const std::optional<std::filesystem::path>& cwd) {
    CommandPrograms found{{},
                          {},
                          std::unexpected(platform::SpawnError{platform::SpawnError::Kind::InvalidInput,
                                                               EINVAL, "argv must not be empty"})};
    auto add = [](std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    if (argv.empty()) return found;
    std::vector<std::string> words = argv;
    Environment environment(env);
    Lookup lookup{cwd, std::nullopt};
    std::size_t at = 0;
    std::shared_ptr<const platform::ProgramFile> given;  ///< words[at]'s file, when a script named it
    bool in_script = false;                              ///< reached through a script's first line
    bool started = true;                                 ///< one of the programs the allow list judges
    bool settled = false;                                ///< the last program is no wrapper
    std::string wrapper;                                 ///< the last wrapper read
    for (std::size_t step = 0; at < words.size() && step <= kMaxSteps; ++step) {
        const std::string word = words[at];
        const std::string written = program_name({word});
        std::shared_ptr<const platform::ProgramFile> file = std::move(given);
        if (!file) {
            std::string search_path;
            if (lookup.search_path) {
                search_path = *lookup.search_path;
            } else if (step == 0) {
                search_path = platform::child_search_path(env);
            } else {
                search_path = environment.get("PATH").value_or(kExecvpDefaultPath);
            }
            auto opened = platform::open_program(word, search_path, lookup.cwd);
            if (opened) file = std::make_shared<const platform::ProgramFile>(std::move(*opened));
            if (step == 0 && opened) found.opened = file;
            if (step == 0 && !opened) found.opened = std::unexpected(opened.error());
        }
        const auto real = file ? real_name(*file) : std::nullopt;
        for (const auto* name : {&written, real ? &*real : nullptr}) {
            if (name == nullptr) continue;
            add(found.facts.names, *name);
            if (!in_script) add(found.names, *name);
        }
        if (started) found.facts.started.push_back({written, file ? identity(*file) : std::nullopt});
        if (file && file->unread) {
            found.facts.unplaced =
                fmt::format("cannot tell which program '{}' runs: it may be run but not read", written);
            break;
        }
        if (file && file->interpreter) {
            // The kernel runs the interpreter the first line names with the script's path and the rest
            // of the command line: that command line is judged next.
            std::vector<std::string> line{file->interpreter->file->path};
            if (file->interpreter->argument) line.push_back(*file->interpreter->argument);
            line.push_back(file->path);
            line.insert(line.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
            words = std::move(line);
            at = 0;
            given = file->interpreter->file;
            in_script = true;
            continue;
        }
        const WrapperSyntax* syntax = real ? wrapper_named(*real) : nullptr;
        if (syntax == nullptr) syntax = wrapper_named(written);
        if (syntax == nullptr) {
            settled = true;
            break;
        }
        wrapper = written;
        lookup.search_path.reset();
        auto next = read_wrapper(*syntax, words, at, environment, lookup);
        if (!next) {
            found.facts.unplaced =
                fmt::format("cannot tell which program '{}' runs: {}", written, next.error());
            break;
        }
        at = *next;
        // What a wrapper on a script's first line runs is the interpreter as much as the wrapper is.
        started = started && in_script;
    }
    // A chain longer than the bound is not followed to its end, and what it ends in is unknown.
    if (!settled && at < words.size() && !found.facts.unplaced) {
        found.facts.unplaced = fmt::format(
            "cannot tell which program '{}' runs: more than {} wrappers in a row", wrapper, kMaxSteps);
    }
    return found;
}

}  // namespace cw::daemon::command
