/*
 * Builds compact JSON text for replies in the writer's one growing buffer. `string` quotes and
 * escapes text, and first converts it with `to_utf8_lossy` when it is neither ASCII nor valid
 * UTF-8. The integer writers format digits with `std::to_chars`. `ObjectWriter::key` writes the
 * '{' itself if `open` was never called, puts commas between members and hands back the writer for
 * the value. `json_quote` runs a throwaway writer to quote one text.
 */
#include "ipc/wire_writer.h"

#include <charconv>

#include "platform/utf8.h"

namespace cw::ipc {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies each stretch of bytes that need no escape with one append. Bytes from 0x80 up pass
// through unchanged, because the caller has already made the text valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the pending run. For "a\x01b" at i=1 this appends "a", and then `run` becomes 2.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, 6);
            }
        }
    }
    // Appends the tail after the last escape; for text with no escapes, this is the whole text.
    out.append(text.data() + run, text.size() - run);
}

bool is_ascii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

void WireWriter::string(std::string_view text) {
    out_.push_back('"');
    // The ASCII scan comes first because it is cheap, and ASCII is always valid UTF-8.
    if (is_ascii(text) || platform::is_valid_utf8(text)) {
        append_escaped(out_, text);
    } else {
        append_escaped(out_, platform::to_utf8_lossy(text));
    }
    out_.push_back('"');
}

void WireWriter::u64(std::uint64_t value) {
    // 24 bytes holds the 20 digits of the largest u64, or a sign plus 19 digits, so `to_chars`
    // cannot run out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
}

void WireWriter::i64(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
}

WireWriter& ObjectWriter::key(std::string_view key) {
    if (!opened_) {
        out_.raw('{');
        opened_ = true;
    }
    if (!first_) out_.raw(',');
    first_ = false;
    out_.raw('"');
    // The key is written without escaping.
    out_.raw(key);
    out_.raw("\":");
    return out_;
}

std::string json_quote(std::string_view text) {
    WireWriter writer;
    writer.string(text);
    return writer.take();
}

}  // namespace cw::ipc
