#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

/// The code `index_lines` takes here.
LineIndexCode best_line_index_code() noexcept;

/// Appends the position of every newline of `chunk` (below 2^32 bytes), in order, to `newlines`; true when
/// every byte of `chunk` is ASCII. One pass over the bytes.
bool index_lines(std::string_view chunk, std::vector<std::uint32_t>& newlines);

/// The same with the given code, which must be one this CPU runs.
bool index_lines(LineIndexCode code, std::string_view chunk, std::vector<std::uint32_t>& newlines);

}  // namespace cw::probes
