#include "sifters/literal_finder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "platform/ascii.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CW_FINDER_X86 1
#define CW_AVX2 __attribute__((target("avx2")))
#define CW_AVX512 __attribute__((target("avx512f,avx512bw")))
#define CW_INLINE inline __attribute__((always_inline))
#endif

namespace cw::sifters {

struct FinderTables {
    // Per group of 8 buckets and fingerprint byte: for each value of the byte's low (high) nibble, the
    // buckets, one bit each, whose fingerprints may hold such a byte there; 16 entries, four times over,
    // as the byte shuffles take them (one copy per 128-bit lane).
    alignas(64) std::uint8_t low[2][4][64]{};
    alignas(64) std::uint8_t high[2][4][64]{};
    int width = 3;
    int groups = 1;
    // The model's candidates a position, each counted once and once more for each literal checked at it.
    double candidates = 0;
    struct Entry {
        std::uint32_t window = 0;  // where the fingerprint starts in the literal
        std::uint32_t size = 0;
        std::uint32_t bytes = 0;  // where its bytes start in `text` and `fold`
        std::uint32_t ids_begin = 0;
        std::uint32_t ids_end = 0;
        // Its fingerprint's bytes (those it has of the width), their mask and their fold, as one
        // little-endian word: a candidate whose bytes differ is passed over at the cost of a compare.
        std::uint32_t print = 0;
        std::uint32_t print_mask = 0;
        std::uint32_t print_fold = 0;
        // Its first bytes (up to 8), their mask and their fold.
        std::uint64_t head = 0;
        std::uint64_t head_mask = 0;
        std::uint64_t head_fold = 0;
    };
    std::vector<Entry> entries;  // bucket after bucket
    std::array<std::uint32_t, 17> bucket_begin{};
    std::vector<std::uint32_t> ids;  // each entry's literal indices
    std::string text;                // the literals' bytes, caseless ones lower case
    std::string fold;                // 0x20 at each letter of a caseless literal, else 0
};

// A namespace of its own: the sources of a library are compiled in batches (unity builds).
namespace literal_finding {
namespace {

using Found = LiteralFinder::Found;

// ---- The model of text and program output the fingerprints are placed by ----

// English letter pairs, per ten thousand pairs of letters; a pair not listed counts 1.
constexpr std::string_view LETTER_PAIRS =
    "th356 he307 in243 er205 an199 re185 on176 at149 en145 nd135 ti134 es134 or128 te120 of117 ed117 "
    "is113 it112 al109 ar107 st105 to104 nt104 ng95 se93 ha93 as87 ou87 io83 le83 ve83 co79 me79 de76 "
    "hi76 ri73 ro73 ic70 ne69 ea69 ra69 ce65 li62 ch60 ll58 be58 ma57 si55 om55 ur54 ca54 el53 ta53 la53 "
    "ns51 di50 fo50 ho49 pe48 ec48 pr47 no47 ct46 us45 ac45 ot44 il43 tr43 ly43 nc42 et42 ut42 ss41 so40 "
    "rs40 un39 lo39 wa38 ge38 ie38 wh38 ee37 wi37 em37 ad36 ol36 rt36 po35 we35 na35 ul35 ni34 ts34 mo34 "
    "ow33 pa32 im32 mi32 ai32 sh32 ir31 su31 id30 os30 iv29 ia29 am28 fi28 ci27 vi27 pl26 ig26 tu26 ev25 "
    "ld25 ry25 mp25 fe24 bl24 ab23 gh23 ty22 op22 wo22 sa22 ay21 ex21 ke21 fr21 oo21 av20 ag20 if20 ap20 "
    "gr20 od20 bo20 sp19 rd19 do19 uc19 bu18 ei18 ov18 by18 rm18 ep17 tt17 oc17 fa17 ef17 cu16 rn16 sc15 "
    "gi15 da15 yo15 cr15 cl15 du15 ga15 qu15 ue15 ff15 ba15 ey14 ls14 va14 um14 pp14 ua13 up13 lu13 go13 "
    "ht13 ru13 ug13 ds13 lt13 pi12 rc12 rr12 eg12 au12 ck12 ew11 mu11 br11 bi11 pt11 ak11 pu11 ui10 rg10 "
    "ib10 tl10 ny10 ki10 rk10 ys10 ob10 mm10 fu10 ph9 og9 ms9 ye9 ud9 mb9 ip9 ub9 oi9 rl9 gu9 dr9 hr9 "
    "cc8 tw8 ft8 wn8 nu8 af8 hu8 nn8 eo8 vo8 rv7 nf7 xp7 gn7 sm7 fl7 iz7 ok7 nl7 my7 gl7 aw7 ju7 oa7 eq6 "
    "sy6 sl6 ps6 jo6 lf6 nv6 je6 nk6 kn6 gs6 dy6 hy6 ze6 ks6 xt6 bs6 ik5 dd5 cy5 rp5 sk5 xi5 oe5 oy5 ws5 "
    "lv5 dl5 rf5 eu5 dg5 wr5 xa5 yi4 nm4 eb4 rb4 tm4 xc4 eh4 tc4 gy4 ja4 hn4 yp4 za4 gg4 ym3 sw3 bj3 lm3 "
    "cs3 ii3 ix3 xe3 oh3 lk3 dv3 lp3 ax3 ox3 uf3 dm3 iu3 sf3 bt3 ka3 yt3 ek3 pm3 ya3 gt3 wl3 rh3 yl3 hs3 "
    "ah3 yc3 yn2 rw2 hm2 lw2 hl2 ae2 zi2 az2 lc2 py2 aj2 iq2 nj2 bb2 nh2 uo2 kl2 lr2 tn2 gm2 sn2 nr2 fy2 "
    "mn2 dw2 sb2 yr2 dn2 sq2 zo2 oj2 yd2 lb2 wt2 lg2 ko2 np2 sr2 nq2 ky2 ln2";

// English letter frequencies, per thousand letters, a to z.
constexpr std::array<double, 26> LETTERS = {82, 15, 28, 43, 127, 22, 20, 61, 70, 1.5, 8,   40, 24,
                                            67, 75, 19, 1,  60,  63, 91, 28, 10, 24,  1.5, 20, 0.7};

bool is_letter(unsigned byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

// How often each byte shows up in text and program output, and how a byte bears on the next: the chance
// that a run of bytes starts at a position is taken as a chain of pair chances.
class TextModel {
  public:
    TextModel() {
        double letters = 0;
        for (const double f : LETTERS) letters += f;
        frequency_.fill(1e-5);  // control bytes
        for (unsigned byte = 0x80; byte < 0x100; ++byte) frequency_[byte] = 0.005 / 128;
        for (unsigned i = 0; i < 26; ++i) {
            frequency_['a' + i] = 0.52 * LETTERS[i] / letters;
            frequency_['A' + i] = 0.04 * LETTERS[i] / letters;
        }
        for (unsigned digit = 0; digit < 10; ++digit) frequency_['0' + digit] = digit < 2 ? 0.012 : 0.0058;
        frequency_[' '] = 0.14;
        frequency_['\n'] = 0.02;
        frequency_['\t'] = 0.004;
        for (const auto& [c, f] : std::initializer_list<std::pair<char, double>>{{'.', 0.015},
                                                                                 {',', 0.006},
                                                                                 {':', 0.008},
                                                                                 {'-', 0.01},
                                                                                 {'/', 0.01},
                                                                                 {'_', 0.006},
                                                                                 {'=', 0.005},
                                                                                 {'(', 0.003},
                                                                                 {')', 0.003},
                                                                                 {'[', 0.003},
                                                                                 {']', 0.003},
                                                                                 {'\'', 0.003},
                                                                                 {'"', 0.004}})
            frequency_[static_cast<unsigned char>(c)] = f;
        for (const char c : std::string_view("!?;*#@$%&+<>{}|\\^~`"))
            frequency_[static_cast<unsigned char>(c)] = 0.0008;
        double total = 0;
        for (const double f : frequency_) total += f;
        for (double& f : frequency_) f /= total;

        for (auto& row : pairs_) row.fill(1.0 / 10'000);
        for (std::string_view rest = LETTER_PAIRS; !rest.empty();) {
            const std::size_t space = rest.find(' ');
            const std::string_view item = rest.substr(0, space);
            double count = 0;
            for (const char digit : item.substr(2)) count = count * 10 + (digit - '0');
            pairs_[static_cast<std::size_t>(item[0] - 'a')][static_cast<std::size_t>(item[1] - 'a')] =
                count / 10'000;
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        // As a factor over the chance of the two letters one after another by their frequencies alone.
        for (std::size_t a = 0; a < 26; ++a) {
            for (std::size_t b = 0; b < 26; ++b)
                pairs_[a][b] /= LETTERS[a] / letters * (LETTERS[b] / letters);
        }
        for (unsigned a = 0; a < 256; ++a) {
            double sum = 0;
            for (unsigned b = 0; b < 256; ++b) sum += frequency_[b] * factor(a, b);
            for (unsigned b = 0; b < 256; ++b) {
                const double chance = frequency_[b] * factor(a, b) / sum;
                if (a < 128 && b < 128) {
                    after_ascii_[a][b] = static_cast<float>(chance);
                } else {
                    after_other_[a < 128 ? 0 : 1][b] = static_cast<float>(chance);
                }
            }
        }
    }

    double frequency(unsigned byte) const { return frequency_[byte]; }
    /// The chance of `next` right after `byte`.
    double after(unsigned byte, unsigned next) const {
        if (byte < 128 && next < 128) return after_ascii_[byte][next];
        // Past ASCII no pair differs from the bytes' frequencies.
        return after_other_[byte < 128 ? 0 : 1][next];
    }

  private:
    double factor(unsigned a, unsigned b) const {
        if (!is_letter(a) || !is_letter(b)) return 1;
        double f = pairs_[(a | 0x20) - 'a'][(b | 0x20) - 'a'];
        const bool upper_a = (a & 0x20) == 0;
        const bool upper_b = (b & 0x20) == 0;
        // Capitals come at a word's start or in words of capitals.
        if (!upper_a && upper_b) f *= 0.1;
        if (upper_a && upper_b) f *= 4;
        return f;
    }

    std::array<double, 256> frequency_{};
    std::array<std::array<double, 26>, 26> pairs_{};
    std::array<std::array<float, 128>, 128> after_ascii_{};
    std::array<std::array<float, 256>, 2> after_other_{};  // after an ASCII byte, after any other
};

const TextModel& text_model() {
    static const TextModel model;
    return model;
}

// ---- Planning: where each literal's fingerprint lies and which bucket it goes in ----

struct Literal {
    std::string text;  // caseless: lower case
    bool caseless = false;
};

// The bytes a bucket's fingerprints take at each place, as the nibble tables give them: every byte whose
// low nibble is in `low` and high nibble in `high`. From `open` on, any byte (a literal shorter than the
// fingerprint ends before).
struct BucketBytes {
    std::array<std::uint16_t, 4> low{};
    std::array<std::uint16_t, 4> high{};
    std::size_t open = 4;
    bool empty = true;

    void add(const Literal& literal, std::size_t window, std::size_t width) {
        empty = false;
        for (std::size_t j = 0; j < width; ++j) {
            if (window + j >= literal.text.size()) {
                open = std::min(open, j);
                break;
            }
            const auto byte = static_cast<unsigned char>(literal.text[window + j]);
            add_byte(j, byte);
            if (literal.caseless && byte >= 'a' && byte <= 'z') add_byte(j, byte - 0x20);
        }
    }
    void add_byte(std::size_t j, unsigned byte) {
        low[j] = static_cast<std::uint16_t>(low[j] | 1u << (byte & 15));
        high[j] = static_cast<std::uint16_t>(high[j] | 1u << (byte >> 4));
    }

    // The model's chance that a position is a candidate of this bucket.
    double chance(std::size_t width) const {
        if (empty) return 0;
        const TextModel& model = text_model();
        std::array<double, 256> reach{};
        std::array<std::uint8_t, 256> members{};
        std::size_t count = 0;
        std::array<double, 256> next{};
        std::array<std::uint8_t, 256> next_members{};
        const std::size_t end = std::min(width, open);
        for (std::size_t j = 0; j < end; ++j) {
            std::size_t next_count = 0;
            for (unsigned highs = high[j]; highs != 0; highs &= highs - 1) {
                const auto h = static_cast<unsigned>(__builtin_ctz(highs));
                for (unsigned lows = low[j]; lows != 0; lows &= lows - 1) {
                    const unsigned byte = h << 4 | static_cast<unsigned>(__builtin_ctz(lows));
                    double p = 0;
                    if (j == 0) {
                        p = model.frequency(byte);
                    } else {
                        for (std::size_t i = 0; i < count; ++i) p += reach[i] * model.after(members[i], byte);
                    }
                    next[next_count] = p;
                    next_members[next_count++] = static_cast<std::uint8_t>(byte);
                }
            }
            reach = next;
            members = next_members;
            count = next_count;
        }
        double total = 0;
        for (std::size_t i = 0; i < count; ++i) total += reach[i];
        return end == 0 ? 1 : total;
    }
};

// The windows of a literal tried in its buckets.
constexpr std::size_t WINDOWS = 6;
// The cost of checking one literal at a candidate, next to the cost of the candidate itself: about the
// same (measured), so a bucket of many literals costs as many candidates.
constexpr double CHECK_SHARE = 1.0;
// What a candidate costs, in nanoseconds; the model's chances fall short of real logs' by a few times,
// which this takes in.
constexpr double CANDIDATE_NS = 15;
// From how many literals on the library takes an engine for many (measured on logs: 2.5 GB/s or less
// for 16 literals and more, 5-9 GB/s for 8, where the finder scans at 10-20); for fewer, how many
// candidates a position, by the model, make the finder worth it all the same. Where literals are rare the
// library's engines for one or a few of them run at 25-45 GB/s, where the finder's scan runs at 10-17;
// where one is frequent, the library stops at each occurrence and the finder, which only stores it, is
// two to three times as fast. Of the oracle's sets of 1 to 5 literals, the finder was slower on one
// log or both for each set the model gave 0.013 or less, and faster on both for each it gave 0.024 or
// more.
constexpr std::size_t MANY_LITERALS = 8;
constexpr double FREQUENT_CANDIDATES = 0.02;

struct Plan {
    std::size_t width = 3;
    std::size_t buckets = 8;
    std::vector<std::size_t> window;  // per literal
    std::vector<std::size_t> bucket;  // per literal
    double candidates = 0;            // a position, each weighted by the literals checked at it
    double cost = 0;                  // nanoseconds a byte, by the model
};

// The scan's own cost in nanoseconds a byte for each shape (fingerprint width 3 or 4, 8 or 16 buckets), as
// measured on text without candidates.
double scan_cost(LiteralFinder::Path path, std::size_t width, std::size_t buckets) {
    const bool wide = width == 4;
    const bool many = buckets == 16;
    if (path == LiteralFinder::Path::Avx512) return many ? (wide ? 0.067 : 0.053) : (wide ? 0.049 : 0.040);
    return many ? (wide ? 0.17 : 0.11) : (wide ? 0.099 : 0.075);
}

Plan plan_of(const std::vector<Literal>& literals, std::size_t width, std::size_t buckets,
             LiteralFinder::Path path) {
    Plan plan;
    plan.width = width;
    plan.buckets = buckets;
    const std::size_t n = literals.size();
    plan.window.assign(n, 0);
    plan.bucket.assign(n, 0);

    // Each literal's windows, the likeliest left out: the few least likely alone.
    std::vector<std::vector<std::size_t>> windows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t size = literals[i].text.size();
        std::vector<std::pair<double, std::size_t>> ranked;
        for (std::size_t w = 0; w + width <= size || w == 0; ++w) {
            BucketBytes alone;
            alone.add(literals[i], w, width);
            ranked.emplace_back(alone.chance(width), w);
            if (w + width >= size) break;
        }
        std::stable_sort(ranked.begin(), ranked.end());
        for (std::size_t k = 0; k < ranked.size() && k < WINDOWS; ++k) windows[i].push_back(ranked[k].second);
    }

    std::vector<BucketBytes> bytes(buckets);
    std::vector<std::vector<std::size_t>> members(buckets);
    std::vector<double> chances(buckets, 0.0);
    const auto weight = [](std::size_t count) { return 1 + CHECK_SHARE * static_cast<double>(count); };
    const auto place = [&](std::size_t i) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t best_window = 0;
        std::size_t best_bucket = 0;
        BucketBytes best_bytes;
        for (const std::size_t w : windows[i]) {
            bool tried_empty = false;
            for (std::size_t b = 0; b < buckets; ++b) {
                // Empty buckets are all alike: trying one is enough.
                if (members[b].empty()) {
                    if (tried_empty) continue;
                    tried_empty = true;
                }
                BucketBytes with = bytes[b];
                with.add(literals[i], w, width);
                const double cost = with.chance(width) * weight(members[b].size() + 1) -
                                    chances[b] * weight(members[b].size());
                if (cost < best) {
                    best = cost;
                    best_window = w;
                    best_bucket = b;
                    best_bytes = with;
                }
            }
        }
        plan.window[i] = best_window;
        plan.bucket[i] = best_bucket;
        members[best_bucket].push_back(i);
        bytes[best_bucket] = best_bytes;
        chances[best_bucket] = best_bytes.chance(width);
    };
    const auto remove = [&](std::size_t i) {
        const std::size_t b = plan.bucket[i];
        std::erase(members[b], i);
        BucketBytes rest;
        for (const std::size_t other : members[b]) rest.add(literals[other], plan.window[other], width);
        bytes[b] = rest;
        chances[b] = rest.chance(width);
    };

    // The shortest first (they have the fewest windows), then each taken out and placed again where it
    // costs least now that the others are placed.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return literals[a].text.size() < literals[b].text.size();
    });
    for (const std::size_t i : order) place(i);
    for (const std::size_t i : order) {
        remove(i);
        place(i);
    }
    double candidates = 0;
    for (std::size_t b = 0; b < buckets; ++b) candidates += chances[b] * weight(members[b].size());
    plan.candidates = candidates;
    plan.cost = scan_cost(path, width, buckets) + CANDIDATE_NS * candidates;
    return plan;
}

std::uint64_t load64(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// ---- The search ----

// Whether `entry` occurs at `start` of `text` (of `size` bytes).
bool occurs(const FinderTables& tables, const FinderTables::Entry& entry, const unsigned char* text,
            std::size_t size, std::size_t start) {
    const std::size_t length = entry.size;
    if (length > size - start) return false;
    const unsigned char* at = text + start;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tables.text.data()) + entry.bytes;
    const auto* fold = reinterpret_cast<const unsigned char*>(tables.fold.data()) + entry.bytes;
    if (length <= 8) {
        if (size - start >= 8) return ((load64(at) | entry.head_fold) & entry.head_mask) == entry.head;
        for (std::size_t i = 0; i < length; ++i) {
            if ((at[i] | fold[i]) != bytes[i]) return false;
        }
        return true;
    }
    // Eight bytes at a time, the last eight overlapping the ones before.
    for (std::size_t i = 0; i + 8 < length; i += 8) {
        if ((load64(at + i) | load64(fold + i)) != load64(bytes + i)) return false;
    }
    const std::size_t last = length - 8;
    return (load64(at + last) | load64(fold + last)) == load64(bytes + last);
}

// The buckets whose fingerprint may start at `position`; bytes past the end count as 0, as the vector
// paths load them.
unsigned buckets_at(const FinderTables& tables, const unsigned char* text, std::size_t size,
                    std::size_t position) {
    unsigned buckets = 0;
    for (int g = 0; g < tables.groups; ++g) {
        unsigned bits = 0xFF;
        for (int j = 0; j < tables.width; ++j) {
            const std::size_t at = position + static_cast<std::size_t>(j);
            const unsigned byte = at < size ? text[at] : 0;
            bits &= tables.low[g][j][byte & 15] & tables.high[g][j][byte >> 4];
        }
        buckets |= bits << (8 * g);
    }
    return buckets;
}

void confirm(const FinderTables& tables, const unsigned char* text, std::size_t size, std::size_t position,
             unsigned buckets, Found& found) {
    // The bytes at the candidate, 0 past the end.
    std::uint32_t print = 0;
    if (size - position >= 4) {
        std::memcpy(&print, text + position, sizeof print);
    } else {
        for (std::size_t i = 0; i < size - position; ++i)
            print |= std::uint32_t{text[position + i]} << (8 * i);
    }
    while (buckets != 0) {
        const auto bucket = static_cast<std::size_t>(__builtin_ctz(buckets));
        buckets &= buckets - 1;
        for (std::uint32_t e = tables.bucket_begin[bucket]; e < tables.bucket_begin[bucket + 1]; ++e) {
            const FinderTables::Entry& entry = tables.entries[e];
            if (((print | entry.print_fold) & entry.print_mask) != entry.print || position < entry.window)
                continue;
            const std::size_t start = position - entry.window;
            if (!occurs(tables, entry, text, size, start)) continue;
            const auto last = static_cast<std::uint32_t>(start + entry.size - 1);
            for (std::uint32_t id = entry.ids_begin; id < entry.ids_end; ++id)
                found.emplace_back(last, tables.ids[id]);
        }
    }
}

void find_scalar(const FinderTables& tables, const unsigned char* text, std::size_t size, Found& found) {
    for (std::size_t position = 0; position < size; ++position) {
        if (const unsigned buckets = buckets_at(tables, text, size, position); buckets != 0)
            confirm(tables, text, size, position, buckets, found);
    }
}

#if CW_FINDER_X86

// The vector paths note each block of 64 positions that holds a candidate, with the buckets of each of
// its positions, without a branch (the next block's note goes over a note without candidates), and
// check the notes a batch at a time.
struct Candidates {
    static constexpr std::size_t CAPACITY = 32;
    struct Block {
        alignas(64) std::array<std::array<std::uint8_t, 64>, 2> buckets;  // per group, per position
        std::size_t base;
        std::uint64_t mask;  // the positions that are candidates
    };
    std::array<Block, CAPACITY> blocks;
};

template <int G>
void check(const FinderTables& tables, const unsigned char* text, std::size_t size,
           const Candidates& candidates, std::size_t& count, Found& found) {
    for (std::size_t i = 0; i < count; ++i) {
        const Candidates::Block& block = candidates.blocks[i];
        for (std::uint64_t mask = block.mask; mask != 0; mask &= mask - 1) {
            const auto offset = static_cast<std::size_t>(__builtin_ctzll(mask));
            unsigned buckets = block.buckets[0][offset];
            if constexpr (G == 2) buckets |= unsigned{block.buckets[1][offset]} << 8;
            confirm(tables, text, size, block.base + offset, buckets, found);
        }
    }
    count = 0;
}

std::uint64_t low_bits(std::size_t count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// -- AVX-512BW: 64 positions a step --

CW_AVX512 CW_INLINE __m512i lookup512(__m512i bytes, __m512i low, __m512i high, __m512i nibble) {
    return _mm512_and_si512(_mm512_shuffle_epi8(low, _mm512_and_si512(bytes, nibble)),
                            _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)));
}

template <int W, int G>
struct Tables512 {
    __m512i low[G][W];
    __m512i high[G][W];
};

template <int W, int G>
CW_AVX512 CW_INLINE void load_tables(const FinderTables& tables, Tables512<W, G>& out) {
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < W; ++j) {
            out.low[g][j] = _mm512_load_si512(tables.low[g][j]);
            out.high[g][j] = _mm512_load_si512(tables.high[g][j]);
        }
    }
}

