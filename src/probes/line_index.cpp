/*
 * Finds the newline positions of one chunk and, in the same pass, whether every byte is ASCII.
 * `LineIndex::index` runs either the code it is given or the widest this CPU runs (AVX-512, AVX2,
 * or the portable SSE2 or byte-wise loop). Each code turns every 64-byte block into a 64-bit
 * newline mask, which `LineIndexWriter` expands into positions in the index's reused buffer. Bytes
 * after the last full block go through `index_tail`, except on AVX-512, where a masked load covers
 * them. Each code ORs all bytes together and tests their top bits for the ASCII answer.
 */
#include "probes/line_index.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CW_LINE_INDEX_X86 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cw::probes {

// Writes a read's positions into its index's buffer, a block of 64 bytes at a time, growing the buffer
// ahead of each block so that a block's positions always fit.
struct LineIndexWriter {
    // One bit per byte of a 64-bit mask, so a block holds at most 64 newlines; `reserve_block`
    // keeps that many slots free.
    static constexpr std::size_t BLOCK = 64;

    // Writing starts at the buffer's start. With no buffer yet (capacity 0, or after `release`),
    // both pointers are null and the first `reserve_block` allocates one.
    explicit LineIndexWriter(LineIndex& index)
        : index_(index), at_(index.positions_.get()), end_(at_ + index.capacity_) {}
    // Publishes how many positions were written; in `LineIndex::index` this runs after the scan's
    // return value is computed, before the caller sees it.
    ~LineIndexWriter() { index_.count_ = static_cast<std::size_t>(at_ - index_.positions_.get()); }

    /// Room for one block's positions.
    [[gnu::always_inline]] void reserve_block() {
        // For example, capacity 1024 with 1000 used leaves 24 free slots, so the buffer grows to
        // 2048.
        if (static_cast<std::size_t>(end_ - at_) < BLOCK) [[unlikely]]
            grow();
    }

    /// The newlines of the block at `base`, one bit each in `mask`. Four positions are written whatever the
    /// count (the buffer has room: `reserve_block`) and the count then moves on, so that most blocks take no
    /// branch that depends on how many lines end in them.
    [[gnu::always_inline]] void add_block(std::size_t base, std::uint64_t mask) {
        // Positions are kept as 32-bit values; the chunk is taken to be below 2^32 bytes.
        const auto first = static_cast<std::uint32_t>(base);
        const auto count = static_cast<std::size_t>(__builtin_popcountll(mask));
        // The lowest set bit; 63 for an empty mask, whose position is written past the count.
        const auto lowest = [](std::uint64_t bits) {
            return static_cast<std::uint32_t>(__builtin_ctzll(bits | (std::uint64_t{1} << 63)));
        };
        // For example, base 128 with bits 3 and 10 set writes 131 and 138, then 191 twice (128 +
        // 63). `at_` moves on by 2, so the next block overwrites the extra two.
        at_[0] = first + lowest(mask);
        // Clears the lowest set bit, so the next `lowest` finds the next newline.
        mask &= mask - 1;
        at_[1] = first + lowest(mask);
        mask &= mask - 1;
        at_[2] = first + lowest(mask);
        mask &= mask - 1;
        at_[3] = first + lowest(mask);
        mask &= mask - 1;
        if (count > 4) [[unlikely]] {
            // The first four bits are already cleared; the rest follow from slot 4. Up to 64 fit
            // because of `reserve_block`.
            for (std::uint32_t* rest = at_ + 4; mask != 0; mask &= mask - 1) *rest++ = first + lowest(mask);
        }
        at_ += count;
    }

    // No room check: `index_tail` reserves a block's slots before adding at most a block's
    // newlines.
    void add(std::size_t position) { *at_++ = static_cast<std::uint32_t>(position); }

  private:
    // Copies only the used positions into a buffer of double the capacity (at least 1024). `at_`
    // and `end_` are re-pointed because the move at the assignment frees the old buffer.
    void grow() {
        const auto used = static_cast<std::size_t>(at_ - index_.positions_.get());
        const std::size_t capacity = std::max<std::size_t>(1024, index_.capacity_ * 2);
        std::unique_ptr<std::uint32_t[]> bigger(new std::uint32_t[capacity]);
        if (used > 0) std::memcpy(bigger.get(), index_.positions_.get(), used * sizeof(std::uint32_t));
        index_.positions_ = std::move(bigger);
        index_.capacity_ = capacity;
        at_ = index_.positions_.get() + used;
        end_ = index_.positions_.get() + capacity;
    }

    LineIndex& index_;
    std::uint32_t* at_;
    std::uint32_t* end_;
};

