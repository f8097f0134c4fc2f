/*
 * Tests typed identifiers. Each kind prints as its own three-letter prefix, an underscore and 32
 * lowercase hex digits. parse accepts simple, hyphenated, braced and urn forms of the body, and on
 * failure its message repeats the input and names the first problem found. Derived rule ids are
 * checked for determinism and case sensitivity, and generated ids for version 7 layout and
 * ordering across threads, both singly and in blocks. Severity and stream names are checked for
 * strict and lenient lookup.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/severity.h"
#include "core/stream.h"

namespace cw::core {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef0123456789abcdef";

// Turns a JobId parse into comparable text: ok on success, otherwise the displayed error, which
// begins by quoting the whole input.
std::string parse_error(std::string_view text) {
    auto parsed = JobId::parse(text);
    if (parsed) return "ok";
    return parsed.error().display();
}

TEST(TypedIdParse, FailuresCarryInputAndExactMessage) {
    struct Case {
        std::string input;
        std::string message;
    };
    const std::string d(kDigits);
    // The input splits at the first underscore, and the prefix must equal job exactly, case
    // included, before the body is checked. Braces are accepted only around the hyphenated form,
    // so a braced 32-digit body gets just the generic failure. Group numbers in length errors
    // count from 0.
    const Case cases[] = {
        {"", "missing '_' separator"},
        {"job", "missing '_' separator"},
        {"_" + d, "expected prefix 'job' got ''"},
        {"JOB_" + d, "expected prefix 'job' got 'JOB'"},
        {"evt_" + d, "expected prefix 'job' got 'evt'"},
        {"evt_garbage", "expected prefix 'job' got 'evt'"},
        {"job_", "invalid length: expected length 32 for simple format, found 0"},
        {"job_abc", "invalid length: expected length 32 for simple format, found 3"},
        {"job_" + d + "0", "invalid length: expected length 32 for simple format, found 33"},
        // A second underscore belongs to the body and is not a hex digit.
        {"job_0123456789abcdef_123456789abcdef", "invalid character: found `_` at 17"},
        {"job_g123456789abcdef0123456789abcdef", "invalid character: found `g` at 1"},
        {"job_ 123456789abcdef0123456789abcdef", "invalid character: found ` ` at 1"},
        {"job_0123456789abcdef0123456789abcdé", "invalid character: found `é` at 31"},
        {"job_01234567-89ab-cdef-0123", "invalid group count: expected 5, found 4"},
        {"job_01234567-89ab-cdef-0123-456789abcdef-0", "invalid group count: expected 5, found 6"},
        {"job_0123456-789ab-cdef-0123-456789abcdef", "invalid group length in group 0: expected 8, found 7"},
        {"job_01234567-89ab-cdef-01234-56789abcdef", "invalid group length in group 3: expected 4, found 5"},
        {"job_01234567-89ab-cdef-0123-456789abcde", "invalid group length in group 4: expected 12, found 11"},
        {"job_{01234567-89ab-cdef-0123-456789abcdeg}", "invalid character: found `g` at 37"},
        {"job_{01234567-89ab-cdef-0123-456789abcdef", "invalid character: found `{` at 1"},
        {"job_urn:uuid:01234567-89ab-cdef-0123-456789abcdeX", "invalid character: found `X` at 45"},
        {"job_{" + d + "}", "failed to parse a UUID"},
    };
    // Character positions count from 1 within the body. A leading g is at 1, and the underscore
    // after 16 digits is at 17. In the braced form the brace is at 1, so the last of the 36
    // hyphenated characters is at 37. urn:uuid: takes 9 characters, which puts X at 45. é takes
    // two bytes in UTF-8, so that body keeps its 32-byte length and fails on the character at 31.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_error(c.input), "could not parse identifier '" + c.input + "': " + c.message);
    }
}

// Hex case is ignored on input, including mixed case inside braces, and each form writes back as
// the lowercase simple form.
TEST(TypedIdParse, AcceptsTheFourFormsAndWritesCanonicalLowercase) {
    const std::string canonical = "job_0123456789abcdef0123456789abcdef";
    const std::string forms[] = {
        "job_0123456789abcdef0123456789abcdef",
        "job_0123456789ABCDEF0123456789ABCDEF",
        "job_01234567-89ab-cdef-0123-456789abcdef",
        "job_{01234567-89AB-cdef-0123-456789abcdef}",
        "job_urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        auto parsed = JobId::parse(form);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        EXPECT_EQ(parsed->to_string(), canonical);
    }
}

// The kinds share one byte layout and differ only in prefix. debug_string wraps the text in the
// kind's qualified name, and fmt formatting gives the same text as to_string.
TEST(TypedId, TextFormsAndPrefixesOfEveryKind) {
    const UuidBytes bytes = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb};
    EXPECT_EQ(JobId(bytes).to_string(), "job_deadbeef000102030405060708090a0b");
    EXPECT_EQ(BucketId(bytes).to_string(), "bkt_deadbeef000102030405060708090a0b");
    EXPECT_EQ(ProbeId(bytes).to_string(), "prb_deadbeef000102030405060708090a0b");
    EXPECT_EQ(EventId(bytes).to_string(), "evt_deadbeef000102030405060708090a0b");
    EXPECT_EQ(FrameId(bytes).to_string(), "frm_deadbeef000102030405060708090a0b");
    EXPECT_EQ(RuleId(bytes).to_string(), "rul_deadbeef000102030405060708090a0b");
    EXPECT_EQ(BucketId(bytes).debug_string(),
              "cinderwick_core::ids::BucketIdKind(bkt_deadbeef000102030405060708090a0b)");
    EXPECT_EQ(JobId(bytes).debug_string(),
              "cinderwick_core::ids::JobIdKind(job_deadbeef000102030405060708090a0b)");
    EXPECT_EQ(ProbeId(bytes).debug_string(),
              "cinderwick_core::ids::ProbeIdKind(prb_deadbeef000102030405060708090a0b)");
    EXPECT_EQ(fmt::format("{}", FrameId(bytes)), "frm_deadbeef000102030405060708090a0b");
    // Round trip through each kind's own parser.
    EXPECT_EQ(RuleId::parse(RuleId(bytes).to_string()).value(), RuleId(bytes));
    EXPECT_EQ(FrameId::parse(FrameId(bytes).to_string()).value(), FrameId(bytes));
}

// Derivation depends only on the name's exact bytes, so equal names give equal ids and a change of
// letter case gives a different one. The version nibble is set to 5, and the top two bits of byte
// 8 are set to 10, the standard UUID variant.
TEST(RuleIdDerivation, KnownAnswersAndCaseSensitivity) {
    EXPECT_EQ(RuleId::derive("generic.permission-denied").to_string(),
              "rul_9f898bd2d2ee5af1b203483b8ffb8a26");
    EXPECT_EQ(RuleId::derive("a").to_string(), "rul_abe2ac52a92b5d1897596d0ddb650bfe");
    EXPECT_EQ(RuleId::derive("cargo.error"), RuleId::derive("cargo.error"));
    EXPECT_NE(RuleId::derive("cargo.error"), RuleId::derive("Cargo.error"));
    const auto bytes = RuleId::derive("a").bytes();
    EXPECT_EQ(bytes[6] >> 4, 5);       // version
    EXPECT_EQ(bytes[8] & 0xc0, 0x80);  // variant
}

// Four threads make 20000 ids each. Each thread's ids must rise strictly and all 80000 must be
// distinct, so generation has to keep ids unique across threads as well as ordered within each
// one.
TEST(NewIds, Version7AndStrictlyIncreasingAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    std::vector<std::vector<EventId>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            made[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(EventId::generate());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<EventId> all;
    for (const auto& list : made) {
        for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The layout is checked on the smallest id: the top nibble of byte 6 holds version 7, and byte
    // 8 carries the variant bits 10.
    const auto bytes = all.begin()->bytes();
    EXPECT_EQ(bytes[6] >> 4, 7);
    EXPECT_EQ(bytes[8] & 0xc0, 0x80);
    // Blocks taken from the same generator on the same threads: still unique, ascending per thread, v7,
    // and above everything made before each block, however the block's run was taken.
    std::vector<std::vector<UuidBytes>> blocked(kThreads);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // In iteration i a thread takes i % 70 ids from a fresh block, reserving that run up
            // front when i is a multiple of 3. It alternates next with next_parts, then takes one
            // id outside any block. For i = 0 no block ids are taken, so only new_uuid_v7 runs.
            for (int i = 0; i < kPerThread; ++i) {
                // Some take the run for all their ids at once, some take ids as parts.
                UuidV7Block block;
                if (i % 3 == 0) block.reserve(static_cast<std::uint64_t>(i % 70));
                for (int k = 0; k < i % 70; ++k)
                    blocked[t].push_back(k % 2 == 0 ? block.next() : uuid_v7_of(block.next_parts()));
                blocked[t].push_back(new_uuid_v7());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<UuidBytes> every;
    for (const auto& id : all) every.insert(id.bytes());
    // total adds up every id made, and it equals the set's size only if no id repeats across
    // phases or threads.
    std::size_t total = every.size();
    for (const auto& list : blocked) {
        for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
        // Each thread's first id in this phase must exceed the largest id from the first phase.
        ASSERT_GT(list.front(), all.rbegin()->bytes());
        for (const auto& id : list) {
            ASSERT_EQ(id[6] >> 4, 7);
            ASSERT_EQ(id[8] & 0xc0, 0x80);
        }
        every.insert(list.begin(), list.end());
        total += list.size();
    }
    EXPECT_EQ(every.size(), total);
    // Successive calls on one thread, whatever the kind, keep increasing.
    const JobId a = JobId::generate();
    const JobId b = JobId::generate();
    EXPECT_LT(a, b);
}

// Every rank below SEVERITY_COUNT casts to a severity whose name reads back to it. Lookup is case
// sensitive, so High fails with this message, which is worded differently from the one
// event_from_json gives for Low.
TEST(SeverityNames, ExactLookupAndBadSeverityText) {
    for (std::size_t rank = 0; rank < SEVERITY_COUNT; ++rank) {
        const auto severity = static_cast<Severity>(rank);
        EXPECT_EQ(severity_from_str(severity_name(severity)).value(), severity);
    }
    EXPECT_LT(Severity::Low, Severity::Medium);
    auto bad = severity_from_str("High");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(),
              "unknown severity 'High' (expected one of trace/debug/info/low/medium/high/critical)");
}

// Only the exact lowercase names map to their streams. Any other text, including uppercase and
// empty text, reads as Other, and writing Other back gives other, so STDOUT does not round-trip.
TEST(StreamNames, LenientReading) {
    const std::pair<std::string_view, Stream> cases[] = {
        {"stdout", Stream::Stdout}, {"stderr", Stream::Stderr}, {"meta", Stream::Meta},
        {"file", Stream::File},     {"other", Stream::Other},   {"STDOUT", Stream::Other},
        {"pty", Stream::Other},     {"", Stream::Other},
    };
    for (const auto& [name, stream] : cases) EXPECT_EQ(stream_from_name(name), stream) << name;
    EXPECT_EQ(stream_name(stream_from_name("STDOUT")), "other");
}

}  // namespace
}  // namespace cw::core
