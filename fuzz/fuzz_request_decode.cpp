// RequestEnvelope::decode on arbitrary bytes: never crashes, and whatever it accepts re-encodes to bytes
// that decode to an equal request (the writer and both reading paths agree).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/request_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto envelope = cw::ipc::RequestEnvelope::decode(payload);
    if (!envelope) {
        (void)envelope.error().display();
        return 0;
    }
    // Every text kept by the reader is valid UTF-8, so writing cannot fail.
    auto bytes = cw::ipc::RequestEnvelope::encode(envelope->correlation_id, envelope->request);
    if (!bytes) __builtin_trap();
    auto again = cw::ipc::RequestEnvelope::decode(*bytes);
    if (!again || !(*again == *envelope)) __builtin_trap();
    return 0;
}