// The buckets of group `g` at each of the 64 positions whose bytes are `v[0]`, and from one further on
// `v[1]`...
template <int W, int G, int g>
CW_AVX512 CW_INLINE __m512i buckets512(const Tables512<W, G>& t, __m512i nibble, const __m512i (&v)[4]) {
    __m512i buckets = _mm512_and_si512(lookup512(v[0], t.low[g][0], t.high[g][0], nibble),
                                       lookup512(v[1], t.low[g][1], t.high[g][1], nibble));
    buckets = _mm512_and_si512(buckets, lookup512(v[2], t.low[g][2], t.high[g][2], nibble));
    if constexpr (W == 4)
        buckets = _mm512_and_si512(buckets, lookup512(v[3], t.low[g][W - 1], t.high[g][W - 1], nibble));
    return buckets;
}

// Notes the block at `base` (its candidates limited to `keep`); the note counts only with a candidate.
template <int W, int G>
CW_AVX512 CW_INLINE void note512(const Tables512<W, G>& t, __m512i nibble, const __m512i (&v)[4],
                                 std::size_t base, std::uint64_t keep, Candidates& candidates,
                                 std::size_t& count) {
    Candidates::Block& block = candidates.blocks[count];
    const __m512i first = buckets512<W, G, 0>(t, nibble, v);
    _mm512_store_si512(block.buckets[0].data(), first);
    __m512i any = first;
    if constexpr (G == 2) {
        const __m512i second = buckets512<W, G, G - 1>(t, nibble, v);
        _mm512_store_si512(block.buckets[1].data(), second);
        any = _mm512_or_si512(any, second);
    }
    const std::uint64_t mask = _mm512_test_epi8_mask(any, any) & keep;
    block.base = base;
    block.mask = mask;
    count += mask != 0;
}

