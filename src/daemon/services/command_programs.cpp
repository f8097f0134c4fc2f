#include "daemon/services/command_programs.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "daemon/services/path_text.h"
#include "platform/process.h"

namespace cw::daemon::command {

namespace {

/// Where execvp looks when the environment holds no PATH.
constexpr const char* kExecvpDefaultPath = "/bin:/usr/bin";
/// Bounds on what `env -S` may unfold to and on the depth of wrappers followed.
constexpr std::size_t kMaxWords = 4096;
constexpr std::size_t kMaxWrappers = 64;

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

/// The command line of one wrapper, as its getopt (options first, stopping at the first operand) reads
/// it. Short options not listed take no value; so do long ones not listed.
struct WrapperSyntax {
    std::string_view name;
    std::string_view short_with_value;
    std::vector<std::string_view> long_with_value;
    std::vector<std::string_view> long_flags;
    int operands = 0;  ///< fixed operands before the program: timeout's duration, taskset's mask
    bool optional_priority = false;  ///< chrt: a numeric priority before the program
    bool numeric_options = false;    ///< nice: -N, --N and -+N
};

const std::vector<WrapperSyntax>& wrapper_syntax() {
    static const std::vector<WrapperSyntax> table = {
        {"env",
         "CSu",
         {"chdir", "split-string", "unset"},
         {"ignore-environment", "null", "debug", "block-signal", "default-signal", "ignore-signal",
          "list-signal-handling", "help", "version"}},
        {"nice", "n", {"adjustment"}, {"help", "version"}, 0, false, true},
        {"nohup", "", {}, {"help", "version"}},
        {"timeout",
         "ks",
         {"kill-after", "signal"},
         {"foreground", "preserve-status", "verbose", "help", "version"},
         1},
        {"stdbuf", "ioe", {"input", "output", "error"}, {"help", "version"}},
        {"setsid", "", {}, {"ctty", "fork", "wait", "help", "version"}},
        {"ionice", "cnpPu", {"class", "classdata", "pid", "pgid", "uid"}, {"ignore", "help", "version"}},
        {"chrt",
         "TPD",
         {"sched-runtime", "sched-period", "sched-deadline"},
         {"all-tasks", "batch", "deadline", "ext", "fifo", "idle", "other", "rr", "reset-on-fork", "max",
          "pid", "verbose", "help", "version"},
         0,
         true},
        {"taskset", "", {}, {"all-tasks", "pid", "cpu-list", "help", "version"}, 1},
        {"time",
         "fo",
         {"format", "output"},
         {"append", "portability", "quiet", "verbose", "help", "version"}},
        {"command", "", {}, {}},
    };
    return table;
}

const WrapperSyntax* wrapper_named(std::string_view name) {
    for (const auto& syntax : wrapper_syntax()) {
        if (syntax.name == name) return &syntax;
    }
    return nullptr;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// nice's own form of its adjustment: "-5", "--5", "-+5".
bool numeric_option(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    std::size_t at = 1;
    if (word[at] == '-' || word[at] == '+') ++at;
    return at < word.size() && word[at] >= '0' && word[at] <= '9';
}

/// The long option `name` stands for: itself, or the one option it is an unambiguous prefix of (as
/// getopt_long reads abbreviations); `takes_value` says whether that option takes a value.
std::string_view long_option(const WrapperSyntax& syntax, std::string_view name, bool& takes_value) {
    std::vector<std::pair<std::string_view, bool>> prefixed;
    for (const auto& [options, value] :
         {std::pair{&syntax.long_with_value, true}, std::pair{&syntax.long_flags, false}}) {
        for (const auto option : *options) {
            if (option == name) {
                takes_value = value;
                return option;
            }
            if (option.starts_with(name)) prefixed.emplace_back(option, value);
        }
    }
    if (prefixed.size() == 1) {
        takes_value = prefixed.front().second;
        return prefixed.front().first;
    }
    takes_value = false;
    return name;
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
/// it runs none), applying what it changes to `environment` and `lookup`.
std::size_t skip_wrapper(const WrapperSyntax& syntax, std::vector<std::string>& words, std::size_t at,
                         Environment& environment, Lookup& lookup) {
    const bool is_env = syntax.name == "env";
    bool clear = false;
    std::vector<std::string> unsets;
    auto option = [&](std::string_view name, const std::string* value) {
        if (is_env) {
            if (name == "i" || name == "ignore-environment") clear = true;
            if ((name == "u" || name == "unset") && value) unsets.push_back(*value);
            if ((name == "C" || name == "chdir") && value) {
                const std::filesystem::path dir(*value);
                lookup.cwd = dir.is_absolute() ? dir : lookup.cwd.value_or(".") / dir;
            }
        }
        if (syntax.name == "command" && name == "p") lookup.search_path = kExecvpDefaultPath;
    };
    // env -S: the option and its value give way to the words the value splits into, read next.
    auto splice = [&](std::size_t from, std::size_t to, const std::string& value) {
        auto split = split_string(value, environment);
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(from),
                    words.begin() + static_cast<std::ptrdiff_t>(to));
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(from), split.begin(), split.end());
    };
    std::size_t i = at + 1;
    for (std::size_t steps = 0; i < words.size(); ++steps) {
        // -S may unfold into another -S: a command line that does not settle is not followed further.
        if (steps > kMaxWords || words.size() > kMaxWords) return words.size();
        const std::string word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') break;
        if (syntax.numeric_options && numeric_option(word)) {
            ++i;
            continue;
        }
        std::optional<std::string> value;
        std::size_t next = i + 1;
        std::string_view name;
        if (word[1] == '-') {
            const auto equals = word.find('=');
            bool takes_value = false;
            name = long_option(syntax, std::string_view(word).substr(2, equals - 2), takes_value);
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (takes_value && next < words.size()) {
                value = words[next++];
            }
            const std::string owned_name(name);
            if (is_env && owned_name == "split-string" && value) {
                splice(i, next, *value);
                continue;
            }
            option(owned_name, value ? &*value : nullptr);
            i = next;
            continue;
        }
        bool spliced = false;
        for (std::size_t j = 1; j < word.size(); ++j) {
            const char letter = word[j];
            const std::string letter_name(1, letter);
            if (syntax.short_with_value.find(letter) == std::string_view::npos) {
                option(letter_name, nullptr);
                continue;
            }
            if (j + 1 < word.size()) {
                value = word.substr(j + 1);
            } else if (next < words.size()) {
                value = words[next++];
            }
            if (is_env && letter == 'S' && value) {
                splice(i, next, *value);
                spliced = true;
            } else {
                option(letter_name, value ? &*value : nullptr);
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
    i += static_cast<std::size_t>(syntax.operands);
    if (syntax.optional_priority && i < words.size() && all_digits(words[i])) ++i;
    return std::min(i, words.size());
}

/// The final name of the real file `word` runs, or none when it cannot be found.
std::optional<std::string> real_name(const std::string& word, const std::string& search_path,
                                     const std::optional<std::filesystem::path>& cwd) {
    auto resolved = platform::resolve_program(word, search_path, cwd);
    if (!resolved) return std::nullopt;
    std::filesystem::path file(*resolved);
    if (file.is_relative() && cwd) file = *cwd / file;
    auto real = canonicalize(file);
    if (!real) return std::nullopt;
    auto name = final_component(real->native());
    if (!name) return std::nullopt;
    return std::string(*name);
}

/// argv[0] opened where the spawn would find it, and the final name of the file opened.
std::optional<std::string> opened_name(const std::string& word, const std::string& search_path,
                                       const std::optional<std::filesystem::path>& cwd,
                                       std::shared_ptr<const platform::ProgramFile>* opened) {
    auto file = platform::open_program(word, search_path, cwd);
    if (!file) return std::nullopt;
    auto real = canonicalize(fmt::format("/proc/self/fd/{}", file->fd.get()));
    if (!real) return std::nullopt;
    auto name = final_component(real->native());
    if (!name) return std::nullopt;
    if (opened) *opened = std::make_shared<const platform::ProgramFile>(std::move(*file));
    return std::string(*name);
}

}  // namespace

std::vector<std::string> program_names(const std::vector<std::string>& argv, const EnvPairs& env,
                                       const std::optional<std::filesystem::path>& cwd,
                                       std::shared_ptr<const platform::ProgramFile>* opened) {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    if (argv.empty()) return names;
    std::vector<std::string> words = argv;
    Environment environment(env);
    Lookup lookup{cwd, std::nullopt};
    std::size_t at = 0;
    for (std::size_t level = 0; at < words.size() && level <= kMaxWrappers; ++level) {
        const std::string word = words[at];
        const std::string written = program_name({word});
        std::string search_path;
        if (lookup.search_path) {
            search_path = *lookup.search_path;
        } else if (level == 0) {
            search_path = platform::child_search_path(env);
        } else {
            search_path = environment.get("PATH").value_or(kExecvpDefaultPath);
        }
        const auto real = level == 0 ? opened_name(word, search_path, lookup.cwd, opened)
                                     : real_name(word, search_path, lookup.cwd);
        add(written);
        if (real) add(*real);
        const WrapperSyntax* syntax = wrapper_named(written);
        if (syntax == nullptr && real) syntax = wrapper_named(*real);
        if (syntax == nullptr) break;
        lookup.search_path.reset();
        at = skip_wrapper(*syntax, words, at, environment, lookup);
    }
    return names;
}

}  // namespace cw::daemon::command
