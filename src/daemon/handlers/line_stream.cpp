/*
 * Reads a file descriptor line by line through a fixed buffer, so no line is ever held whole. Each
 * line's length, trailing carriage returns, UTF-8 validity and first needle match are tracked
 * piece by piece. `next` splits the buffer at each newline and feeds the piece to a Utf8Tracker
 * and, when searching, to a NeedleTracker. It calls `fill` to refill once the buffer is spent.
 * `fill` is where the byte limit and the stop callback are checked; once either trips it sets
 * `cut_`, and `next` then returns no more lines.
 */
#include "daemon/handlers/line_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ascii.h"
#include "platform/saturating.h"
#include "platform/utf8.h"

namespace cw::daemon::handlers {

namespace {

// Returns the length a lead byte announces. It is 0 for continuation bytes, for 0xC0 and 0xC1, and
// for anything above 0xF4, since none of these can start a valid sequence.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

/// UTF-8 validity over a line fed in pieces: a sequence cut by a piece boundary is held back and
/// judged whole once the next piece completes it.
class Utf8Tracker {
  public:
    // A sequence cut at a piece boundary waits in `pending_`, and the next piece tops it up to the
    // lead's length before it is judged. So a sequence split across two reads is not counted
    // invalid.
    void feed(std::string_view piece) {
        if (!valid_) return;
        if (pending_size_ > 0) {
            const std::size_t need = sequence_length(pending_[0]) - pending_size_;
            const std::size_t take = std::min(need, piece.size());
            for (std::size_t i = 0; i < take; ++i)
                pending_[pending_size_++] = static_cast<unsigned char>(piece[i]);
            piece.remove_prefix(take);
            // The piece ran out before the sequence was complete, so only the continuation bytes
            // received so far can be checked.
            if (pending_size_ < sequence_length(pending_[0])) {
                for (std::size_t i = 1; i < pending_size_; ++i)
                    valid_ = valid_ && is_continuation(pending_[i]);
                return;
            }
            valid_ = platform::is_valid_utf8(
                std::string_view(reinterpret_cast<const char*>(pending_), pending_size_));
            pending_size_ = 0;
            if (!valid_) return;
        }
        // Whatever follows the valid prefix must be one unfinished sequence: shorter than its lead
        // announces, with only continuation bytes after the lead. A bad lead (length 0) or an
        // early non-continuation byte makes the line invalid at once.
        const std::size_t good = platform::valid_utf8_prefix_length(piece);
        const std::string_view rest = piece.substr(good);
        if (rest.empty()) return;
        const auto lead = static_cast<unsigned char>(rest[0]);
        if (rest.size() >= sequence_length(lead) || !std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                return is_continuation(static_cast<unsigned char>(c));
            })) {
            valid_ = false;
            return;
        }
        for (char c : rest) pending_[pending_size_++] = static_cast<unsigned char>(c);
    }
    // A line that ends with a sequence still pending is invalid, since no later piece can complete
    // it.
    bool finish() const { return valid_ && pending_size_ == 0; }
    /// No invalid sequence so far (one cut at the end is not judged).
    bool valid_so_far() const { return valid_; }

  private:
    bool valid_ = true;
    unsigned char pending_[4] = {};
    std::size_t pending_size_ = 0;
};

/// The first occurrence of a needle in a text fed in pieces; keeps only the needle's length less one
/// of the text seen so far.
class NeedleTracker {
  public:
    explicit NeedleTracker(const LineNeedle& needle) : needle_(needle) {}
    // Searches the carried tail together with the new piece, so a match that straddles two pieces
    // is found; `window_start` is the line offset of the carry's first byte. Example: with needle
    // "abc", the piece "xxab" leaves the carry "ab" with seen_ 4. The next piece "cz" gives
    // window_start 2 and hay "abcz", a hit at 0, so found is 2.
    void feed(std::string_view piece) {
        if (found_ || needle_.bytes.empty()) return;
        const std::uint64_t window_start = seen_ - carry_.size();
        std::string hay = carry_;
        hay.append(piece);
        if (needle_.fold_ascii) platform::lower_ascii_in_place(hay);
        const auto at = hay.find(needle_.bytes);
        seen_ += piece.size();
        if (at != std::string::npos) {
            found_ = window_start + at;
            return;
        }
        // Keeping the needle's length less one is enough, because a match not yet seen must end in
        // a later piece, so fewer bytes than its length lie here. An empty needle returned
        // earlier, so the subtraction cannot wrap.
        const std::size_t keep = std::min(hay.size(), needle_.bytes.size() - 1);
        carry_.assign(hay, hay.size() - keep, keep);
    }
    std::optional<std::uint64_t> found() const { return found_; }

