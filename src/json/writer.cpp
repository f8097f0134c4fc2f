/*
 * Builds compact JSON text in one string. Each value method calls separate(), which writes a comma
 * only when need_comma_ is set, then writes its text and sets the flag. begin_object, begin_array
 * and key clear the flag, so the first item after an opening bracket or a colon gets no comma.
 * Strings and keys go through quoted, which escapes in one pass; when a repair hook is set and the
 * text held a non-ASCII byte that is not valid UTF-8, it rewinds and writes the repaired text
 * instead. value walks a held Value recursively.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "json/describe.h"
#include "json/reader.h"
#include "json/text_scan.h"

namespace cw::json {

namespace {

// `append_quoted` that also tells whether the text held a non-ASCII byte (`seen & kHighBits`).
std::uint64_t append_quoted_seen(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t seen = 0;
    // Most strings need no escape: one reservation and one append of the whole run.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (;;) {
        // Returns the end of a run that is copied unchanged: either the end of the text or a byte
        // that the switch below escapes. seen is taken by reference and gathers the bits the
        // caller tests.
        const std::size_t i = detail::plain_run_end(text, run, seen);
        out.append(text.data() + run, i - run);
        if (i == text.size()) break;
        const auto b = static_cast<unsigned char>(text[i]);
        // The next run starts after the escaped byte, so each byte is either copied or escaped
        // once.
        run = i + 1;
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xf]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.push_back('"');
    return seen;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    append_quoted_seen(out, text);
}

void Writer::separate() {
    if (need_comma_) out_.push_back(',');
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t u) {
    separate();
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, u);
    out_.append(buffer, r.ptr);
    need_comma_ = true;
}

void Writer::signed_integer(std::int64_t i) {
    separate();
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, i);
    out_.append(buffer, r.ptr);
    need_comma_ = true;
}

void Writer::floating(double d) {
    // null() calls separate and sets the flag itself, so returning here keeps a second comma from
    // being written; NaN and both infinities become null.
    if (!std::isfinite(d)) return null();
    separate();
    out_ += float_text(d);
    need_comma_ = true;
}

void Writer::quoted(std::string_view text) {
    // Written first and tested after: ASCII text, by far the most common, is scanned once.
    const std::size_t mark = out_.size();
    const std::uint64_t seen = append_quoted_seen(out_, text);
    // The cheap tests come first. With no hook, or with no high bit seen, it returns at once, so
    // the UTF-8 check runs only on text that held a non-ASCII byte.
    if (!options_.repair_text || (seen & detail::kHighBits) == 0 || is_valid_utf8(text)) return;
    // mark was taken after the caller's separate() ran, so the rewind drops only the quoted text
    // and keeps any comma.
    out_.resize(mark);
    std::string repaired;
    options_.repair_text(repaired, text);
    append_quoted(out_, repaired);
}

void Writer::string(std::string_view s) {
    separate();
    quoted(s);
    need_comma_ = true;
}

void Writer::raw(std::string_view json_text) {
    separate();
    out_ += json_text;
    need_comma_ = true;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    // Cleared so the key of the first member gets no comma.
    need_comma_ = false;
}

void Writer::key(std::string_view k) {
    separate();
    quoted(k);
    out_.push_back(':');
    // Cleared so the value after the colon gets no comma; the next key still gets one because
    // every value sets the flag.
    need_comma_ = false;
}

void Writer::end_object() {
    // No separate() here: the bracket follows the last value directly, and setting the flag gives
    // any following sibling its comma.
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return null();
        case Kind::boolean:
            return boolean(v.as_bool());
        case Kind::unsigned_integer:
            return unsigned_integer(v.as_unsigned());
        case Kind::negative_integer:
            return signed_integer(v.as_negative());
        case Kind::floating:
            return floating(v.as_double());
        case Kind::string:
            return string(v.as_string());
        case Kind::array:
            begin_array();
            for (const Value& e : v.as_array()) value(e);
            return end_array();
        case Kind::object: {
            const Object& members = v.as_object();
            begin_object();
            if (!options_.sort_keys) {
                for (const Member& m : members) {
                    key(m.key);
                    value(m.value);
                }
            } else {
                std::vector<std::size_t> order(members.size());
                std::iota(order.begin(), order.end(), std::size_t{0});
                // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
                std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return members[a].key < members[b].key;
                });
                for (std::size_t i : order) {
                    key(members[i].key);
                    value(members[i].value);
                }
            }
            return end_object();
        }
    }
}

std::string to_text(const Value& v, WriteOptions options) {
    Writer w(options);
    w.value(v);
    return w.take();
}

}  // namespace cw::json
