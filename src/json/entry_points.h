#pragma once

// Reading and writing a typed value whole: `json::decode`, `json::decode_value`, `json::encode` and the
// steps inside a larger document. The codec of T must be complete where they are used (record.h gives
// every kind).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace cw::json {

/// Reads a whole document as T: the value, then only whitespace ("trailing characters" otherwise).
/// Every failure carries its line and column.
template <class T, class Codec = codec_t<T>>
std::expected<T, DecodeError> decode(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T out{};
    if (!Codec::read(r, out) || !r.finish()) return std::unexpected(r.error());
    return out;
}

/// Decodes T from a held value; failures have no position (line 0).
template <class T, class Codec = codec_t<T>>
std::expected<T, DecodeError> decode_value(const Value& v) {
    Context c;
    T out{};
    if (!Codec::read(c, v, out)) return std::unexpected(c.unplaced_error());
    return out;
}

/// Reads T at the reader's point (inside a larger document).
template <class T, class Codec = codec_t<T>>
bool read(Reader& r, T& out) {
    return Codec::read(r, out);
}

template <class T, class Codec = codec_t<T>>
void write(Writer& w, const T& value) {
    Codec::write(w, value);
}

/// T as a held value (written, then read back).
template <class T, class Codec = codec_t<T>>
Value to_value(const T& value) {
    Writer w;
    Codec::write(w, value);
    auto v = parse(w.text());
    return v ? std::move(*v) : Value();
}

/// Compact text of T: members in table order, or in ascending byte order of their keys at every level
/// with `sort_keys`.
template <class T, class Codec = codec_t<T>>
std::string encode(const T& value, WriteOptions options = {}) {
    if (options.sort_keys) return to_text(to_value<T, Codec>(value), options);
    Writer w(options);
    Codec::write(w, value);
    return w.take();
}

}  // namespace cw::json
