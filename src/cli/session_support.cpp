/*
 * Pads text to a width counted in decoded characters rather than bytes, and builds the command's
 * one-thread asio runtime, reporting on the given stream instead of throwing when it cannot be
 * built.
 */
#include "cli/session_support.h"

#include <exception>
#include <ostream>

#include "platform/utf8.h"

namespace cw::cli {
namespace {

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Each step advances by the length decode_char reports at `at`, so a multibyte sequence counts
    // as one.
    for (std::size_t at = 0; at < text.size(); ++count) at += platform::decode_char(text, at).length;
    return count;
}

}  // namespace

void append_padded_left(std::string& out, std::string_view value, std::size_t width) {
    out += value;
    const std::size_t chars = char_count(value);
    // A value already at or past the width gets no spaces; it is never cut.
    if (chars < width) out.append(width - chars, ' ');
}

void append_padded_right(std::string& out, std::string_view value, std::size_t width) {
    const std::size_t chars = char_count(value);
    if (chars < width) out.append(width - chars, ' ');
    out += value;
}

std::unique_ptr<boost::asio::io_context> single_thread_runtime(std::ostream& err) {
    try {
        return std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& error) {
        err << "cinderwick: asio runtime build failed: " << error.what() << '\n';
        return nullptr;
    }
}

}  // namespace cw::cli