template <int W, int G>
CW_AVX512 void find_avx512(const FinderTables& tables, const unsigned char* text, std::size_t size,
                           Found& found) {
    Tables512<W, G> t;
    load_tables(tables, t);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    Candidates candidates;
    std::size_t count = 0;  // a local, not a member: the stores of the notes may not alias it
    std::size_t at = 0;
    // Whole steps: every byte of the W loads lies in the text.
    constexpr std::size_t STEP = 64 + W - 1;
    while (size >= STEP && at <= size - STEP) {
        for (; count < Candidates::CAPACITY && at <= size - STEP; at += 64) {
            const unsigned char* p = text + at;
            const __m512i v[4] = {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 1), _mm512_loadu_si512(p + 2),
                                  W == 4 ? _mm512_loadu_si512(p + W - 1) : _mm512_setzero_si512()};
            note512<W, G>(t, nibble, v, at, ~std::uint64_t{0}, candidates, count);
        }
        check<G>(tables, text, size, candidates, count, found);
    }
    // The rest under masks: bytes past the end load as 0.
    for (; at < size; at += 64) {
        const std::size_t left = size - at;
        const unsigned char* p = text + at;
        const __m512i v[4] = {
            _mm512_maskz_loadu_epi8(low_bits(left), p),
            left > 1 ? _mm512_maskz_loadu_epi8(low_bits(left - 1), p + 1) : _mm512_setzero_si512(),
            left > 2 ? _mm512_maskz_loadu_epi8(low_bits(left - 2), p + 2) : _mm512_setzero_si512(),
            W == 4 && left > 3 ? _mm512_maskz_loadu_epi8(low_bits(left - 3), p + W - 1)
                               : _mm512_setzero_si512()};
        note512<W, G>(t, nibble, v, at, low_bits(left), candidates, count);
    }
    check<G>(tables, text, size, candidates, count, found);
}

