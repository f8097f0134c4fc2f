/*
 * Adapts std::filesystem::path to the JSON layer's string codec and builds the wire's write
 * options. Reading takes the text unchanged; writing refuses a path whose native bytes are not
 * valid UTF-8.
 */
#include "ipc/codecs.h"

#include "platform/utf8.h"

namespace cw::ipc {

bool PathCodec::read(json::Reader& r, std::filesystem::path& out) {
    std::string_view text;
    if (!json::PathCodec::read_view(r, text)) return false;
    out = std::filesystem::path(std::string(text));
    return true;
}

bool PathCodec::read(json::Context& c, const json::Value& v, std::filesystem::path& out) {
    std::string text;
    if (!json::PathCodec::read(c, v, text)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
}

void PathCodec::write(json::Writer& w, const std::filesystem::path& path) {
    const std::string& text = path.native();
    // Failing the writer fails the whole message; the empty string still fills the value's place.
    if (!json::is_valid_utf8(text)) {
        w.fail("path contains invalid UTF-8 characters");
        w.string("");
        return;
    }
    w.string(text);
}

json::WriteOptions wire_write_options() {
    json::WriteOptions options;
    options.repair_text = &platform::append_utf8_lossy;
    return options;
}

}  // namespace cw::ipc
