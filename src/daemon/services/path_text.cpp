/*
 * Path helpers that work on text only, except `canonicalize`, which calls realpath(3). Components
 * are string_views into the caller's text and are valid only while that text is.
 */
#include "daemon/services/path_text.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/utf8.h"

namespace cw::daemon {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t at = 0;
    // A leading '/' becomes its own component; "//a" gives "/" then "a", because the empty name
    // between the slashes is skipped.
    if (!path.empty() && path.front() == '/') {
        components.emplace_back(path.substr(0, 1));
        at = 1;
    }
    // The `<=` bound lets the name after the last slash be read. For "a/b": at 0 the name is "a"
    // ending at 1, then at 2 it is "b" ending at size, and the loop stops. For "a/" the second
    // name is empty and is dropped.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, end - at);
        // A "." is kept only as the very first component of a relative path, so "./a" gives ".",
        // "a". "/." gives just "/", and ".." is always kept.
        if (!name.empty() && (name != "." || (components.empty() && at == 0))) components.push_back(name);
        if (end == path.size()) break;
        at = end + 1;
    }
    return components;
}

std::optional<std::string_view> final_component(std::string_view path) {
    const auto components = path_components(path);
    if (components.empty()) return std::nullopt;
    const std::string_view last = components.back();
    // "." reaches here only for a path that is "." alone, because that is the only place it is
    // kept.
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    const auto name = final_component(argv.front());
    // A trailing slash is ignored, so "/usr/bin/" names "bin". Invalid UTF-8 or a ".." ending
    // falls back to argv[0] whole.
    if (name && platform::is_valid_utf8(*name)) return std::string(*name);
    return argv.front();
}

bool path_starts_with(std::string_view path, std::string_view root) {
    const auto inner = path_components(path);
    const auto outer = path_components(root);
    // ".." is compared as a name and not resolved. A relative path never lies inside an absolute
    // root, since only the root starts with "/".
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (inner[i] != outer[i]) return false;
    }
    return true;
}

bool has_parent_component(std::string_view path) {
    for (const auto component : path_components(path)) {
        if (component == "..") return true;
    }
    return false;
}

std::expected<std::filesystem::path, platform::OsError> canonicalize(const std::filesystem::path& path) {
    // realpath allocates the result with malloc when given null; the unique_ptr frees it. errno is
    // read right after a failure, before anything else can change it.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(platform::OsError::last());
    return std::filesystem::path(resolved.get());
}

}  // namespace cw::daemon
