#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace cw::probes {

/// The code an index of a read's lines runs: the widest vectors this CPU offers, unless a caller (a test)
/// asks for another that it runs too.
enum class LineIndexCode {
    Portable,  ///< 16 bytes a step where SSE2 is there, else a byte at a time
    Avx2,      ///< 32 bytes a step
    Avx512,    ///< 64 bytes a step (AVX-512BW)
};

/// Whether this CPU runs `code`.
bool runs(LineIndexCode code) noexcept;

/// The code `LineIndex::index` takes here.
LineIndexCode best_line_index_code() noexcept;

/// The newlines of one read at a time, found in one pass over its bytes (which also tells whether they are
/// all ASCII), in a buffer kept from read to read. Not thread-safe.
class LineIndex {
  public:
    /// Indexes `chunk` (below 2^32 bytes): the positions of its newlines, in order, replace the last
    /// read's. True when every byte of `chunk` is ASCII.
    bool index(std::string_view chunk);
    /// The same with the given code, which must be one this CPU runs.
    bool index(LineIndexCode code, std::string_view chunk);

    /// The last read's newlines.
    std::span<const std::uint32_t> newlines() const noexcept { return {positions_.get(), count_}; }

    /// Gives the buffer back; the next read takes a new one.
    void release() noexcept;

  private:
    friend struct LineIndexWriter;
    std::unique_ptr<std::uint32_t[]> positions_;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

}  // namespace cw::probes
