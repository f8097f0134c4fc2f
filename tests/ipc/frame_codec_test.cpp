/*
 * Tests the length-prefixed framing end to end: reading requests from a real socket pair, decoding
 * envelope payloads, encoding replies against the size limit, the client's request and reply pair,
 * and connecting while a listen backlog is full. Each socket read runs as a coroutine on a private
 * io_context, and a future carries its result back once io.run() returns. Expectations are
 * compared whole: an error code together with its exact message, or the exact payload bytes that
 * follow the four-byte prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ipc/frame_io.h"
#include "ipc/pipe_client_backlog_server.h"
#include "support/temp_dir.h"

namespace cw::ipc {
namespace {

namespace asio = boost::asio;

// Writes the prefix by hand so a case can declare a length that differs from the bytes behind it,
// e.g. prefix(50) followed by only 10 bytes.
std::string prefix(std::uint32_t length) {
    std::string bytes(4, '\0');
    write_frame_length(bytes.data(), length);
    return bytes;
}

std::string frame_bytes(std::string_view payload) {
    return prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

/// Feeds `bytes` to read_request through a real socket pair; the writer closes after the bytes.
RequestRead read_from(const std::string& bytes) {
    // A fresh io_context per call keeps the cases independent; io.run() returns once the read
    // coroutine is done.
    asio::io_context io;
    FrameSocket server(io);
    FrameSocket client(io);
    asio::local::connect_pair(client, server);
    // The write runs on its own thread so it cannot stall the single-threaded io_context, and the
    // half-close after the bytes is what lets the reader see end of stream instead of waiting for
    // more.
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(client, asio::buffer(bytes), ignored);
        client.shutdown(asio::socket_base::shutdown_send, ignored);
    });
    auto future = asio::co_spawn(io, read_request(server), asio::use_future);
    io.run();
    // Joining before get() keeps `bytes` and `client`, which the writer holds by reference, alive
    // until it finishes.
    writer.join();
    return future.get();
}

// Null unless the read ended in an IpcError.
const IpcError* failure(const RequestRead& read) {
    return std::get_if<IpcError>(&read);
}

TEST(FrameRead, PrefixAndPayloadOutcomes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<IpcError> expected;  // none: Closed
    };
    const std::string health = R"({"correlation_id":0,"request":{"method":"health"}})";
    // Up to two prefix bytes before end of stream count as a clean close. A complete prefix
    // commits the reader: zero length reaches the JSON decoder, 262145 is one past the 262144
    // limit, and a prefix of 50 with 10 bytes behind it fails as an early EOF.
    const Case cases[] = {
        {"empty stream", "", std::nullopt},
        {"two prefix bytes", std::string("\0\0", 2), std::nullopt},
        {"zero length", prefix(0),
         IpcError{IpcErrorCode::MalformedJson, "decode: EOF while parsing a value at line 1 column 0"}},
        {"one over the limit", prefix(262'145),
         IpcError{IpcErrorCode::FrameTooLarge, "frame 262145 bytes > MAX_FRAME_BYTES 262144"}},
        {"a megabyte", prefix(1'000'000),
         IpcError{IpcErrorCode::FrameTooLarge, "frame 1000000 bytes > MAX_FRAME_BYTES 262144"}},
        {"short payload", prefix(50) + std::string(10, ' '),
         IpcError{IpcErrorCode::Internal, "read payload: early eof"}},
    };
    for (const auto& c : cases) {
        RequestRead read = read_from(c.bytes);
        if (!c.expected) {
            EXPECT_TRUE(std::holds_alternative<ReadClosed>(read)) << c.name;
        } else {
            // ASSERT leaves the loop before the dereference below when the read did not fail.
            ASSERT_NE(failure(read), nullptr) << c.name;
            EXPECT_EQ(*failure(read), *c.expected) << c.name;
        }
    }
}

TEST(FrameRead, PayloadOfExactlyTheLimitIsRead) {
    std::string payload = R"({"correlation_id":9,"request":{"method":"health"}})";
    // Trailing spaces pad the payload to exactly MAX_FRAME_BYTES and keep it valid JSON, so the
    // limit itself is accepted.
    payload.resize(MAX_FRAME_BYTES, ' ');
    RequestRead read = read_from(frame_bytes(payload));
    ASSERT_TRUE(std::holds_alternative<RequestEnvelope>(read));
    EXPECT_EQ(std::get<RequestEnvelope>(read).correlation_id, 9u);
}

TEST(FrameDecode, EnvelopeForms) {
    struct Case {
        std::string payload;
        std::optional<std::uint64_t> correlation_id;  // none: refused as malformed_json
        std::string message_start = {};
    };
    // Both the object form and the array form [id, request] decode, with keys in any order,
    // surrounding whitespace and unknown keys tolerated; trailing text, duplicate or missing
    // fields, blank input and a bare number are refused.
    const Case cases[] = {
        {R"({"correlation_id":0,"request":{"method":"health"}})", 0},
        {"  {\"request\":{\"method\":\"health\"},\"correlation_id\":0}\r\n", 0},
        {R"({"correlation_id":0,"request":{"method":"health"}} x)", std::nullopt,
         "decode: trailing characters"},
        {R"([7,{"method":"health"}])", 7},
        {"[7]", std::nullopt, "decode: invalid length"},
        {R"({"trace":true,"correlation_id":3,"request":{"method":"health"}})", 3},
        {R"({"correlation_id":3,"request":{"method":"health"},"request":{"method":"health"}})", std::nullopt,
         "decode: duplicate field"},
        {R"({"correlation_id":3})", std::nullopt, "decode: missing field"},
        {"   ", std::nullopt, "decode: EOF while parsing a value"},
        {"17", std::nullopt, "decode: invalid type"},
    };
    for (const auto& c : cases) {
        RequestRead read = decode_request_payload(c.payload);
        if (c.correlation_id) {
            ASSERT_TRUE(std::holds_alternative<RequestEnvelope>(read)) << c.payload;
            const auto& envelope = std::get<RequestEnvelope>(read);
            EXPECT_EQ(envelope.correlation_id, *c.correlation_id);
            EXPECT_EQ(envelope.request.method(), Method::health);
        } else {
            ASSERT_NE(failure(read), nullptr) << c.payload;
            EXPECT_EQ(failure(read)->code, IpcErrorCode::MalformedJson);
            // rfind(prefix, 0) == 0 is a starts-with test, so only the opening of the decoder's
            // message is pinned.
            EXPECT_EQ(failure(read)->message.rfind(c.message_start, 0), 0u) << failure(read)->message;
        }
    }
}

/// A self_check reply whose payload is exactly `payload_size` bytes.
ResponseEnvelope reply_of_size(std::size_t payload_size) {
    // Measures the serialized reply with an empty string, then refills it with payload_size - base
    // 'r' bytes, each adding one byte to the JSON, so the reply serializes to exactly
    // payload_size; a payload_size below base would wrap the subtraction.
    ResponseEnvelope envelope{42, SelfCheckResponse{"", 0}};
    const std::size_t base = response_envelope_json(envelope)->size();
    envelope.result = SelfCheckResponse{std::string(payload_size - base, 'r'), 0};
    return envelope;
}

TEST(FrameEncode, LimitAndFallbackKeepTheCorrelationId) {
    auto at_limit = encode_reply_or_error_frame(reply_of_size(MAX_FRAME_BYTES));
    ASSERT_TRUE(at_limit);
    // 262144 payload bytes plus the 4-byte prefix.
    EXPECT_EQ(at_limit->size(), MAX_FRAME_BYTES + 4);
    EXPECT_EQ(at_limit->substr(0, 4), prefix(262'144));

    // One byte over, the plain encoder refuses, while the fallback encoder below sends an error
    // reply that still carries correlation id 42.
    EXPECT_EQ(encode_response_frame(reply_of_size(MAX_FRAME_BYTES + 1)).error(),
              (IpcError{IpcErrorCode::FrameTooLarge, "payload 262145 bytes > MAX_FRAME_BYTES 262144"}));
    auto over = encode_reply_or_error_frame(reply_of_size(MAX_FRAME_BYTES + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(
        over->substr(4),
        R"({"correlation_id":42,"result":{"kind":"err","error":{"code":"frame_too_large","message":"payload 262145 bytes > MAX_FRAME_BYTES 262144"}}})");
}

TEST(FrameEncode, UnwritableReplyBecomesInternalError) {
    FileReadWindowResponse window;
    // These bytes are not valid UTF-8, so serializing the path fails and the fallback sends an
    // internal error under id 5.
    window.path = std::string("/tmp/\xff\xfe");
    auto frame = encode_reply_or_error_frame({5, window});
    ASSERT_TRUE(frame);
    EXPECT_EQ(
        frame->substr(4),
        R"({"correlation_id":5,"result":{"kind":"err","error":{"code":"internal","message":"serialize: path contains invalid UTF-8 characters"}}})");
}

TEST(FrameEncode, PrefixIsBigEndianPayloadLength) {
    auto frame = encode_response_frame({1, ShutdownAck{true}});
    ASSERT_TRUE(frame);
    const std::string payload =
        R"({"correlation_id":1,"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":true}}})";
    EXPECT_EQ(frame->substr(4), payload);
    EXPECT_EQ(read_frame_length(reinterpret_cast<const unsigned char*>(frame->data())), payload.size());

    std::string fifty(4, '\0');
    // Big-endian: 50 fits in the last byte, so the three high bytes stay zero.
    write_frame_length(fifty.data(), 50);
    EXPECT_EQ(fifty, std::string("\x00\x00\x00\x32", 4));
}

TEST(FrameClient, RequestFrameAndReplyRead) {
    auto request = encode_request_frame(11, IpcRequest::make<Method::health>());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->substr(4), R"({"correlation_id":11,"request":{"method":"health"}})");

    asio::io_context io;
    FrameSocket a(io);
    FrameSocket b(io);
    asio::local::connect_pair(a, b);
    // The small frame is written and the writer closed before the read starts, so the reader finds
    // the whole reply followed by end of stream.
    asio::write(a, asio::buffer(*encode_response_frame({11, HealthResponse{3, std::nullopt}})));
    a.close();
    auto future = asio::co_spawn(io, read_response_frame(b), asio::use_future);
    io.run();
    auto reply = future.get();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->correlation_id, 11u);
    EXPECT_EQ(std::get<HealthResponse>(*reply->result), (HealthResponse{3, std::nullopt}));
}

TEST(FrameConnect, BusyLimitAndAnEndpointNobodyServes) {
    using Kind = ConnectError::Kind;
    test_support::TempDir dir;
    testing::BacklogServer server(dir.sub("s.sock"), "");
    ASSERT_TRUE(server.full());
    // Busy answers are retries plus one: limit 0 ends at the first, limit 3 at the fourth, and a
    // path nobody listens on is unreachable with zero busy answers.
    const struct {
        const char* name;
        std::string endpoint;
        std::uint32_t limit;
        Kind kind;
        std::uint32_t busy;
    } cases[] = {
        {"no retry: the first busy answer ends it", dir.sub("s.sock"), 0, Kind::Busy, 1},
        {"three retries, then the fourth answer ends it", dir.sub("s.sock"), 3, Kind::Busy, 4},
        {"nobody serves", dir.sub("none.sock"), 3, Kind::Unreachable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const BusyRetry retry{std::chrono::milliseconds(1), c.limit};
        auto future = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::optional<ConnectError>> {
                auto connected = co_await connect_frame_socket(c.endpoint, retry);
                if (connected) co_return std::nullopt;
                co_return connected.error();
            },
            asio::use_future);
        io.run();
        const std::optional<ConnectError> failed = future.get();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, c.kind);
        EXPECT_EQ(failed->busy, c.busy);
        // The endpoint error underneath must agree: Busy for busy, NotServing for unreachable.
        EXPECT_EQ(failed->endpoint.kind, c.kind == Kind::Busy ? platform::EndpointError::Kind::Busy
                                                              : platform::EndpointError::Kind::NotServing);
    }
}

}  // namespace
}  // namespace cw::ipc
