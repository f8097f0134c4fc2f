#pragma once

// The one frame reader of the system, used by the daemon's connections and by every client. It keeps
// a small read-ahead block: a small frame and whatever was pipelined behind it arrive in one receive,
// and a frame larger than the block gets a buffer of its own into which only its own bytes are read.
// Where the bytes come from, and how long a wait for them may last, is the caller's: a `FrameSource`
// fills the buffers the reader hands it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/frame_codec.h"

namespace cw::ipc {

using FrameSocket = boost::asio::local::stream_protocol::socket;

/// Bytes the reader reads ahead in one receive.
inline constexpr std::size_t kReadAheadBytes = 4096;

/// The text of an I/O error as the system shows it: "<strerror> (os error N)" for system errors,
/// "early eof" for a premature end of stream.
std::string io_error_text(const boost::system::error_code& error);

/// What one fill of a buffer gave.
struct Fill {
    enum class Outcome : std::uint8_t {
        Bytes,   ///< `bytes` (at least one) were read
        Ended,   ///< the source gave up waiting for its own reasons (a stop, a deadline): no word is due
        Failed,  ///< the stream failed, or ended (`eof`)
    };
    Outcome outcome = Outcome::Ended;
    std::size_t bytes = 0;
    boost::system::error_code error;

    static Fill got(std::size_t count) { return {Outcome::Bytes, count, {}}; }
    static Fill ended() { return {}; }
    static Fill failed(boost::system::error_code why) { return {Outcome::Failed, 0, why}; }
};

/// Where a reader's bytes come from.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    /// Reads at least one byte into `into` (never empty), waiting while none is there.
    /// `between_frames` holds while no byte of the next frame has been read yet.
    virtual boost::asio::awaitable<Fill> fill(boost::asio::mutable_buffer into, bool between_frames) = 0;
};

/// A source that reads a socket and waits as long as it takes; a deadline, if any, is the caller's.
class SocketSource final : public FrameSource {
  public:
    explicit SocketSource(FrameSocket& socket) : socket_(&socket) {}
    boost::asio::awaitable<Fill> fill(boost::asio::mutable_buffer into, bool between_frames) override;

  private:
    FrameSocket* socket_;
};

/// A whole frame's payload. A small one is a view into the reader's block, valid until its next
/// read; a large one is owned here.
struct FramePayload {
    std::string_view small;
    std::string large;

    std::string_view bytes() const { return large.empty() ? small : std::string_view(large); }
};
/// The stream ended inside the length prefix (after 0 to 3 of its bytes).
struct FrameClosed {};
/// The source ended the read; nothing was decided about the stream.
struct FrameEnded {};
/// The prefix declared more than the reader's limit; the payload was not read.
struct FrameOversized {
    std::uint32_t length = 0;
};
/// A read failed, or the stream ended inside the payload.
struct FrameFailed {
    enum class Part : std::uint8_t { Length, Payload };
    Part part = Part::Length;
    boost::system::error_code error;

    /// "read length: {}" or "read payload: {}" with the error's text.
    std::string text() const;
};

using FrameRead = std::variant<FramePayload, FrameClosed, FrameEnded, FrameOversized, FrameFailed>;

/// Reads frames one after another from one stream. After anything but a payload the stream stands at
/// an unknown position and no further frame is read from it.
class FrameReader {
  public:
    /// `max_payload`: the largest payload accepted (the frame limit unless a caller wants less).
    explicit FrameReader(std::size_t max_payload = MAX_FRAME_BYTES);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader();

    /// The next frame from the read-ahead block and `source`.
    boost::asio::awaitable<FrameRead> next(FrameSource& source);

    /// Bytes read ahead and not yet handed out (the start of a pipelined frame).
    std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    /// The free tail of the block, after moving what is unread to its start.
    boost::asio::mutable_buffer ahead_room();

    std::size_t max_payload_;
    std::unique_ptr<char[]> block_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace cw::ipc
