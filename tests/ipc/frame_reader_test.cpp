// The one frame reader against a scripted source: how reads are cut, where a frame stops, and what
// the reader asks of its source.

#include "ipc/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace cw::ipc {
namespace {

namespace asio = boost::asio;

// `declared` overrides the prefix, e.g. framed("", 262'145) claims 262145 bytes and carries none.
std::string framed(std::string_view payload, std::optional<std::uint32_t> declared = std::nullopt) {
    std::string bytes(kFramePrefixBytes, '\0');
    write_frame_length(bytes.data(), declared.value_or(static_cast<std::uint32_t>(payload.size())));
    return bytes + std::string(payload);
}

/// One answer of the scripted source: bytes (handed out as far as the offered buffer allows, the
/// rest at the next fill), the end of the stream, or a read that ended without a word.
struct Step {
    // Eof and Error are never popped, so every later fill repeats them; Ended is consumed once.
    enum class Kind { Bytes, Eof, Ended, Error } kind = Kind::Bytes;
    std::string bytes;
};
Step bytes(std::string text) {
    return {Step::Kind::Bytes, std::move(text)};
}
const Step kEof{Step::Kind::Eof, {}};
const Step kEnded{Step::Kind::Ended, {}};
const Step kReset{Step::Kind::Error, {}};

class ScriptedSource final : public FrameSource {
  public:
    explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

    // Records `between_frames`, then answers from the front step. An empty script answers as eof.
    // Bytes are copied only up to the offered buffer, and the remainder waits for the next fill,
    // which is how a case cuts the stream at a chosen point.
    asio::awaitable<Fill> fill(asio::mutable_buffer into, bool between_frames) override {
        // The reader must never offer an empty buffer.
        EXPECT_GT(into.size(), 0u);
        calls.push_back(between_frames);
        if (steps_.empty()) co_return Fill::failed(asio::error::eof);
        Step& step = steps_.front();
        switch (step.kind) {
            case Step::Kind::Eof:
                co_return Fill::failed(asio::error::eof);
            case Step::Kind::Ended:
                steps_.pop_front();
                co_return Fill::ended();
            case Step::Kind::Error:
                co_return Fill::failed(asio::error::connection_reset);
            case Step::Kind::Bytes:
                break;
        }
        const std::size_t n = std::min(into.size(), step.bytes.size());
        std::memcpy(into.data(), step.bytes.data(), n);
        step.bytes.erase(0, n);
        // A step is dropped only once all its bytes have been handed out.
        if (step.bytes.empty()) steps_.pop_front();
        co_return Fill::got(n);
    }

    std::vector<bool> calls;  ///< `between_frames` of every fill, in order

  private:
    std::deque<Step> steps_;
};

/// What one read gave, as a word and the payload.
std::string outcome(const FrameRead& read) {
    if (const auto* payload = std::get_if<FramePayload>(&read))
        return "frame " + std::string(payload->bytes());
    if (std::holds_alternative<FrameClosed>(read)) return "closed";
    if (std::holds_alternative<FrameEnded>(read)) return "ended";
    if (const auto* over = std::get_if<FrameOversized>(&read))
        return "oversized " + std::to_string(over->length);
    return std::get<FrameFailed>(read).text();
}

/// Reads `frames` frames (fewer when one is not a payload) from the script.
std::vector<std::string> read_all(ScriptedSource& source, int frames, std::size_t max = MAX_FRAME_BYTES,
                                  std::vector<std::size_t>* buffered = nullptr) {
    asio::io_context io;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            // One reader per call keeps its buffered bytes across the reads of that call.
            FrameReader reader(max);
            std::vector<std::string> seen;
            for (int i = 0; i < frames; ++i) {
                FrameRead read = co_await reader.next(source);
                seen.push_back(outcome(read));
                if (buffered != nullptr) buffered->push_back(reader.buffered());
                // Any read other than a payload ends the loop, so `frames` is an upper bound.
                if (!std::holds_alternative<FramePayload>(read)) break;
            }
            co_return seen;
        },
        asio::use_future);
    io.run();
    return future.get();
}

