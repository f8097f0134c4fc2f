#include "probes/line_index.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CW_LINE_INDEX_X86 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cw::probes {
namespace {

// The positions of the set bits of `mask`, each plus `base`.
[[gnu::always_inline]] inline void add_positions(std::vector<std::uint32_t>& newlines, std::size_t base,
                                                 std::uint64_t mask) {
    while (mask != 0) {
        newlines.push_back(static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctzll(mask))));
        mask &= mask - 1;
    }
}

// The bytes from `i` on, one at a time; `high` collects their top bits.
[[gnu::always_inline]] inline unsigned index_tail(const unsigned char* data, std::size_t i, std::size_t size,
                                                  std::vector<std::uint32_t>& newlines) {
    unsigned high = 0;
    for (; i < size; ++i) {
        high |= data[i] & 0x80u;
        if (data[i] == '\n') newlines.push_back(static_cast<std::uint32_t>(i));
    }
    return high;
}

bool index_portable(const unsigned char* data, std::size_t size, std::vector<std::uint32_t>& newlines) {
    std::size_t i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    __m128i any = _mm_setzero_si128();
    // 64 bytes a step: four blocks' newline masks in one word.
    for (; i + 64 <= size; i += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(data + i);
        const __m128i b0 = _mm_loadu_si128(at);
        const __m128i b1 = _mm_loadu_si128(at + 1);
        const __m128i b2 = _mm_loadu_si128(at + 2);
        const __m128i b3 = _mm_loadu_si128(at + 3);
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3)));
        const auto mask16 = [&](__m128i block) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline))));
        };
        add_positions(newlines, i, mask16(b0) | mask16(b1) << 16 | mask16(b2) << 32 | mask16(b3) << 48);
    }
    high = static_cast<unsigned>(_mm_movemask_epi8(any));
#endif
    return (high | index_tail(data, i, size, newlines)) == 0;
}

#if defined(CW_LINE_INDEX_X86)
[[gnu::target("avx2")]] bool index_avx2(const unsigned char* data, std::size_t size,
                                        std::vector<std::uint32_t>& newlines) {
    std::size_t i = 0;
    const __m256i newline = _mm256_set1_epi8('\n');
    __m256i any = _mm256_setzero_si256();
    for (; i + 64 <= size; i += 64) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        any = _mm256_or_si256(any, _mm256_or_si256(b0, b1));
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, newline)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b1, newline)));
        add_positions(newlines, i, static_cast<std::uint64_t>(high) << 32 | low);
    }
    const unsigned high = static_cast<unsigned>(_mm256_movemask_epi8(any));
    return (high | index_tail(data, i, size, newlines)) == 0;
}

[[gnu::target("avx512f,avx512bw,bmi2")]] bool index_avx512(const unsigned char* data, std::size_t size,
                                                           std::vector<std::uint32_t>& newlines) {
    const __m512i newline = _mm512_set1_epi8('\n');
    __m512i any = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const __m512i block = _mm512_loadu_si512(data + i);
        any = _mm512_or_si512(any, block);
        add_positions(newlines, i, _mm512_cmpeq_epi8_mask(block, newline));
    }
    if (i < size) {
        // The last bytes through a masked load, which reads nothing past them.
        const __mmask64 kept = _bzhi_u64(~0ULL, size - i);
        const __m512i block = _mm512_maskz_loadu_epi8(kept, data + i);
        any = _mm512_or_si512(any, block);
        add_positions(newlines, i, _mm512_mask_cmpeq_epi8_mask(kept, block, newline));
    }
    return _mm512_movepi8_mask(any) == 0;
}
#endif

}  // namespace

bool runs(LineIndexCode code) noexcept {
    switch (code) {
        case LineIndexCode::Portable:
            return true;
#if defined(CW_LINE_INDEX_X86)
        case LineIndexCode::Avx2:
            return __builtin_cpu_supports("avx2");
        case LineIndexCode::Avx512:
            return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
#else
        default:
            return false;
#endif
    }
    return false;
}

LineIndexCode best_line_index_code() noexcept {
    static const LineIndexCode best = runs(LineIndexCode::Avx512) ? LineIndexCode::Avx512
                                      : runs(LineIndexCode::Avx2) ? LineIndexCode::Avx2
                                                                  : LineIndexCode::Portable;
    return best;
}

bool index_lines(LineIndexCode code, std::string_view chunk, std::vector<std::uint32_t>& newlines) {
    const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
    switch (code) {
#if defined(CW_LINE_INDEX_X86)
        case LineIndexCode::Avx512:
            return index_avx512(data, chunk.size(), newlines);
        case LineIndexCode::Avx2:
            return index_avx2(data, chunk.size(), newlines);
#endif
        default:
            return index_portable(data, chunk.size(), newlines);
    }
}

bool index_lines(std::string_view chunk, std::vector<std::uint32_t>& newlines) {
    return index_lines(best_line_index_code(), chunk, newlines);
}

}  // namespace cw::probes
