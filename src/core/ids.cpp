#include "core/ids.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/random.h"
#include "platform/utf8.h"

namespace cw::core {
namespace {

// splitmix64: cheap, well-mixed bits for the random part of v7 ids; seeded from the OS once.
std::uint64_t next_random(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t os_seed() noexcept {
    std::uint64_t seed = 0;
    platform::fill_random(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

// The v7 layout used here: 48 bits of Unix milliseconds, version 7, a 42-bit counter field (the 12 bits
// after the version nibble, then 30 bits after the variant), 32 random bits. The field's top 16 bits count
// within a millisecond and its low 26 bits are random. One atomic word holds milliseconds and count, so a
// call costs one compare-and-swap and no lock. A new millisecond seeds the count at random below 2^15, so
// at least 2^15 ids fit in one millisecond; an overflowing count carries into the millisecond (the
// generator borrows the next one), and a clock that steps back keeps counting on the last one.
class V7Generator {
  public:
    UuidBytes next() noexcept {
        const std::uint64_t tick = reserve(1);
        return make(tick, thread_random());
    }

    // Takes `count` consecutive ticks in one step; the first of them.
    std::uint64_t reserve(std::uint64_t count) noexcept {
        const auto now_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) &
            kMillisMask;
        const std::uint64_t seed = thread_random() >> 49;
        std::uint64_t tick = tick_.load(std::memory_order_relaxed);
        std::uint64_t first;
        do {
            first = now_ms > (tick >> kCountBits) ? (now_ms << kCountBits | seed) : tick + 1;
        } while (!tick_.compare_exchange_weak(tick, first + count - 1, std::memory_order_relaxed));
        return first;
    }

    static UuidBytes make(std::uint64_t tick, std::uint64_t random) noexcept {
        const std::uint64_t ms = tick >> kCountBits;
        const std::uint64_t counter = (tick & kCountMask) << 26 | (random & 0x3ffffff);  // 42 bits
        const std::uint64_t counter_high = counter >> 30;                                // 12 bits
        const std::uint64_t counter_low = counter & 0x3fffffff;                          // 30 bits
        // Big-endian: 48 bits of ms, version 7, 12 counter bits; variant 10, 30 counter bits, 32 random.
        const std::uint64_t high = ms << 16 | 0x7000 | counter_high;
        const std::uint64_t low =
            (std::uint64_t{0x80000000} | counter_low) << 32 | (random >> 26 & 0xffffffff);
        UuidBytes b{};
        const std::uint64_t high_be = __builtin_bswap64(high);
        const std::uint64_t low_be = __builtin_bswap64(low);
        std::memcpy(b.data(), &high_be, 8);
        std::memcpy(b.data() + 8, &low_be, 8);
        return b;
    }

    // Random bits need no ordering, so each thread draws them from its own stream, seeded from the OS.
    static std::uint64_t thread_random() noexcept {
        thread_local std::uint64_t state = 0;
        thread_local bool seeded = false;
        if (!seeded) {
            state = os_seed();
            seeded = true;
        }
        return next_random(state);
    }

  private:
    static constexpr unsigned kCountBits = 16;
    static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
    static constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;

    std::atomic<std::uint64_t> tick_{0};
};

// Ticks a block takes at a time: few enough that a short read wastes little of a millisecond's count.
constexpr std::uint64_t kBlockTicks = 32;

V7Generator& generator() {
    static V7Generator instance;
    return instance;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly 32 hex digits (hyphens already gone) into bytes.
bool read_hex32(std::string_view digits, UuidBytes& out) noexcept {
    if (digits.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool read_hyphenated(std::string_view text, UuidBytes& out) noexcept {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::string digits;
    digits.reserve(32);
    for (char c : text) {
        if (c != '-') digits.push_back(c);
    }
    return read_hex32(digits, out);
}

// The detailed reason for a text that none of the four forms accepted.
std::string describe_failure(std::string_view text) {
    std::size_t offset = 0;
    std::string_view body = text;
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
        offset = 1;
    } else if (body.starts_with("urn:uuid:")) {
        body = body.substr(9);
        offset = 9;
    }
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size();) {
        const auto byte = static_cast<unsigned char>(body[i]);
        if (byte == '-') {
            ++hyphens;
            ++i;
            continue;
        }
        if (hex_value(body[i]) >= 0) {
            ++i;
            continue;
        }
        // Show the whole character, not a lone byte of it.
        std::size_t length = 1;
        if (byte >= 0xf0) {
            length = 4;
        } else if (byte >= 0xe0) {
            length = 3;
        } else if (byte >= 0xc0) {
            length = 2;
        }
        const std::string shown = platform::to_utf8_lossy(body.substr(i, std::min(length, body.size() - i)));
        return fmt::format("invalid character: found `{}` at {}", shown, offset + i + 1);
    }
    if (hyphens == 0) {
        if (body.size() != 32)
            return fmt::format("invalid length: expected length 32 for simple format, found {}", body.size());
        return "failed to parse a UUID";
    }
    if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
    static constexpr std::size_t expected[5] = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t length = 0;
    for (char c : body) {
        if (c == '-') {
            if (length != expected[group]) {
                return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                   expected[group], length);
            }
            ++group;
            length = 0;
        } else {
            ++length;
        }
    }
    if (length != expected[4]) {
        return fmt::format("invalid group length in group {}: expected {}, found {}", 4, expected[4], length);
    }
    return "failed to parse a UUID";
}

}  // namespace

UuidBytes new_uuid_v7() noexcept {
    return generator().next();
}

void UuidV7Block::refill(std::uint64_t count) noexcept {
    const std::uint64_t ticks = std::max(count, kBlockTicks);
    next_tick_ = generator().reserve(ticks);
    end_tick_ = next_tick_ + ticks;
    // The ticks already tell a run's ids apart, so they share one draw of random bits.
    random_ = V7Generator::thread_random();
}

UuidBytes UuidV7Block::next() noexcept {
    return uuid_v7_of(next_parts());
}

UuidBytes uuid_v7_of(const UuidV7Block::Parts& parts) noexcept {
    return V7Generator::make(parts.tick, parts.random);
}

UuidBytes uuid_v5(const UuidBytes& name_space, std::string_view name) noexcept {
    boost::uuids::uuid ns{};
    std::copy(name_space.begin(), name_space.end(), ns.begin());
    boost::uuids::name_generator_sha1 make(ns);
    const boost::uuids::uuid result = make(name.data(), name.size());
    UuidBytes out{};
    std::copy(result.begin(), result.end(), out.begin());
    return out;
}

std::expected<UuidBytes, std::string> parse_uuid(std::string_view text) {
    UuidBytes out{};
    bool ok = false;
    switch (text.size()) {
        case 32:
            ok = read_hex32(text, out);
            break;
        case 36:
            ok = read_hyphenated(text, out);
            break;
        case 38:
            ok = text.front() == '{' && text.back() == '}' && read_hyphenated(text.substr(1, 36), out);
            break;
        case 45:
            ok = text.starts_with("urn:uuid:") && read_hyphenated(text.substr(9), out);
            break;
        default:
            break;
    }
    if (ok) return out;
    return std::unexpected(describe_failure(text));
}

std::string uuid_to_hex(const UuidBytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::expected<UuidBytes, ModelError> parse_typed_id(std::string_view text, std::string_view prefix) {
    const auto fail = [&](std::string message) {
        return std::unexpected(ModelError(ModelError::IdParse{std::string(text), std::move(message)}));
    };
    const std::size_t underscore = text.find('_');
    if (underscore == std::string_view::npos) return fail("missing '_' separator");
    const std::string_view found = text.substr(0, underscore);
    if (found != prefix) return fail(fmt::format("expected prefix '{}' got '{}'", prefix, found));
    auto bytes = parse_uuid(text.substr(underscore + 1));
    if (!bytes) return fail(std::move(bytes.error()));
    return *bytes;
}

}  // namespace cw::core