  private:
    LineNeedle needle_;
    std::string carry_;
    std::uint64_t seen_ = 0;
    std::optional<std::uint64_t> found_;
};

}  // namespace

// Returns true with fresh bytes, and false at end of file or when the scan is cut. Each read is
// shortened to what the limit still allows, so the bytes read never pass max_bytes.
std::expected<bool, platform::OsError> LineStream::fill() {
    if (cut_) return false;
    if (offset_ >= limit_.max_bytes || (limit_.stop && limit_.stop())) {
        cut_ = true;
        return false;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, limit_.max_bytes - offset_));
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_, room);
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        // An interrupted read is retried; any other failure is returned as errno's error.
        if (errno != EINTR) return std::unexpected(platform::OsError::last());
    }
}

std::expected<std::optional<StreamedLine>, platform::OsError> LineStream::next(std::uint64_t keep,
                                                                               const LineNeedle* needle) {
    // Nothing is buffered, so a line starts only if fill brings new bytes.
    if (begin_ == end_) {
        if (eof_ || cut_) return std::nullopt;
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::nullopt;
    }
    StreamedLine line;
    line.start_offset = offset_;
    Utf8Tracker utf8;
    std::optional<NeedleTracker> search;
    if (needle) search.emplace(*needle);
    std::uint64_t content = 0;      // bytes before the "\n"
    std::uint64_t trailing_cr = 0;  // the run of "\r" that ends the content so far
    for (;;) {
        const char* start = buffer_ + begin_;
        const std::size_t available = end_ - begin_;
        // Each pass takes the buffered bytes up to the next newline, or all of them when there is
        // none, and feeds them to both trackers.
        const void* newline = std::memchr(start, '\n', available);
        const std::size_t piece =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : available;
        const std::string_view bytes(start, piece);
        utf8.feed(bytes);
        if (search) search->feed(bytes);
        // Only the first `keep` bytes are copied; the rest of the line is measured but not stored.
        if (line.kept.size() < keep) {
            const std::uint64_t room = keep - line.kept.size();
            line.kept.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece))));
        }
        // A piece made only of "\r" extends the run carried from earlier pieces; otherwise the run
        // restarts after the last other byte. For "ab\r" then "\r\n" the run is 1 and then 2,
        // content is 4, and the text length is 2.
        const std::size_t non_cr = bytes.find_last_not_of('\r');
        trailing_cr = non_cr == std::string_view::npos
                          ? platform::saturating_add<std::uint64_t>(trailing_cr, piece)
                          : piece - non_cr - 1;
        content = platform::saturating_add<std::uint64_t>(content, piece);
        const std::size_t consumed = newline ? piece + 1 : piece;
        // Feeding the newline makes any sequence still pending before it fail.
        if (newline) utf8.feed("\n");
        begin_ += consumed;
        offset_ = platform::saturating_add<std::uint64_t>(offset_, consumed);
        line.length = platform::saturating_add<std::uint64_t>(line.length, consumed);
        if (newline) break;
        // The line goes past the buffer, so it refills and continues; a false refill ends the line
        // at end of file or at the limit.
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    line.text_length = content - std::min(trailing_cr, content);
    // Kept bytes may include trailing "\r"s stored before the line ended, so they are cut back to
    // the text.
    if (line.kept.size() > line.text_length) line.kept.resize(static_cast<std::size_t>(line.text_length));
    // An incomplete line reports no match index, even when the needle was found in what was read.
    if (cut_ && line.length == content) {
        // No line end was read: the limit cut the line, whose text may go on.
        line.complete = false;
        line.valid_utf8 = utf8.valid_so_far();
        return line;
    }
    line.valid_utf8 = utf8.finish();
    // A match counts only if it ends within the text; one that reaches into the trailing "\r" run
    // is dropped.
    if (search && search->found() && *search->found() + needle->bytes.size() <= line.text_length) {
        line.match_index = search->found();
    }
    return line;
}

}  // namespace cw::daemon::handlers