// -- AVX2: 32 positions a step, two steps a block --

CW_AVX2 CW_INLINE __m256i lookup256(__m256i bytes, __m256i low, __m256i high, __m256i nibble) {
    return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
}

template <int W, int G>
struct Tables256 {
    __m256i low[G][W];
    __m256i high[G][W];
};

template <int W, int G>
CW_AVX2 CW_INLINE void load_tables(const FinderTables& tables, Tables256<W, G>& out) {
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < W; ++j) {
            out.low[g][j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.low[g][j]));
            out.high[g][j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.high[g][j]));
        }
    }
}

// Stores the buckets of the 32 positions from `p` (W + 31 bytes from `p` are read) into `out`; their
// candidates, one bit each.
template <int W, int G>
CW_AVX2 CW_INLINE std::uint32_t note256(const Tables256<W, G>& t, __m256i nibble, const unsigned char* p,
                                        Candidates::Block& block, std::size_t half) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i v3 = W == 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + W - 1)) : v2;
    __m256i any = _mm256_and_si256(_mm256_and_si256(lookup256(v0, t.low[0][0], t.high[0][0], nibble),
                                                    lookup256(v1, t.low[0][1], t.high[0][1], nibble)),
                                   lookup256(v2, t.low[0][2], t.high[0][2], nibble));
    if constexpr (W == 4)
        any = _mm256_and_si256(any, lookup256(v3, t.low[0][W - 1], t.high[0][W - 1], nibble));
    _mm256_store_si256(reinterpret_cast<__m256i*>(block.buckets[0].data() + half), any);
    if constexpr (G == 2) {
        __m256i more =
            _mm256_and_si256(_mm256_and_si256(lookup256(v0, t.low[G - 1][0], t.high[G - 1][0], nibble),
                                              lookup256(v1, t.low[G - 1][1], t.high[G - 1][1], nibble)),
                             lookup256(v2, t.low[G - 1][2], t.high[G - 1][2], nibble));
        if constexpr (W == 4)
            more = _mm256_and_si256(more, lookup256(v3, t.low[G - 1][W - 1], t.high[G - 1][W - 1], nibble));
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.buckets[G - 1].data() + half), more);
        any = _mm256_or_si256(any, more);
    }
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256())));
}

