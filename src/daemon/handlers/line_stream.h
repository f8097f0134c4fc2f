#pragma once

// Reads a file line by line through an 8,192-byte buffer without ever holding a whole line: each
// line keeps only the first bytes its caller can still return, while its length, its UTF-8
// validity and (for searches) the first occurrence of a needle are tracked over the whole line.
// So a 2 GB line costs no more memory than the reply cap. A scan may be given a limit: it reads no
// more than so many bytes of the file and stops once asked to (both looked at before every read), and
// a line the limit cuts comes back marked incomplete.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace cw::daemon::handlers {

inline constexpr std::size_t kLineReadBuffer = 8192;

/// A needle sought in every line's text, as bytes; with `fold_ascii` the line is lowered (A-Z only)
/// before the comparison and the needle must already be lowered.
struct LineNeedle {
    std::string_view bytes;
    bool fold_ascii = false;
};

/// One line: everything up to and including the next "\n", or the rest of the file. The text is the
/// line without its "\n" and then without its trailing "\r"s. Counters saturate.
struct StreamedLine {
    std::uint64_t start_offset = 0;
    std::uint64_t length = 0;                  ///< every byte of the line, terminator included
    std::uint64_t text_length = 0;             ///< bytes of the text
    std::string kept;                          ///< the text's first min(keep, text_length) bytes, as read
    bool valid_utf8 = true;                    ///< the whole line, terminator included (an incomplete
                                               ///< line: no invalid sequence in what was read)
    bool complete = true;                      ///< false when the scan's limit cut the line
    std::optional<std::uint64_t> match_index;  ///< first occurrence of the needle within the text
};

/// Where a scan ends before the end of its file.
struct ScanLimit {
    std::uint64_t max_bytes = UINT64_MAX;  ///< bytes of the file read at most
    std::function<bool()> stop;            ///< asked before every read: true ends the scan there
};

class LineStream {
  public:
    /// Reads from `fd` (not owned), which stands at offset 0, within `limit`.
    explicit LineStream(int fd, ScanLimit limit = {}) : fd_(fd), limit_(std::move(limit)) {}

    /// The next line keeping at most `keep` text bytes, none at the end of the file, or the read
    /// error.
    std::expected<std::optional<StreamedLine>, platform::OsError> next(std::uint64_t keep,
                                                                       const LineNeedle* needle = nullptr);
    std::uint64_t offset() const noexcept { return offset_; }
    /// The limit ended the scan before the end of the file: no line after the last one returned (an
    /// incomplete one, or none when the limit fell between lines) was read.
    bool cut() const noexcept { return cut_; }

  private:
    std::expected<bool, platform::OsError> fill();

    int fd_;
    char buffer_[kLineReadBuffer];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool cut_ = false;
    ScanLimit limit_;
    std::uint64_t offset_ = 0;
};

}  // namespace cw::daemon::handlers
