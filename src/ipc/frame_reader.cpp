#include "ipc/frame_reader.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_error.h"

namespace cw::ipc {

namespace asio = boost::asio;

std::string io_error_text(const boost::system::error_code& error) {
    if (error == asio::error::eof) return "early eof";
    if (error.category() == boost::system::system_category()) return platform::os_error_text(error.value());
    return error.message();
}

std::string FrameFailed::text() const {
    return (part == Part::Length ? "read length: " : "read payload: ") + io_error_text(error);
}

asio::awaitable<Fill> SocketSource::fill(asio::mutable_buffer into, bool /*between_frames*/) {
    boost::system::error_code error;
    const std::size_t count =
        co_await socket_->async_read_some(into, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return Fill::failed(error);
    if (count == 0) co_return Fill::failed(asio::error::eof);
    co_return Fill::got(count);
}

namespace {

// The read-ahead blocks, recycled through a small cache of the thread that frees them. A fresh block
// per connection made the allocator grow and trim its heap at every few connections (madvise, with a
// TLB shootdown on every core) once clients connect per request. The cap bounds what a thread keeps
// however the blocks wander between threads.
constexpr std::size_t kKeptBlocks = 16;

std::vector<std::unique_ptr<char[]>>& kept_blocks() {
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
}

std::unique_ptr<char[]> take_block() {
    auto& kept = kept_blocks();
    if (kept.empty()) return std::make_unique_for_overwrite<char[]>(kReadAheadBytes);
    std::unique_ptr<char[]> block = std::move(kept.back());
    kept.pop_back();
    return block;
}

}  // namespace

FrameReader::FrameReader(std::size_t max_payload) : max_payload_(max_payload), block_(take_block()) {}

FrameReader::~FrameReader() {
    auto& kept = kept_blocks();
    if (kept.size() < kKeptBlocks) kept.push_back(std::move(block_));
}

asio::mutable_buffer FrameReader::ahead_room() {
    if (begin_ != 0) {
        std::memmove(block_.get(), block_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    return asio::buffer(block_.get() + end_, kReadAheadBytes - end_);
}

asio::awaitable<FrameRead> FrameReader::next(FrameSource& source) {
    using Outcome = Fill::Outcome;
    while (buffered() < kFramePrefixBytes) {
        const bool between_frames = buffered() == 0;
        Fill got = co_await source.fill(ahead_room(), between_frames);
        if (got.outcome == Outcome::Ended) co_return FrameEnded{};
        if (got.outcome == Outcome::Failed) {
            if (got.error == asio::error::eof) co_return FrameClosed{};
            co_return FrameFailed{FrameFailed::Part::Length, got.error};
        }
        end_ += got.bytes;
    }

    const std::uint32_t length =
        read_frame_length(reinterpret_cast<const unsigned char*>(block_.get() + begin_));
    if (length > max_payload_) co_return FrameOversized{length};

    const std::size_t whole = kFramePrefixBytes + length;
    if (whole <= kReadAheadBytes) {
        while (buffered() < whole) {
            Fill got = co_await source.fill(ahead_room(), false);
            if (got.outcome == Outcome::Ended) co_return FrameEnded{};
            if (got.outcome == Outcome::Failed) co_return FrameFailed{FrameFailed::Part::Payload, got.error};
            end_ += got.bytes;
        }
        FramePayload frame{std::string_view(block_.get() + begin_ + kFramePrefixBytes, length), {}};
        begin_ += whole;
        co_return frame;
    }

    // A large frame: what was read ahead starts its payload, the rest is read straight into it.
    FramePayload frame;
    frame.large.resize(length);
    begin_ += kFramePrefixBytes;
    std::size_t done = std::min<std::size_t>(buffered(), length);
    std::memcpy(frame.large.data(), block_.get() + begin_, done);
    begin_ += done;
    while (done < length) {
        Fill got = co_await source.fill(asio::buffer(frame.large.data() + done, length - done), false);
        if (got.outcome == Outcome::Ended) co_return FrameEnded{};
        if (got.outcome == Outcome::Failed) co_return FrameFailed{FrameFailed::Part::Payload, got.error};
        done += got.bytes;
    }
    co_return frame;
}

}  // namespace cw::ipc