// Notes the block of 64 positions from `p`, which has `W + 63` bytes to read.
template <int W, int G>
CW_AVX2 CW_INLINE void note_block256(const Tables256<W, G>& t, __m256i nibble, const unsigned char* p,
                                     std::size_t base, std::uint64_t keep, Candidates& candidates,
                                     std::size_t& count) {
    Candidates::Block& block = candidates.blocks[count];
    const std::uint64_t mask = (note256<W, G>(t, nibble, p, block, 0) |
                                std::uint64_t{note256<W, G>(t, nibble, p + 32, block, 32)} << 32) &
                               keep;
    block.base = base;
    block.mask = mask;
    count += mask != 0;
}

template <int W, int G>
CW_AVX2 void find_avx2(const FinderTables& tables, const unsigned char* text, std::size_t size,
                       Found& found) {
    Tables256<W, G> t;
    load_tables(tables, t);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    Candidates candidates;
    std::size_t count = 0;
    std::size_t at = 0;
    constexpr std::size_t STEP = 64 + W - 1;
    while (size >= STEP && at <= size - STEP) {
        for (; count < Candidates::CAPACITY && at <= size - STEP; at += 64)
            note_block256<W, G>(t, nibble, text + at, at, ~std::uint64_t{0}, candidates, count);
        check<G>(tables, text, size, candidates, count, found);
    }
    // The rest from a copy, 0 past the end.
    if (at < size) {
        alignas(32) unsigned char rest[2 * 64 + 32] = {};
        const std::size_t left = size - at;
        std::memcpy(rest, text + at, left);
        for (std::size_t from = 0; from < left; from += 64)
            note_block256<W, G>(t, nibble, rest + from, at + from, low_bits(left - from), candidates, count);
        check<G>(tables, text, size, candidates, count, found);
    }
}

