#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sifters/required_literals.h"

namespace cw::sifters {

struct FinderTables;

/// Finds every occurrence of a few dozen literals in a buffer, in SIMD code of its own: a filter of
/// nibble lookups over the literals gathered into buckets, then a check of each place it lets through.
///
/// - Each literal gets a fingerprint: 3 or 4 consecutive bytes of it (all of a shorter one). Any part of
///   a literal is in every text that holds the literal, so the fingerprint lies where a fixed model of
///   text and program output (byte frequencies, English letter pairs) makes it least likely.
/// - The literals are put into 8 or 16 buckets, so that the bytes each bucket's fingerprints take at
///   each place stay few. For each fingerprint byte, two tables of 16 entries, one by the byte's low
///   nibble and one by its high nibble, give the buckets whose fingerprints may hold the byte there; one
///   byte shuffle looks a table up for 32 or 64 positions at once, and a position where some bucket's
///   whole fingerprint may start is a candidate.
/// - Each literal of a candidate's buckets is compared with the text there, whole: its bytes as they
///   are, or, for a caseless literal (given lower case), its ASCII letters in either case.
///
/// How many bytes a fingerprint has and how many buckets there are is chosen at build, by the model's
/// estimate of the candidates each choice lets through and what the scan costs for it.
///
/// The code runs on AVX-512BW (64 positions a step) or AVX2 (32), whichever the CPU has, picked at run
/// time; a scalar walk of the same tables stands for both where neither runs (and for tests). Nothing
/// is read outside the buffer: the last bytes are loaded under a mask or from a copy.
///
/// Immutable once built; thread-safe.
class LiteralFinder {
  public:
    enum class Path : std::uint8_t { Scalar, Avx2, Avx512 };
    /// More distinct literals than this are not taken: the buckets would let too much through.
    static constexpr std::size_t MAX_LITERALS = 64;
    /// (the position of an occurrence's last byte, the index of its literal)
    using Found = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

    /// The fastest path this CPU runs.
    static Path best_path() noexcept;
    /// Whether this CPU runs `path` (the scalar one runs everywhere).
    static bool runs(Path path) noexcept;

    /// The bytes of a fingerprint (3 or 4) and the buckets (8 or 16).
    struct Shape {
        std::size_t width = 3;
        std::size_t buckets = 8;
    };
    static constexpr std::array<Shape, 4> SHAPES = {Shape{3, 8}, Shape{4, 8}, Shape{3, 16}, Shape{4, 16}};

    /// The finder of `literals`, which may repeat; none when one is empty or there are more than
    /// `MAX_LITERALS` distinct ones.
    static std::optional<LiteralFinder> build(const std::vector<RequiredLiteral>& literals);
    /// The same in the shape given, not chosen (for tests: every shape is code of its own).
    static std::optional<LiteralFinder> build(const std::vector<RequiredLiteral>& literals, Shape shape);

    /// Appends every occurrence of every literal in `text` (below 2^32 bytes), overlapping ones too,
    /// each once, in no particular order, on the best path.
    void find(std::string_view text, Found& found) const { find(text, found, best_path()); }
    /// The same on `path`, which must run on this CPU.
    void find(std::string_view text, Found& found, Path path) const;

    /// Whether `path` is worth taking over the SIMD library's scan for these literals, by measurements
    /// on logs: where there are 8 distinct literals or more (for which the library takes a slower
    /// engine), or fewer of which the model expects some often (the library stops at each occurrence).
    /// The library's engines for a few literals scan faster where those are rare. Never on the scalar
    /// path.
    bool worth_taking(Path path) const noexcept;
    /// How many distinct literals it finds.
    std::size_t distinct() const noexcept;
    Shape shape() const noexcept;

    LiteralFinder(LiteralFinder&&) noexcept;
    LiteralFinder& operator=(LiteralFinder&&) noexcept;
    ~LiteralFinder();

  private:
    LiteralFinder();
    static std::optional<LiteralFinder> build(const std::vector<RequiredLiteral>& literals,
                                              std::optional<Shape> shape);
    std::unique_ptr<const FinderTables> tables_;
};

}  // namespace cw::sifters