TEST(FrameReader, CutsTheStreamIntoFramesHoweverItArrives) {
    const std::string a = R"({"a":1})";
    const std::string b = R"({"b":22})";
    // More than three read-ahead blocks, so the reader must fill past its block for one payload.
    const std::string big(3 * kReadAheadBytes + 17, 'x');  // larger than the read-ahead block
    const std::string split_big = framed(big);
    // Prefix plus payload add up to exactly kReadAheadBytes.
    const std::string fills_block = framed(std::string(kReadAheadBytes - kFramePrefixBytes, 'f'));
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int frames;
        std::vector<std::string> expected;
        std::vector<bool> fills;  ///< between_frames of each fill the reader made
    };
    // In `fills`, the first fill of a read passes true, and fills that finish a partial prefix or
    // payload pass false. One fill serving two frames shows the second frame is cut from bytes
    // already buffered. End of stream inside the prefix is a close, but inside the payload it is
    // an early EOF. A length over the limit is reported without consuming "more".
    const std::vector<Case> cases = {
        {"two frames in one read", {bytes(framed(a) + framed(b))}, 2, {"frame " + a, "frame " + b}, {true}},
        {"prefix a byte at a time",
         {bytes(std::string(1, '\0')), bytes(std::string(2, '\0')), bytes(framed(a).substr(3))},
         1,
         {"frame " + a},
         {true, false, false}},
        {"a frame split across reads, the next one begun in the last",
         {bytes(framed(a).substr(0, 6)), bytes(framed(a).substr(6) + framed(b).substr(0, 2)),
          bytes(framed(b).substr(2))},
         2,
         {"frame " + a, "frame " + b},
         {true, false, false}},
        {"an empty payload", {bytes(framed(""))}, 1, {"frame "}, {true}},
        {"a frame that fills the block exactly, begun behind another",
         {bytes(framed(a) + fills_block.substr(0, 100)), bytes(fills_block.substr(100))},
         2,
         {"frame " + a, "frame " + std::string(kReadAheadBytes - kFramePrefixBytes, 'f')},
         {true, false}},
        {"a frame larger than the block, in pieces",
         {bytes(split_big.substr(0, 100)), bytes(split_big.substr(100, 5000)), bytes(split_big.substr(5100)),
          bytes(framed(a))},
         2,
         {"frame " + big, "frame " + a},
         {true, false, false, true}},
        {"the stream ends between frames",
         {bytes(framed(a)), kEof},
         2,
         {"frame " + a, "closed"},
         {true, true}},
        {"the stream ends inside the prefix",
         {bytes(std::string(3, '\0')), kEof},
         1,
         {"closed"},
         {true, false}},
        {"the stream ends inside the payload",
         {bytes(framed(a).substr(0, 7)), kEof},
         1,
         {"read payload: early eof"},
         {true, false}},
        {"the stream ends inside a large payload",
         {bytes(split_big.substr(0, 6000)), kEof},
         1,
         {"read payload: early eof"},
         {true, false, false}},
        {"a failed read inside the prefix",
         {bytes(std::string(2, '\0')), kReset},
         1,
         {"read length: Connection reset by peer (os error 104)"},
         {true, false}},
        {"a length over the limit is not read",
         {bytes(framed("", 262'145) + "more")},
         1,
         {"oversized 262145"},
         {true}},
        {"the source ends the read mid-frame",
         {bytes(framed(a).substr(0, 5)), kEnded},
         1,
         {"ended"},
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.steps);
        EXPECT_EQ(read_all(source, c.frames), c.expected);
        // Checks how many fills the reader asked for and in which state, not only what it
        // returned.
        EXPECT_EQ(source.calls, c.fills);
    }
}

TEST(FrameReader, KeepsWhatFollowsAFrameAndHonoursItsOwnLimit) {
    const std::string a = R"({"a":1})";
    // One fill holds a whole frame and the first three bytes of the next; after one read those 3
    // bytes remain buffered.
    ScriptedSource pipelined({bytes(framed(a) + framed(a).substr(0, 3))});
    std::vector<std::size_t> buffered;
    read_all(pipelined, 1, MAX_FRAME_BYTES, &buffered);
    EXPECT_EQ(buffered, (std::vector<std::size_t>{3}));

    // A reader with a smaller limit refuses above it and reads up to it.
    ScriptedSource over({bytes(framed(std::string(65, 'y')))});
    // With a limit of 64, a 65-byte payload is refused and a 64-byte one is read.
    EXPECT_EQ(read_all(over, 1, 64), (std::vector<std::string>{"oversized 65"}));
    ScriptedSource at({bytes(framed(std::string(64, 'y')))});
    EXPECT_EQ(read_all(at, 1, 64), (std::vector<std::string>{"frame " + std::string(64, 'y')}));
}

}  // namespace
}  // namespace cw::ipc