using Kernel = void (*)(const FinderTables&, const unsigned char*, std::size_t, Found&);

Kernel avx512_kernel(int width, int groups) {
    if (width == 3) return groups == 1 ? find_avx512<3, 1> : find_avx512<3, 2>;
    return groups == 1 ? find_avx512<4, 1> : find_avx512<4, 2>;
}

Kernel avx2_kernel(int width, int groups) {
    if (width == 3) return groups == 1 ? find_avx2<3, 1> : find_avx2<3, 2>;
    return groups == 1 ? find_avx2<4, 1> : find_avx2<4, 2>;
}

#endif  // CW_FINDER_X86

}  // namespace
}  // namespace literal_finding

namespace lf = literal_finding;

LiteralFinder::LiteralFinder() = default;
LiteralFinder::LiteralFinder(LiteralFinder&&) noexcept = default;
LiteralFinder& LiteralFinder::operator=(LiteralFinder&&) noexcept = default;
LiteralFinder::~LiteralFinder() = default;

LiteralFinder::Path LiteralFinder::best_path() noexcept {
    // Asked at every read: the CPU is looked at once.
    static const Path best = runs(Path::Avx512) ? Path::Avx512 : runs(Path::Avx2) ? Path::Avx2 : Path::Scalar;
    return best;
}

