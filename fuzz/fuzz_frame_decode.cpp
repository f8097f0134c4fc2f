// Frame decoding on hostile bytes: the prefix rule, the request payload decoder and the reply reader.
// Properties: no crash or sanitizer report; a declared length above the limit is refused before any
// payload is looked at; a request that decodes gets a reply frame that reads back with its
// correlation id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/frame_codec.h"

using namespace cw::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The reply reader of the clients takes any payload.
    (void)decode_response_payload(bytes);

    if (size < kFramePrefixBytes) return 0;
    const std::uint32_t length = read_frame_length(data);
    if (length > MAX_FRAME_BYTES) {
        if (frame_too_large(length).code != IpcErrorCode::FrameTooLarge) std::abort();
        return 0;
    }
    const std::string_view payload = bytes.substr(kFramePrefixBytes, length);
    if (payload.size() < length) return 0;  // the stream would end inside the payload

    RequestRead read = decode_request_payload(payload);
    if (const auto* failure = std::get_if<IpcError>(&read)) {
        if (failure->code != IpcErrorCode::MalformedJson || failure->message.rfind("decode: ", 0) != 0)
            std::abort();
        return 0;
    }
    const auto& envelope = std::get<RequestEnvelope>(read);
    ResponseEnvelope reply{
        envelope.correlation_id,
        std::unexpected(IpcError{IpcErrorCode::Internal, std::string(envelope.request.name())})};
    auto frame = encode_reply_or_error_frame(reply);
    if (!frame) std::abort();
    auto back = decode_response_payload(std::string_view(*frame).substr(kFramePrefixBytes));
    if (!back || back->correlation_id != envelope.correlation_id) std::abort();
    return 0;
}
