#include "daemon/services/uuid_v4.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace cw::daemon {

// Fills 16 bytes from getrandom, continuing after partial reads and retrying on EINTR. On any
// other failure it refills all of them from std::random_device. It then stamps the version and
// variant bits.
core::UuidBytes new_uuid_v4() {
    core::UuidBytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            std::random_device device;  // the kernel refused: still nothing predictable
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
            break;
        }
    }
    // Byte 6 keeps its low nibble and gets version 4; byte 8 keeps six bits and gets the variant
    // bits 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

}  // namespace cw::daemon