namespace {

// The bytes from `i` on, fewer than a block, one at a time; `high` collects their top bits.
[[gnu::always_inline]] inline unsigned index_tail(const unsigned char* data, std::size_t i, std::size_t size,
                                                  LineIndexWriter& writer) {
    // One reservation is enough: the bytes passed here number at most 64.
    writer.reserve_block();
    unsigned high = 0;
    for (; i < size; ++i) {
        // A byte at or above 0x80 leaves its top bit in `high`, so a nonzero result means
        // non-ASCII.
        high |= data[i] & 0x80u;
        if (data[i] == '\n') writer.add(i);
    }
    return high;
}

bool index_portable(const unsigned char* data, std::size_t size, LineIndexWriter& writer) {
    std::size_t i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    __m128i any = _mm_setzero_si128();
    // A block of 64 bytes a step: four blocks' newline masks in one word.
    for (; i + LineIndexWriter::BLOCK <= size; i += LineIndexWriter::BLOCK) {
        const auto* at = reinterpret_cast<const __m128i*>(data + i);
        const __m128i b0 = _mm_loadu_si128(at);
        const __m128i b1 = _mm_loadu_si128(at + 1);
        const __m128i b2 = _mm_loadu_si128(at + 2);
        const __m128i b3 = _mm_loadu_si128(at + 3);
        // `any` gathers every loaded byte; its sign bits later say whether any byte was non-ASCII.
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3)));
        const auto mask16 = [&](__m128i block) {
            return static_cast<std::uint64_t>(
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline))));
        };
        writer.reserve_block();
        // Bit n of the combined mask is byte i+n: b0 fills bits 0–15, b3 bits 48–63.
        writer.add_block(i, mask16(b0) | mask16(b1) << 16 | mask16(b2) << 32 | mask16(b3) << 48);
    }
    high = static_cast<unsigned>(_mm_movemask_epi8(any));
#else
    // Without SSE2, each full block goes through `index_tail`, which reserves room for that block.
    for (; i + LineIndexWriter::BLOCK <= size; i += LineIndexWriter::BLOCK)
        high |= index_tail(data, i, i + LineIndexWriter::BLOCK, writer);
#endif
    // True only when neither the blocks nor the tail had a byte with its top bit set.
    return (high | index_tail(data, i, size, writer)) == 0;
}

#if defined(CW_LINE_INDEX_X86)
// Built for AVX2 by its target attribute alone; `LineIndex::index` calls it when asked for `Avx2`,
// which callers must only ask for where `runs` says so.
[[gnu::target("avx2")]] bool index_avx2(const unsigned char* data, std::size_t size,
                                        LineIndexWriter& writer) {
    std::size_t i = 0;
    const __m256i newline = _mm256_set1_epi8('\n');
    __m256i any = _mm256_setzero_si256();
    for (; i + LineIndexWriter::BLOCK <= size; i += LineIndexWriter::BLOCK) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        any = _mm256_or_si256(any, _mm256_or_si256(b0, b1));
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, newline)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b1, newline)));
        writer.reserve_block();
        // The second 32 bytes' newlines go in the high half, keeping bit n as byte i+n.
        writer.add_block(i, static_cast<std::uint64_t>(high) << 32 | low);
    }
    const auto high = static_cast<unsigned>(_mm256_movemask_epi8(any));
    return (high | index_tail(data, i, size, writer)) == 0;
}

[[gnu::target("avx512f,avx512bw,bmi2")]] bool index_avx512(const unsigned char* data, std::size_t size,
                                                           LineIndexWriter& writer) {
    const __m512i newline = _mm512_set1_epi8('\n');
    __m512i any = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + LineIndexWriter::BLOCK <= size; i += LineIndexWriter::BLOCK) {
        const __m512i block = _mm512_loadu_si512(data + i);
        any = _mm512_or_si512(any, block);
        writer.reserve_block();
        writer.add_block(i, _mm512_cmpeq_epi8_mask(block, newline));
    }
    if (i < size) {
        // The last bytes through a masked load, which reads nothing past them.
        const __mmask64 kept = _bzhi_u64(~0ULL, size - i);
        // Lanes outside `kept` load as zero, so they add no newline and no top bit. For example,
        // 10 bytes left keep bits 0–9.
        const __m512i block = _mm512_maskz_loadu_epi8(kept, data + i);
        any = _mm512_or_si512(any, block);
        writer.reserve_block();
        writer.add_block(i, _mm512_mask_cmpeq_epi8_mask(kept, block, newline));
    }
    // Takes each byte's top bit; zero means the whole chunk was ASCII.
    return _mm512_movepi8_mask(any) == 0;
}
#endif

}  // namespace

// `Portable` always runs. Off x86-64, every other code falls to `default` and is reported as not
// running.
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
    // A function-local static, computed once on the first call; it prefers the widest code that
    // runs.
    static const LineIndexCode best = runs(LineIndexCode::Avx512) ? LineIndexCode::Avx512
                                      : runs(LineIndexCode::Avx2) ? LineIndexCode::Avx2
                                                                  : LineIndexCode::Portable;
    return best;
}

bool LineIndex::index(LineIndexCode code, std::string_view chunk) {
    const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
    // Reset before the writer is made; the writer's destructor sets the new count.
    count_ = 0;
    LineIndexWriter writer(*this);
    switch (code) {
#if defined(CW_LINE_INDEX_X86)
        case LineIndexCode::Avx512:
            return index_avx512(data, chunk.size(), writer);
        case LineIndexCode::Avx2:
            return index_avx2(data, chunk.size(), writer);
#endif
        // Any code not handled above, including every code off x86-64, takes the portable path.
        default:
            return index_portable(data, chunk.size(), writer);
    }
}

bool LineIndex::index(std::string_view chunk) {
    return index(best_line_index_code(), chunk);
}

// Frees the buffer, so `newlines()` is empty and the next `index` allocates again.
void LineIndex::release() noexcept {
    positions_.reset();
    capacity_ = 0;
    count_ = 0;
}

}  // namespace cw::probes
