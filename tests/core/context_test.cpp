#include "core/context.h"

#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cw::core {

// A frame as a failed comparison shows it.
void PrintTo(const ContextFrame& frame, std::ostream* out) {
    *out << "{line " << (frame.line ? std::to_string(*frame.line) : "-") << ", offset "
         << (frame.byte_offset ? std::to_string(*frame.byte_offset) : "-") << ", id "
         << fmt::format("{}", frame.frame_id) << ", clipped " << frame.clipped_bytes << ", stream "
         << static_cast<int>(frame.stream) << ", at " << frame.captured_at.unix_seconds() << ", \""
         << frame.text << "\"}";
}

namespace {

class RingTest : public ::testing::Test {
  protected:
    FrameId push(std::string text, std::uint64_t line = 0) {
        ContextFrame frame;
        frame.text = std::move(text);
        frame.line = line;
        frame.frame_id = FrameId::generate();
        frame.probe_id = probe;
        auto id = rings.push(probe, std::move(frame));
        EXPECT_TRUE(id.has_value());
        return id.value_or(FrameId{});
    }
    std::vector<FrameId> push_lines(int count, std::size_t length) {
        std::vector<FrameId> ids;
        for (int i = 0; i < count; ++i) ids.push_back(push(std::string(length, 'x'), i + 1));
        return ids;
    }
    WindowRequest around(FrameId anchor, std::uint32_t before, std::uint32_t after,
                         std::optional<std::uint64_t> max_bytes = std::nullopt) {
        return WindowRequest{probe, anchor, before, after, max_bytes};
    }