bool LiteralFinder::runs(Path path) noexcept {
    switch (path) {
        case Path::Scalar:
            return true;
#if CW_FINDER_X86
        case Path::Avx2:
            return __builtin_cpu_supports("avx2");
        case Path::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
        default:
            return false;
    }
}

bool LiteralFinder::worth_taking(Path path) const noexcept {
    if (path == Path::Scalar) return false;
    return distinct() >= lf::MANY_LITERALS || tables_->candidates >= lf::FREQUENT_CANDIDATES;
}

std::optional<LiteralFinder> LiteralFinder::build(const std::vector<RequiredLiteral>& literals) {
    return build(literals, std::nullopt);
}

std::optional<LiteralFinder> LiteralFinder::build(const std::vector<RequiredLiteral>& literals, Shape shape) {
    if ((shape.width != 3 && shape.width != 4) || (shape.buckets != 8 && shape.buckets != 16))
        return std::nullopt;
    return build(literals, std::optional<Shape>(shape));
}

std::optional<LiteralFinder> LiteralFinder::build(const std::vector<RequiredLiteral>& given,
                                                  std::optional<Shape> shape) {
    // Each distinct literal once, with the indices it was given at.
    std::vector<lf::Literal> literals;
    std::vector<std::vector<std::uint32_t>> indices;
    for (std::size_t i = 0; i < given.size(); ++i) {
        lf::Literal literal{given[i].text, given[i].caseless};
        if (literal.text.empty() || literal.text.size() > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        if (literal.caseless) platform::lower_ascii_in_place(literal.text);
        const auto same = std::find_if(literals.begin(), literals.end(), [&](const lf::Literal& other) {
            return other.text == literal.text && other.caseless == literal.caseless;
        });
        const auto index = static_cast<std::size_t>(same - literals.begin());
        if (same == literals.end()) {
            literals.push_back(std::move(literal));
            indices.emplace_back();
        }
        indices[index].push_back(static_cast<std::uint32_t>(i));
    }
    if (literals.empty() || literals.size() > MAX_LITERALS) return std::nullopt;

    const Path path = best_path();
    lf::Plan plan;
    for (const Shape& tried : SHAPES) {
        if (shape && (tried.width != shape->width || tried.buckets != shape->buckets)) continue;
        // Up to 8 literals have a bucket each already.
        if (!shape && tried.buckets == 16 && literals.size() <= 8) continue;
        lf::Plan candidate = lf::plan_of(literals, tried.width, tried.buckets, path);
        if (plan.window.empty() || candidate.cost < plan.cost) plan = std::move(candidate);
    }

    auto tables = std::make_unique<FinderTables>();
    tables->width = static_cast<int>(plan.width);
    tables->groups = static_cast<int>(plan.buckets / 8);
    tables->candidates = plan.candidates;
    for (std::size_t bucket = 0; bucket < plan.buckets; ++bucket) {
        tables->bucket_begin[bucket] = static_cast<std::uint32_t>(tables->entries.size());
        lf::BucketBytes bytes;
        for (std::size_t i = 0; i < literals.size(); ++i) {
            if (plan.bucket[i] != bucket) continue;
            const lf::Literal& literal = literals[i];
            bytes.add(literal, plan.window[i], plan.width);
            FinderTables::Entry entry;
            entry.window = static_cast<std::uint32_t>(plan.window[i]);
            entry.size = static_cast<std::uint32_t>(literal.text.size());
            entry.bytes = static_cast<std::uint32_t>(tables->text.size());
            entry.ids_begin = static_cast<std::uint32_t>(tables->ids.size());
            tables->ids.insert(tables->ids.end(), indices[i].begin(), indices[i].end());
            entry.ids_end = static_cast<std::uint32_t>(tables->ids.size());
            for (std::size_t k = 0; k < literal.text.size(); ++k) {
                const auto byte = static_cast<unsigned char>(literal.text[k]);
                const unsigned char fold = literal.caseless && byte >= 'a' && byte <= 'z' ? 0x20 : 0;
                tables->text += static_cast<char>(byte);
                tables->fold += static_cast<char>(fold);
                if (k >= plan.window[i] && k < plan.window[i] + plan.width) {
                    const std::size_t at = 8 * (k - plan.window[i]);
                    entry.print |= std::uint32_t{byte} << at;
                    entry.print_mask |= std::uint32_t{0xFF} << at;
                    entry.print_fold |= std::uint32_t{fold} << at;
                }
                if (k < 8) {
                    entry.head |= std::uint64_t{byte} << (8 * k);
                    entry.head_mask |= std::uint64_t{0xFF} << (8 * k);
                    entry.head_fold |= std::uint64_t{fold} << (8 * k);
                }
            }
            tables->entries.push_back(entry);
        }
        const std::size_t group = bucket / 8;
        const auto bit = static_cast<std::uint8_t>(1u << (bucket % 8));
        for (std::size_t j = 0; j < plan.width; ++j) {
            const bool any = j >= bytes.open;
            for (unsigned entry = 0; entry < 64 && !bytes.empty; ++entry) {
                const unsigned nibble = entry % 16;
                if (any || (bytes.low[j] >> nibble & 1) != 0) tables->low[group][j][entry] |= bit;
                if (any || (bytes.high[j] >> nibble & 1) != 0) tables->high[group][j][entry] |= bit;
            }
        }
    }
    tables->bucket_begin[plan.buckets] = static_cast<std::uint32_t>(tables->entries.size());

    LiteralFinder finder;
    finder.tables_ = std::move(tables);
    return finder;
}

void LiteralFinder::find(std::string_view text, Found& found, Path path) const {
    assert(text.size() <= std::numeric_limits<std::uint32_t>::max());
    assert(runs(path));
    if (text.empty()) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const FinderTables& tables = *tables_;
    switch (path) {
#if CW_FINDER_X86
        case Path::Avx512:
            lf::avx512_kernel(tables.width, tables.groups)(tables, bytes, text.size(), found);
            return;
        case Path::Avx2:
            lf::avx2_kernel(tables.width, tables.groups)(tables, bytes, text.size(), found);
            return;
#endif
        default:
            lf::find_scalar(tables, bytes, text.size(), found);
            return;
    }
}

std::size_t LiteralFinder::distinct() const noexcept {
    return tables_->entries.size();
}

LiteralFinder::Shape LiteralFinder::shape() const noexcept {
    return Shape{static_cast<std::size_t>(tables_->width), static_cast<std::size_t>(tables_->groups) * 8};
}

}  // namespace cw::sifters

#if CW_FINDER_X86
#undef CW_FINDER_X86
#undef CW_AVX2
#undef CW_AVX512
#undef CW_INLINE
#endif
