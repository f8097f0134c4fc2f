/*
 * Writes whole texts to stdio streams and turns a failed result write into exit status 1.
 */
#include "cli/output.h"

#include "cli/run.h"

namespace cw::cli {

bool write_all(std::FILE* stream, std::string_view text) {
    return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool write_and_flush(std::FILE* stream, std::string_view text) {
    const bool written = write_all(stream, text);
    // The flush is tried even after a failed write, and either failure gives false.
    return std::fflush(stream) == 0 && written;
}

int print_result(std::string_view text) {
    return write_and_flush(stdout, text) ? kExitOk : kExitFailure;
}

}  // namespace cw::cli