    ContextRings rings;
    ProbeId probe = ProbeId::generate();
};

TEST_F(RingTest, FrameAndByteLimits) {
    ASSERT_TRUE(rings.create(probe, CONTEXT_RING_MAX_FRAMES, CONTEXT_RING_MAX_BYTES));
    push_lines(5000, 3);
    auto ring = rings.with_ring(probe).value();
    EXPECT_EQ(ring->frame_count(), 4096u);
    EXPECT_EQ(ring->evicted_frames(), 904u);

    const ProbeId wide = ProbeId::generate();
    ASSERT_TRUE(rings.create(wide, CONTEXT_RING_MAX_FRAMES, CONTEXT_RING_MAX_BYTES));
    for (int i = 0; i < 2000; ++i) {
        ContextFrame frame;
        frame.text = std::string(1000, 'y');
        frame.frame_id = FrameId::generate();
        ASSERT_TRUE(rings.push(wide, std::move(frame)));
    }
    auto wide_ring = rings.with_ring(wide).value();
    EXPECT_EQ(wide_ring->frame_count(), 1048u);
    EXPECT_EQ(wide_ring->bytes_held(), 1'048'000u);

    ContextFrame huge;
    huge.text = std::string(2'000'000, 'z');
    huge.frame_id = FrameId::generate();
    const std::uint64_t evicted_before = wide_ring->evicted_frames();
    ASSERT_TRUE(rings.push(wide, std::move(huge)));
    EXPECT_EQ(wide_ring->frame_count(), 0u);
    EXPECT_EQ(wide_ring->bytes_held(), 0u);
    EXPECT_EQ(wide_ring->evicted_frames(), evicted_before + 1048 + 1);
}

// The ring against a plain model, through many wraps of its slots with lines of changing lengths (slots
// keep their storage, so a short line after a long one must not show the long one's bytes).
TEST_F(RingTest, WrapsLikeAQueueWithBothLimits) {
    ASSERT_TRUE(rings.create(probe, 7, 120));
    auto ring = rings.with_ring(probe).value();
    std::deque<std::string> model;
    std::uint64_t model_bytes = 0;
    std::uint64_t model_evicted = 0;
    std::vector<FrameId> ids;
    for (int i = 0; i < 400; ++i) {
        const std::size_t length = static_cast<std::size_t>((i * 37) % 50);
        std::string text(length, static_cast<char>('a' + i % 26));
        ids.push_back(push(text, i + 1));
        model.push_back(text);
        model_bytes += length;
        while (!model.empty() && (model.size() > 7 || model_bytes > 120)) {
            model_bytes -= model.front().size();
            model.pop_front();
            ++model_evicted;
        }
        ASSERT_EQ(ring->frame_count(), model.size());
        ASSERT_EQ(ring->bytes_held(), model_bytes);
        ASSERT_EQ(ring->evicted_frames(), model_evicted);
        const auto tail = ring->tail(100, 10'000);
        ASSERT_EQ(tail.lines, std::vector<std::string>(model.begin(), model.end())) << i;
    }
    // A window around the newest frame reaches back exactly over what is held.
    const auto window = ring->window(around(ids.back(), 100, 0));
    ASSERT_EQ(window.frames.size(), model.size());
    for (std::size_t k = 0; k < model.size(); ++k) EXPECT_EQ(window.frames[k].text, model[k]);
    EXPECT_TRUE(window.before_short);
}

TEST_F(RingTest, Tail) {
    ASSERT_TRUE(rings.create(probe, 100, 10'000));
    push("first");
    push("second");
    push(std::string(50, 'n'));
    EXPECT_TRUE(rings.tail(probe, 0, 100)->lines.empty());
    auto tail = rings.tail(probe, 5, 10).value();
    EXPECT_EQ(tail.lines, std::vector<std::string>{std::string(50, 'n')});
    EXPECT_TRUE(tail.bytes_truncated);
    tail = rings.tail(probe, 2, 100).value();
    EXPECT_EQ(tail.lines, (std::vector<std::string>{"second", std::string(50, 'n')}));
    EXPECT_FALSE(tail.bytes_truncated);
    tail = rings.tail(probe, 5, 56).value();  // "second" fits exactly, "first" does not
    EXPECT_EQ(tail.lines, (std::vector<std::string>{"second", std::string(50, 'n')}));
    EXPECT_TRUE(tail.bytes_truncated);
}

TEST_F(RingTest, WindowShapes) {
    ASSERT_TRUE(rings.create(probe, 100, 10'000));
    const auto ids = push_lines(5, 10);
    struct Case {
        const char* name;
        std::size_t anchor;
        std::uint32_t before, after;
        std::optional<std::uint64_t> max_bytes;
        std::size_t first, last;  // frames returned, by position
        bool before_short, after_short, bytes_truncated;
    };
    const Case cases[] = {
        {"centre", 2, 2, 2, std::nullopt, 0, 4, false, false, false},
        {"oldest", 0, 5, 1, std::nullopt, 0, 1, true, false, false},
        {"newest", 4, 1, 5, std::nullopt, 3, 4, false, true, false},
        {"zero budget", 2, 2, 2, 0, 2, 2, false, false, true},
        {"balanced budget", 2, 2, 2, 30, 1, 3, false, false, true},
        {"forward first", 2, 2, 2, 20, 2, 3, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = rings.window(around(ids[c.anchor], c.before, c.after, c.max_bytes)).value();
        ASSERT_FALSE(window.anchor_missing);
        ASSERT_EQ(window.frames.size(), c.last - c.first + 1);
        EXPECT_EQ(window.frames.front().frame_id, ids[c.first]);
        EXPECT_EQ(window.frames.back().frame_id, ids[c.last]);
        EXPECT_EQ(window.before_short, c.before_short);
        EXPECT_EQ(window.after_short, c.after_short);
        EXPECT_EQ(window.bytes_truncated, c.bytes_truncated);
        EXPECT_FALSE(window.frame_cap_reached);
    }
}

TEST_F(RingTest, WindowBudgetCapsAndFrameCap) {
    ASSERT_TRUE(rings.create(probe, 4096, CONTEXT_RING_MAX_BYTES));
    const auto ids = push_lines(400, 100);
    // 70,000 is clamped to 65,536: 655 frames of 100 bytes would fit, the 256-frame cap binds first.
    auto window = rings.window(around(ids[200], 1024, 1024, 70'000)).value();
    EXPECT_EQ(window.frames.size(), 256u);
    EXPECT_TRUE(window.frame_cap_reached);
    EXPECT_FALSE(window.bytes_truncated);

    const ProbeId big = ProbeId::generate();
    ASSERT_TRUE(rings.create(big, 4096, CONTEXT_RING_MAX_BYTES));
    std::vector<FrameId> big_ids;
    for (int i = 0; i < 100; ++i) {
        ContextFrame frame;
        frame.text = std::string(10'000, 'b');
        frame.frame_id = FrameId::generate();
        big_ids.push_back(rings.push(big, std::move(frame)).value());
    }
    for (const std::optional<std::uint64_t> max_bytes :
         {std::optional<std::uint64_t>(70'000), std::optional<std::uint64_t>()}) {
        auto w = rings.window(WindowRequest{big, big_ids[50], 50, 50, max_bytes}).value();
        EXPECT_EQ(w.frames.size(), 6u);  // 65,536 / 10,000
        EXPECT_TRUE(w.bytes_truncated);
    }
}

TEST_F(RingTest, MissingAnchorAndMissingRing) {
    ASSERT_TRUE(rings.create(probe, 2, 10'000));
    const auto ids = push_lines(3, 5);
    auto window = rings.window(around(ids[0], 2, 2)).value();
    EXPECT_TRUE(window.anchor_missing);
    EXPECT_TRUE(window.frames.empty());
    EXPECT_EQ(window.evicted_frames, 1u);
    EXPECT_FALSE(window.before_short || window.after_short || window.bytes_truncated ||
                 window.frame_cap_reached);

    const ProbeId nobody = ProbeId::generate();
    const std::string text = fmt::format("no context ring for probe '{}'", nobody.to_string());
    EXPECT_EQ(rings.window(WindowRequest{nobody, ids[1], 1, 1, std::nullopt}).error().display(), text);
    EXPECT_EQ(rings.tail(nobody, 5, 100).error().display(), text);
    EXPECT_EQ(rings.push(nobody, ContextFrame{}).error().display(), text);
    EXPECT_EQ(rings.frame_count(nobody), 0u);

    auto again = rings.create(probe, 10, 10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              fmt::format("context ring for probe '{}' already exists", probe.to_string()));
    EXPECT_EQ(rings.frame_count(probe), 2u);
}

// A read's lines written under one hold of the lock with ids kept as their parts are the same as pushing
// the frames one by one, wrapping the slot and text circles (one line too long for the ring empties it).
TEST(Ring, AWriterPushEqualsSinglePushesAndShrinkingKeepsTheFrames) {
    const ProbeId probe = ProbeId::generate();
    ContextRing one_by_one(probe, 7, 100);
    ContextRing written(probe, 7, 100);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back(std::string(i == 25 ? 120 : static_cast<std::size_t>(i * 7 % 23), 'a' + i % 26));
    std::vector<ContextFrame> frames;
    std::vector<LineRecord> lines;
    UuidV7Block ids;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const UuidV7Block::Parts id = ids.next_parts();
        lines.push_back(LineRecord{texts[i], i + 1, 0, id, 0});
        ContextFrame frame;
        frame.line = i + 1;
        frame.text = texts[i];
        frame.captured_at = Timestamp::from_unix(1);
        frame.frame_id = FrameId(uuid_v7_of(id));
        frames.push_back(frame);
        one_by_one.push(frame);
    }
    {
        std::optional<ContextRing::Writer> writer(std::in_place, written);
        const ReadRecord read{Timestamp::from_unix(1), Stream::Stdout, false};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            writer->push(read, lines[i]);
            if (i % 11 == 10) {  // a batch ends: its writer lets go, the next batch's takes the lock again
                writer.reset();
                writer.emplace(written);
            }
        }
    }
    const WindowRequest request{probe, frames.back().frame_id, 3, 0, std::nullopt};
    EXPECT_EQ(written.tail(100, 1000), one_by_one.tail(100, 1000));
    EXPECT_EQ(written.evicted_frames(), one_by_one.evicted_frames());
    EXPECT_EQ(written.window(request).frames, one_by_one.window(request).frames);
    ASSERT_EQ(one_by_one.window(request).frames.size(), 4u);

    // An ended probe's ring gives back the room beyond what it holds, and holds the same.
    ContextRing big(probe, 4096, 1 << 20);
    for (std::size_t i = 0; i < 3; ++i) big.push(frames[i]);
    const auto before = big.tail(100, 1000);
    const std::size_t reserved = big.reserved_bytes();
    big.shrink_to_fit();
    EXPECT_LT(big.reserved_bytes(), reserved);
    EXPECT_EQ(big.tail(100, 1000), before);
    for (std::size_t i = 3; i < 5; ++i) big.push(frames[i]);  // and takes frames again afterwards
    EXPECT_EQ(big.frame_count(), 5u);
    ContextRing never(probe, 4096, 1 << 20);
    never.shrink_to_fit();
    EXPECT_EQ(never.reserved_bytes(), 0u);
}

// Lines pushed as runs (texts copied in one piece, line ends between them; numbers, ids and offsets taken
// from their place) leave the ring as pushing them one by one does, under either limit, with lines pushed
// alone among them, runs closed and the lock let go at any point, lines longer than the ring holds, frames
// pushed whole between reads, reads of either stream with and without offsets, and the circles growing and
// wrapping: the same frames, and the same window around any frame pushed, held or evicted.
TEST(Ring, ALineRunHoldsWhatPushingEachLineHolds) {
    struct Limits {
        std::uint64_t frames;
        std::uint64_t bytes;
    };
    for (const Limits limits : {Limits{4096, 1 << 20}, Limits{7, 64}, Limits{64, 1000}, Limits{1000, 3000},
                                Limits{3, 5}, Limits{0, 100}, Limits{5, 0}}) {
        SCOPED_TRACE(std::to_string(limits.frames) + "/" + std::to_string(limits.bytes));
        const ProbeId probe = ProbeId::generate();
        ContextRing one_by_one(probe, limits.frames, limits.bytes);
        ContextRing in_runs(probe, limits.frames, limits.bytes);
        UuidV7Block ids;
        std::uint32_t state = 11;
        const auto next = [&](std::uint32_t below) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % below;
        };
        std::uint64_t line_no = 0;
        std::uint64_t read_offset = 0;
        std::vector<FrameId> frame_ids;
        for (int round = 0; round < 60; ++round) {
            if (next(5) == 0) {  // a frame pushed whole, its id not made of parts, without a line number
                ContextFrame whole;
                whole.text = std::string(next(30), 'w');
                whole.captured_at = Timestamp::from_unix(3);
                whole.frame_id = FrameId::generate();
                whole.clipped_bytes = 9;
                one_by_one.push(whole);
                in_runs.push(whole);
                frame_ids.push_back(whole.frame_id);
            }
            const ReadRecord read{Timestamp::from_unix(7 + round),
                                  round % 2 == 0 ? Stream::Stderr : Stream::Stdout, round % 3 != 0};
            // One read: texts with their line ends, as a probe reads them.
            std::string bytes;
            std::vector<std::pair<std::size_t, std::size_t>> texts;  // start, size
            const int lines = 1 + static_cast<int>(next(40));
            for (int i = 0; i < lines; ++i) {
                const std::size_t size = next(8) == 0 ? next(2000) : next(60);
                texts.emplace_back(bytes.size(), size);
                for (std::size_t b = 0; b < size; ++b) bytes += static_cast<char>('a' + next(26));
                bytes += next(3) == 0 ? "\r\n" : "\n";
            }
            // The read's ids one after another, as a probe takes them.
            const UuidV7Block::Parts first_id = ids.take(texts.size());
            const auto line_of = [&](std::size_t i) {
                const auto [start, size] = texts[i];
                return LineRecord{std::string_view(bytes).substr(start, size), line_no + i + 1,
                                  read_offset + start, UuidV7Block::Parts{first_id.tick + i, first_id.random},
                                  static_cast<std::uint32_t>(size % 5)};
            };
            std::optional<ContextRing::Writer> writer(std::in_place, in_runs);
            std::optional<ContextRing::LineRun> run;
            const auto start_run = [&](std::size_t i) {
                const LineRecord line = line_of(i);
                run.emplace(*writer, read, line.line, line.id, line.text.data(), line.byte_offset);
            };
            start_run(0);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const LineRecord line = line_of(i);
                ContextFrame frame;
                frame.line = line.line;
                if (read.has_byte_offset) frame.byte_offset = line.byte_offset;
                frame.text = std::string(line.text);
                frame.captured_at = read.captured_at;
                frame.frame_id = FrameId(uuid_v7_of(line.id));
                frame.stream = read.stream;
                // Lines pushed alone keep their own clipped count; a run's lines are never clipped.
                const bool alone = !run->takes(line.text.size()) || next(9) == 0;
                frame.clipped_bytes = alone ? line.clipped_bytes : 0;
                one_by_one.push(frame);
                frame_ids.push_back(frame.frame_id);
                if (alone) {
                    run->push_alone(line);
                } else {
                    run->add(line.text.data(), line.text.size());
                }
                if (next(13) == 0) {  // a run closed, and it goes on from the next line
                    run->close();
                } else if (next(13) == 0 && i + 1 < texts.size()) {
                    // A batch ends: its run and writer go, the next batch's come.
                    run.reset();
                    writer.reset();
                    writer.emplace(in_runs);
                    start_run(i + 1);
                }
            }
            line_no += texts.size();
            read_offset += bytes.size();
        }
        EXPECT_EQ(in_runs.frame_count(), one_by_one.frame_count());
        EXPECT_EQ(in_runs.bytes_held(), one_by_one.bytes_held());
        EXPECT_EQ(in_runs.evicted_frames(), one_by_one.evicted_frames());
        EXPECT_EQ(in_runs.tail(UINT32_MAX, UINT64_MAX), one_by_one.tail(UINT32_MAX, UINT64_MAX));
        EXPECT_EQ(in_runs.frames(), one_by_one.frames());
        // Every frame's window, whether the frame is held or long evicted, run boundaries on either side.
        for (std::size_t k = 0; k < frame_ids.size(); k += 1 + k % 5) {
            const WindowRequest request{probe, frame_ids[k], 5, 5, std::nullopt};
            const ContextWindow ran = in_runs.window(request);
            const ContextWindow pushed = one_by_one.window(request);
            EXPECT_EQ(ran.frames, pushed.frames);
            EXPECT_EQ(ran.anchor_missing, pushed.anchor_missing);
            EXPECT_EQ(ran.before_short, pushed.before_short);
            EXPECT_EQ(ran.after_short, pushed.after_short);
        }
        // The line ends kept between texts cost at most two bytes a frame held: the circle stays within
        // twice what the limits need.
        EXPECT_LE(in_runs.reserved_bytes(),
                  one_by_one.reserved_bytes() + std::bit_ceil(2 * (limits.bytes + 2 * limits.frames)) + 4096);
        in_runs.shrink_to_fit();
        EXPECT_EQ(in_runs.tail(UINT32_MAX, UINT64_MAX), one_by_one.tail(UINT32_MAX, UINT64_MAX));
    }
}

// What a run takes is checked where assertions are on (the dev build): a text far from the run's last
// one, which would copy the bytes between them into the ring, and a text the run said it does not take.
TEST(RingDeathTest, ALineRunRefusesWhatWouldBreakTheMemoryBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string bytes = "first\n" + std::string(100, '.') + "\nfar\n";
    const auto add = [&](std::size_t at, std::size_t size) {
        ContextRing ring(ProbeId::generate(), 8, 64);
        ContextRing::Writer writer(ring);
        const ReadRecord read{Timestamp::from_unix(1), Stream::Stdout, false};
        UuidV7Block ids;
        ContextRing::LineRun run(writer, read, 1, ids.take(2), bytes.data(), 0);
        run.add(bytes.data(), 5);
        run.add(bytes.data() + at, size);
    };
    add(6, 5);  // two bytes on at most: taken
    EXPECT_DEBUG_DEATH(add(bytes.size() - 4, 3), "text - end_ <= 2");
    EXPECT_DEBUG_DEATH(add(6, 100), "takes\\(size\\)");
}

}  // namespace
}  // namespace cw::core
