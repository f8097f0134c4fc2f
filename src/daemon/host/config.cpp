/*
 * Turns a TOML file into a DaemonConfig: load_config_file reads the bytes and checks UTF-8,
 * deserialize parses them with toml++ and hands the root table to to_config, and validate runs
 * last. The mapping walks each table through sorted_members, so keys are seen in byte order. Known
 * keys go to small converters that return Mapped values, and unknown keys are skipped. The first
 * MapError stops the walk, and required keys are tested only after a table's walk, so a bad value
 * in a present key is reported before a missing one. Each failure becomes one ConfigLoadError
 * whose kind names the stage that failed.
 */
#include "daemon/host/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "json/describe.h"
#include "platform/file_open.h"
#include "platform/utf8.h"

namespace cw::daemon {

namespace {

// to_word's index is cast straight to RuntimeMode, so this order must follow the enum's values:
// SelfCheck 0, ForegroundIdle 1, IpcServer 2. runtime_mode_word indexes the same array.
constexpr std::array<std::string_view, 3> kRuntimeModeWords = {"self_check", "foreground_idle", "ipc_server"};
// The index found here is cast straight to PolicyProfile, so the word order must match that enum's
// value order.
constexpr std::array<std::string_view, 4> kProfileWords = {"developer_local", "repo_only",
                                                           "read_only_observer", "admin_debug"};

/// A failure of the mapping, with where it happened when the document knows.
struct MapError {
    // Already worded for the user; map_error_text only adds the location in front of it.
    std::string message;
    std::string key;  ///< dotted key of the value, or of the table a required key is missing from
    // Empty for a missing key, because there is no node to point at; map_error_text then falls
    // back to the table name.
    std::optional<toml::source_position> where;
};

template <typename T>
using Mapped = std::expected<T, MapError>;

// An empty table gives the bare key, so top-level sections are named "daemon" rather than
// ".daemon". Example: ("policy", "paths") gives "policy.paths".
std::string join_key(std::string_view table, std::string_view key) {
    return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

// The wording of the found value in type and value errors, built with the same describe helpers
// the JSON side uses so both read alike. A node that is none of the listed kinds can only be a
// TOML date or time, hence the last case.
std::string describe(const toml::node& node) {
    if (const auto* text = node.as_string()) return json::describe_string(text->get());
    if (const auto* integer = node.as_integer()) {
        const std::int64_t value = integer->get();
        return value < 0 ? json::describe_negative(value)
                         : json::describe_unsigned(static_cast<std::uint64_t>(value));
    }
    if (const auto* floating = node.as_floating_point()) return json::describe_float(floating->get());
    if (const auto* boolean = node.as_boolean()) return boolean->get() ? "boolean `true`" : "boolean `false`";
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    return "datetime";
}

// Records where the offending node begins in the document, so the message can lead with its line
// and column.
MapError failure(std::string message, std::string key, const toml::node& node) {
    return {std::move(message), std::move(key), node.source().begin};
}

MapError invalid_type(const toml::node& node, std::string_view expected, std::string key) {
    return failure(json::message::invalid_type(describe(node), expected), std::move(key), node);
}

/// A table's members in ascending byte order of their keys: the order every table is visited in.
std::vector<std::pair<std::string_view, const toml::node*>> sorted_members(const toml::table& table) {
    // The views point into the table's own keys and nodes, so the result is only good while the
    // table is alive. Sorting makes error order depend only on content: with two bad keys, the one
    // lower in byte order is reported.
    std::vector<std::pair<std::string_view, const toml::node*>> members;
    for (auto&& [key, value] : table) members.emplace_back(key.str(), &value);
    std::ranges::sort(members, [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

// Same test as to_text. Only the expected-type wording in the message differs.
Mapped<std::string> to_path(const toml::node& node, std::string key) {
    if (const auto* text = node.as_string()) return text->get();
    return std::unexpected(invalid_type(node, "path string", std::move(key)));
}

Mapped<std::string> to_text(const toml::node& node, std::string key) {
    if (const auto* text = node.as_string()) return text->get();
    return std::unexpected(invalid_type(node, "a string", std::move(key)));
}

// TOML integers are signed 64-bit, so the only range check needed is the sign. Example: -1 fails
// as an invalid value, not as an invalid type.
Mapped<std::uint64_t> to_u64(const toml::node& node, std::string key) {
    if (const auto* integer = node.as_integer()) {
        if (integer->get() < 0) {
            return std::unexpected(
                failure(json::message::invalid_value(describe(node), "u64"), std::move(key), node));
        }
        return static_cast<std::uint64_t>(integer->get());
    }
    return std::unexpected(invalid_type(node, "u64", std::move(key)));
}

Mapped<std::uint32_t> to_u32(const toml::node& node, std::string key) {
    if (const auto* integer = node.as_integer()) {
        // Bounds are 0 through 4294967295. Example: 4294967296 is an integer, so it fails as an
        // invalid value rather than as a wrong type.
        if (integer->get() < 0 || integer->get() > 0xFFFF'FFFFll) {
            return std::unexpected(
                failure(json::message::invalid_value(describe(node), "u32"), std::move(key), node));
        }
        return static_cast<std::uint32_t>(integer->get());
    }
    return std::unexpected(invalid_type(node, "u32", std::move(key)));
}

/// An enumeration word: the index of `words` it names.
Mapped<std::size_t> to_word(const toml::node& node, std::span<const std::string_view> words,
                            std::string_view name, std::string key) {
    // Matching is exact and case-sensitive: "Repo_Only" is an unknown variant, and the message
    // lists every allowed word.
    if (const auto* text = node.as_string()) {
        const auto found = std::ranges::find(words, std::string_view(text->get()));
        if (found != words.end()) return static_cast<std::size_t>(found - words.begin());
        return std::unexpected(failure(json::message::unknown_variant(text->get(), json::word_list(words)),
                                       std::move(key), node));
    }
    // A table gets the "enum {name}" type message. Any other kind gets the fixed text below.
    if (node.is_table())
        return std::unexpected(invalid_type(node, fmt::format("enum {}", name), std::move(key)));
    return std::unexpected(failure("wanted string or table", std::move(key), node));
}

const toml::table* as_section(const toml::node& node, std::string_view struct_name, const std::string& key,
                              MapError& error) {
    // On failure the error is written through the out-parameter and null is returned, which lets
    // to_config chain the check with && before take.
    if (const auto* table = node.as_table()) return table;
    error = invalid_type(node, fmt::format("struct {}", struct_name), key);
    return nullptr;
}

// There is no position, so map_error_text names the table instead. An empty table_key, used for
// the top-level sections, leaves just the message.
MapError missing(std::string_view field, std::string table_key) {
    return {json::message::missing_field(field), std::move(table_key), std::nullopt};
}

Mapped<std::vector<std::string>> to_text_list(const toml::node& node, const std::string& key) {
    const auto* array = node.as_array();
    // The key passed here is the list's own dotted key, so an error on a bad element points at
    // that element's position under the list's name.
    if (array == nullptr) return std::unexpected(invalid_type(node, "a sequence", key));
    std::vector<std::string> list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        const auto* text = element.as_string();
        if (text == nullptr) return std::unexpected(invalid_type(element, "a string", key));
        list.push_back(text->get());
    }
    return list;
}

/// One policy sub-table: a table of lists (keys in byte order, unknown ones skipped) or an array of
/// the lists in field order (surplus elements dropped).
template <std::size_t N>
Mapped<std::array<std::vector<std::string>, N>> to_lists(const toml::node& node,
                                                         const std::array<std::string_view, N>& fields,
                                                         std::string_view struct_name,
                                                         const std::string& key) {
    // Lists the document does not supply stay empty.
    std::array<std::vector<std::string>, N> lists;
    if (const auto* table = node.as_table()) {
        // Table form: keys are matched by name, unknown names are skipped, and a list's error
        // carries its dotted key, such as "policy.paths.read_allow".
        for (const auto& [name, value] : sorted_members(*table)) {
            const auto field = std::ranges::find(fields, name);
            if (field == fields.end()) continue;
            auto list = to_text_list(*value, join_key(key, name));
            if (!list) return std::unexpected(std::move(list.error()));
            lists[static_cast<std::size_t>(field - fields.begin())] = std::move(*list);
        }
        return lists;
    }
    if (const auto* array = node.as_array()) {
        // Array form is positional. Example: [["a"], ["b"]] for paths fills read_allow and
        // write_allow and leaves watch_allow and deny_extra empty; a fifth element would be
        // ignored.
        for (std::size_t i = 0; i < N && i < array->size(); ++i) {
            auto list = to_text_list(*array->get(i), join_key(key, fields[i]));
            if (!list) return std::unexpected(std::move(list.error()));
            lists[i] = std::move(*list);
        }
        return lists;
    }
    return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name), key));
}

// Fields not in the table keep their member defaults. data_dir is the only required key.
Mapped<DaemonSection> to_daemon(const toml::table& table) {
    DaemonSection section;
    bool has_data_dir = false;
    for (const auto& [name, value] : sorted_members(table)) {
        std::string key = join_key("daemon", name);
        if (name == "data_dir") {
            auto path = to_path(*value, std::move(key));
            if (!path) return std::unexpected(std::move(path.error()));
            section.data_dir = std::move(*path);
            has_data_dir = true;
        } else if (name == "idle_ttl_secs") {
            auto number = to_u64(*value, std::move(key));
            if (!number) return std::unexpected(std::move(number.error()));
            section.idle_ttl_secs = *number;
        } else if (name == "runtime_mode") {
            auto word = to_word(*value, kRuntimeModeWords, "RuntimeMode", std::move(key));
            if (!word) return std::unexpected(std::move(word.error()));
            section.runtime_mode = static_cast<RuntimeMode>(*word);
        } else if (name == "socket_path") {
            auto path = to_path(*value, std::move(key));
            if (!path) return std::unexpected(std::move(path.error()));
            section.socket_path = std::move(*path);
        }
    }
    // Tested after the loop, so an error in any other daemon key reached first during the walk is
    // reported instead.
    if (!has_data_dir) return std::unexpected(missing("data_dir", "daemon"));
    return section;
}

// profile is required. The three sub-tables become present optionals only when their key appears,
// even if every list in them is empty.
Mapped<PolicySection> to_policy(const toml::table& table) {
    PolicySection section;
    bool has_profile = false;
    for (const auto& [name, value] : sorted_members(table)) {
        std::string key = join_key("policy", name);
        if (name == "commands") {
            // The brace list is deduced as the std::array of field names, and N fixes how many
            // lists come back.
            auto lists = to_lists<1>(*value, {"allow_roots"}, "PolicyCommandsSection", key);
            if (!lists) return std::unexpected(std::move(lists.error()));
            section.commands = PolicyCommandsSection{std::move((*lists)[0])};
        } else if (name == "paths") {
            auto lists = to_lists<4>(*value, {"read_allow", "write_allow", "watch_allow", "deny_extra"},
                                     "PolicyPathsSection", key);
            if (!lists) return std::unexpected(std::move(lists.error()));
            section.paths = PolicyPathsSection{std::move((*lists)[0]), std::move((*lists)[1]),
                                               std::move((*lists)[2]), std::move((*lists)[3])};
        } else if (name == "probes") {
            auto lists = to_lists<2>(*value, {"allow_kinds", "deny_kinds"}, "PolicyProbesSection", key);
            if (!lists) return std::unexpected(std::move(lists.error()));
            section.probes = PolicyProbesSection{std::move((*lists)[0]), std::move((*lists)[1])};
        } else if (name == "profile") {
            auto word = to_word(*value, kProfileWords, "PolicyProfile", std::move(key));
            if (!word) return std::unexpected(std::move(word.error()));
            section.profile = static_cast<PolicyProfile>(*word);
            has_profile = true;
        } else if (name == "profile_version") {
            auto text = to_text(*value, std::move(key));
            if (!text) return std::unexpected(std::move(text.error()));
            section.profile_version = std::move(*text);
        } else if (name == "repo_root") {
            auto path = to_path(*value, std::move(key));
            if (!path) return std::unexpected(std::move(path.error()));
            section.repo_root = std::move(*path);
        }
    }
    if (!has_profile) return std::unexpected(missing("profile", "policy"));
    return section;
}

// Each known key is mapped to the field it fills, so both keys share one conversion path. Unknown
// keys leave the defaults untouched.
Mapped<RetentionSection> to_retention(const toml::table& table) {
    RetentionSection section;
    for (const auto& [name, value] : sorted_members(table)) {
        std::uint64_t* field = name == "max_events"    ? &section.max_events
                               : name == "ttl_seconds" ? &section.ttl_seconds
                                                       : nullptr;
        if (field == nullptr) continue;
        auto number = to_u64(*value, join_key("retention", name));
        if (!number) return std::unexpected(std::move(number.error()));
        *field = *number;
    }
    return section;
}

// Only retention_days is read. Its u32 range check applies here, so a value above 4294967295 is
// refused rather than truncated.
Mapped<AuditSection> to_audit(const toml::table& table) {
    AuditSection section;
    for (const auto& [name, value] : sorted_members(table)) {
        if (name != "retention_days") continue;
        auto number = to_u32(*value, join_key("audit", name));
        if (!number) return std::unexpected(std::move(number.error()));
        section.retention_days = *number;
    }
    return section;
}

// Same field-pointer dispatch as to_retention. Values are stored unclamped; validate caps them
// later.
Mapped<LimitsSection> to_limits(const toml::table& table) {
    LimitsSection section;
    for (const auto& [name, value] : sorted_members(table)) {
        std::uint64_t* field = name == "bucket_read_limit"   ? &section.bucket_read_limit
                               : name == "file_window_bytes" ? &section.file_window_bytes
                                                             : nullptr;
        if (field == nullptr) continue;
        auto number = to_u64(*value, join_key("limits", name));
        if (!number) return std::unexpected(std::move(number.error()));
        *field = *number;
    }
    return section;
}

template <typename Section>
bool take(Mapped<Section> mapped, Section& into, MapError& error) {
    if (!mapped) {
        error = std::move(mapped.error());
        return false;
    }
    into = std::move(*mapped);
    return true;
}

// A top-level key that is not a known section, scalars included, is skipped without error.
Mapped<DaemonConfig> to_config(const toml::table& root) {
    DaemonConfig config;
    bool has_daemon = false;
    bool has_policy = false;
    // Shared by every section's chain. It is only read when ok is false, so a stale value never
    // escapes.
    MapError error;
    for (const auto& [name, value] : sorted_members(root)) {
        const std::string key(name);
        const toml::table* table = nullptr;
        bool ok = true;
        if (name == "audit") {
            ok = (table = as_section(*value, "AuditSection", key, error)) &&
                 take(to_audit(*table), config.audit, error);
        } else if (name == "daemon") {
            ok = (table = as_section(*value, "DaemonSection", key, error)) &&
                 take(to_daemon(*table), config.daemon, error);
            // Set whether or not the section mapped. A failure has already returned by the time
            // this flag is tested.
            has_daemon = true;
        } else if (name == "limits") {
            ok = (table = as_section(*value, "LimitsSection", key, error)) &&
                 take(to_limits(*table), config.limits, error);
        } else if (name == "policy") {
            ok = (table = as_section(*value, "PolicySection", key, error)) &&
                 take(to_policy(*table), config.policy, error);
            has_policy = true;
        } else if (name == "retention") {
            ok = (table = as_section(*value, "RetentionSection", key, error)) &&
                 take(to_retention(*table), config.retention, error);
        }
        if (!ok) return std::unexpected(std::move(error));
    }
    // daemon is tested before policy, so a file missing both reports daemon.
    if (!has_daemon) return std::unexpected(missing("daemon", {}));
    if (!has_policy) return std::unexpected(missing("policy", {}));
    return config;
}

std::string position_text(const toml::source_position& where) {
    return fmt::format("line {}, column {}", where.line, where.column);
}

/// The TOML kind's message: where first (when known), then what.
std::string map_error_text(const MapError& error) {
    // toml++ counts a position as known only when both line and column are non-zero, so a zeroed
    // position falls through to the table-only wording.
    if (error.where && *error.where) {
        return fmt::format("{}, key `{}`: {}", position_text(*error.where), error.key, error.message);
    }
    if (!error.key.empty()) return fmt::format("table `{}`: {}", error.key, error.message);
    return error.message;
}

// Turns a toml++ parse failure into the Toml-kind message, with the position first when the parser
// gives one.
std::string syntax_error_text(const toml::parse_error& error) {
    std::string description(error.description());
    // toml++ words a repeated key as a redefinition; ours calls it what the user did.
    if (description.find("cannot redefine existing") != std::string::npos) {
        // Text before the phrase is dropped, so the result starts "duplicate key: cannot redefine
        // existing ...".
        description = "duplicate key: " + description.substr(description.find("cannot redefine existing"));
    }
    if (error.source().begin) return fmt::format("{}: {}", position_text(error.source().begin), description);
    return description;
}

ConfigLoadError toml_error(std::string message) {
    return {ConfigLoadError::Kind::Toml, {}, std::move(message)};
}

ConfigLoadError validation_error(std::string_view message) {
    return {ConfigLoadError::Kind::Validation, {}, std::string(message)};
}

}  // namespace

std::string_view runtime_mode_word(RuntimeMode mode) noexcept {
    // The modulo keeps an out-of-range enum value inside the array instead of reading past it.
    // Example: a raw value of 4 gives index 1, "foreground_idle".
    return kRuntimeModeWords[static_cast<std::size_t>(mode) % kRuntimeModeWords.size()];
}

std::string ConfigLoadError::display() const {
    switch (kind) {
        case Kind::Read:
            return fmt::format("config IO error at '{}': {}", platform::to_utf8_lossy(path), message);
        case Kind::Toml:
            return "config TOML parse error: " + message;
        case Kind::Validation:
            return "config validation error: " + message;
    }
    // Reached only if kind holds a value outside the three enumerators.
    return message;
}

DaemonConfig DaemonConfig::defaults(std::string data_dir) {
    DaemonConfig config;
    // Every other field keeps its member initializer.
    config.daemon.data_dir = std::move(data_dir);
    return config;
}

std::expected<DaemonConfig, ConfigLoadError> DaemonConfig::deserialize(std::string_view text) {
    try {
        // toml::parse reports syntax errors by throwing parse_error, caught below. Mapping errors
        // come back as values, and both end as the Toml kind.
        const toml::table root = toml::parse(text);
        auto config = to_config(root);
        if (!config) return std::unexpected(toml_error(map_error_text(config.error())));
        return std::move(*config);
    } catch (const toml::parse_error& error) {
        return std::unexpected(toml_error(syntax_error_text(error)));
    } catch (const std::exception& error) {
        // Any other exception thrown during parsing or mapping is also reported as the Toml kind,
        // using its what() text.
        return std::unexpected(toml_error(error.what()));
    }
}

std::expected<void, ConfigLoadError> DaemonConfig::validate() {
    // The checks run in a fixed order and only the first failure is reported.
    if (daemon.data_dir.empty())
        return std::unexpected(validation_error("daemon.data_dir must not be empty"));
    if (daemon.data_dir.starts_with("/mnt/c/") || daemon.data_dir.starts_with("/mnt/C/")) {
        return std::unexpected(
            validation_error("daemon.data_dir must not be under /mnt/c on WSL2 (9P unsafe)"));
    }
    if (retention.max_events == 0)
        return std::unexpected(validation_error("retention.max_events must be > 0"));
    if (retention.ttl_seconds == 0)
        return std::unexpected(validation_error("retention.ttl_seconds must be > 0"));
    if (audit.retention_days == 0)
        return std::unexpected(validation_error("audit.retention_days must be > 0"));
    if (limits.file_window_bytes == 0) {
        return std::unexpected(validation_error("limits.file_window_bytes must be > 0"));
    }
    if (limits.bucket_read_limit == 0) {
        return std::unexpected(validation_error("limits.bucket_read_limit must be > 0"));
    }
    // An empty repo_root counts as absent, so repo_root = "" still fails for repo_only.
    if (policy.profile == PolicyProfile::RepoOnly && (!policy.repo_root || policy.repo_root->empty())) {
        return std::unexpected(validation_error("policy.repo_root is required when profile = repo_only"));
    }
    // Clamping happens only after every check passed, so a rejected record is never changed.
    // Example: file_window_bytes = 100000 becomes 65536, and 300 stays 300.
    limits.file_window_bytes = std::min(limits.file_window_bytes, LimitsSection::kMaxFileWindowBytes);
    limits.bucket_read_limit = std::min(limits.bucket_read_limit, LimitsSection::kMaxBucketReadLimit);
    return {};
}

std::expected<DaemonConfig, ConfigLoadError> load_config_file(const std::string& path) {
    // Read failures carry the path exactly as the caller passed it, for display().
    auto read_error = [&path](std::string text) {
        return std::unexpected(ConfigLoadError{ConfigLoadError::Kind::Read, path, std::move(text)});
    };
    auto fd = platform::open_for_reading(path);
    if (!fd) return read_error(platform::os_error_text(fd.error().code));
    std::string text;
    char buffer[16384];
    for (;;) {
        // The file is read whole in 16 KiB chunks. An interrupted read is retried, any other error
        // ends the load, and a zero-byte read marks the end.
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error(platform::os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked before parsing, so bad encoding is reported as a Read error rather than a TOML one.
    if (!platform::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
    auto config = DaemonConfig::deserialize(text);
    if (!config) return std::unexpected(std::move(config.error()));
    // Validation runs on the loaded record and may clamp its limits before it is returned.
    if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*config);
}

}  // namespace cw::daemon
