/*
 * Tests the file probe and FileFollower. The FileProbeTest fixture spawns a probe on the shared
 * runtime, polling every 20 ms, with an every-line sifter, shared context rings and a
 * RecordingSink. Tests append to the watched path and use eventually to wait for events in the
 * sink. The probe tests cover start positions, partial lines, truncation, rotations made by
 * writers that keep their descriptors, non-regular files, backlogs read in capped cycles,
 * cancellation, and the admission check. The FileFollower tests call read and deliver by hand, one
 * cycle at a time, with no poll timing involved.
 */
#include "probes/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "probe_fixtures.h"

namespace cw::probes::file {
namespace {

using testing::eventually;
using testing::RecordingSink;

// Opens in append mode and closes on return, so the text is in the file before the call ends.
void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

std::string numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

struct FileProbeTest : ::testing::Test {
    // Reads path, rotation_grace and the shared objects from the fixture, so a test can change
    // them before each call. Every call spawns a new probe.
    std::expected<FileProbeHandle, FileProbeError> start(FileStartPosition position) {
        FileProbeOptions options;
        options.path = path;
        options.poll_interval = std::chrono::milliseconds(20);
        options.bucket_id = core::BucketId::generate();
        options.start = position;
        options.rotation_grace = rotation_grace;
        return spawn(runtime.io(), options, rings, slot, sink);
    }
    // Long enough for dozens of poll cycles.
    static void let_it_poll() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

    // The sink is shared with the probe, so this reads a snapshot of what has been delivered so
    // far.
    std::size_t seen() const { return sink->events().size(); }
    std::vector<std::uint64_t> line_numbers() const {
        std::vector<std::uint64_t> out;
        // Events from this probe carry a line number in their pointer.
        for (const auto& event : sink->events()) out.push_back(*event.pointer->line);
        return out;
    }

    testing::Runtime runtime;
    testing::TempDir dir;
    std::filesystem::path path = dir.path() / "watched.log";
    // Tests that start a second probe replace sink and rings, so counts and windows begin again
    // from empty.
    std::shared_ptr<core::ContextRings> rings = std::make_shared<core::ContextRings>();
    std::shared_ptr<sifters::SifterSlot> slot = testing::slot_of({testing::every_line_rule()});
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // The rotation test widens this grace before it spawns any probe.
    std::chrono::milliseconds rotation_grace = ROTATION_GRACE;
};

TEST_F(FileProbeTest, EndSkipsWhatIsThereAndReadsAppendedLines) {
    append(path, numbered(1, 10));
    auto probe = start(FileStartPosition::End);
    ASSERT_TRUE(probe.has_value());
    // Polls before appending, so the End position is fixed after the first ten lines.
    let_it_poll();
    append(path, numbered(11, 12));
    ASSERT_TRUE(eventually([&] { return seen() == 2; }));
    const auto events = sink->events();
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"line 11", "line 12"}));
    EXPECT_EQ(line_numbers(), (std::vector<std::uint64_t>{1, 2}));
    const auto first_offset = numbered(1, 10).size();
    EXPECT_EQ(events[0].pointer->byte_start, first_offset);
    EXPECT_EQ(events[1].pointer->byte_start, first_offset + 8);
    EXPECT_EQ(events[0].source.stream, core::Stream::File);
}

TEST_F(FileProbeTest, BeginningReadsEverything) {
    append(path, numbered(1, 12));
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return seen() == 12; }));
    EXPECT_EQ(sink->lines().back(), "line 12");
    // Reading from the beginning counts every byte of the file.
    EXPECT_EQ(probe->counters()->snapshot().bytes_total, numbered(1, 12).size());
}

TEST_F(FileProbeTest, LineWrittenInTwoPartsIsDeliveredOnceWhole) {
    // Creates the empty file first, so the probe starts on an existing file at offset 0.
    append(path, "");
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    append(path, "first half ");
    let_it_poll();
    // A line with no newline yet is held back and not delivered in pieces.
    EXPECT_EQ(seen(), 0u);
    append(path, "second half\r\nnext\n");
    ASSERT_TRUE(eventually([&] { return seen() == 2; }));
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"first half second half", "next"}));
    EXPECT_EQ(line_numbers(), (std::vector<std::uint64_t>{1, 2}));
    // 29 = 11 for "first half " + 13 for "second half\r\n" + 5 for "next\n". The delivered line
    // loses the carriage return, but the count keeps it.
    EXPECT_EQ(probe->counters()->snapshot().bytes_total, 29u);  // carriage return and newlines included
}

TEST_F(FileProbeTest, TruncationRestartsAtTheFirstByte) {
    append(path, numbered(1, 10));
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return seen() == 10; }));
    // Polling while the file is empty lets the probe see it shrink before it grows again.
    std::filesystem::resize_file(path, 0);
    let_it_poll();
    append(path, numbered(1, 3));
    ASSERT_TRUE(eventually([&] { return seen() == 13; }));
    EXPECT_EQ(probe->counters()->snapshot().truncations, 1u);
    EXPECT_EQ(line_numbers().back(), 13u);
    EXPECT_EQ(sink->events().back().pointer->byte_start, numbered(1, 2).size());
}

TEST_F(FileProbeTest, RotationByRenameReadsTheNewFile) {
    append(path, numbered(1, 2));
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return seen() == 2; }));
    // After the rename a new file appears at the path. That counts as one rotation, and the new
    // file is read from its first byte.
    std::filesystem::rename(path, dir.path() / "watched.log.1");
    append(path, numbered(1, 5));
    ASSERT_TRUE(eventually([&] { return seen() == 7; }));
    EXPECT_EQ(probe->counters()->snapshot().rotations, 1u);
    // Index 2 is the first line of the new file, after the two lines of the old one.
    EXPECT_EQ(sink->lines()[2], "line 1");
}

/// A writer that keeps its descriptor, as a logging program does: it writes on to the file it opened
/// wherever that file is moved, until it opens the path again.
class HeldWriter {
  public:
    // With O_APPEND, every write lands at the current end of the opened file, wherever it has been
    // renamed. A failed open leaves fd_ negative, so write returns false.
    explicit HeldWriter(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    ~HeldWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Writes each line in a single call, so it reaches the file whole.
    bool write(const std::string& line) {
        const std::string bytes = line + "\n";
        return fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int fd_;
};

/// What a rotating writer did: its writers by file ("a" the first file, "b" the next, …) and the lines it
/// wrote to each, in order. A line names its file: "b 2" is the second line written to file b.
struct RotationScript {
    // Gives access to the fixture's path, directory and delivered count.
    FileProbeTest& test;
    std::map<char, std::unique_ptr<HeldWriter>> writers;
    std::map<char, std::vector<std::string>> written;

    /// Opens the path for `file`'s writer: a new file unless one is at the path.
    void open(char file) { writers[file] = std::make_unique<HeldWriter>(test.path); }
    void write(char file) {
        auto& lines = written[file];
        // Numbers each line by its position in its own file. The third line written to file a is
        // "a 3".
        lines.push_back(std::string(1, file) + " " + std::to_string(lines.size() + 1));
        ASSERT_TRUE(writers.at(file)->write(lines.back()));
    }
    /// Waits until the probe has delivered every line written so far.
    void wait_read() {
        // Counts every line written to every file, then waits until at least that many have been
        // delivered.
        std::size_t total = 0;
        for (const auto& [file, lines] : written) total += lines.size();
        ASSERT_TRUE(eventually([&] { return test.seen() >= total; }));
    }
    void rename(const std::string& from, const std::string& to) {
        std::filesystem::rename(test.dir.path() / from, test.dir.path() / to);
    }
};

// Runs each script, then groups the delivered lines by their first letter. Each group must equal
// the lines written to that file, in order, with no repeats, and the rotation and truncation
// counters must match.
TEST_F(FileProbeTest, RotatedFilesAreReadToTheirEndAndEveryLineOnce) {
    struct Case {
        std::string name;
        std::function<void(RotationScript&)> script;
        std::uint64_t rotations;
        std::uint64_t truncations = 0;
        /// A file put at the path and moved away again between two polls, which no poll may have seen: its
        /// lines are all read if the probe saw it (one rotation more), else none are.
        std::optional<char> maybe_unseen = std::nullopt;
    };
    const Case cases[] = {
        {"renamed, then a new file created",
         [](RotationScript& s) {
             s.open('a');
             s.write('a');
             s.wait_read();
             s.write('a');  // just before the rename
             s.rename("watched.log", "watched.log.1");
             s.open('b');
             s.write('b');
             s.write('b');
         },
         1},
        {"renamed, the writer going on with the old file before it reopens",
         [](RotationScript& s) {
             s.open('a');
             s.write('a');
             s.wait_read();
             s.write('a');
             s.rename("watched.log", "watched.log.1");
             // Writer a still holds the moved file, so this line goes to watched.log.1 while
             // nothing is at the path.
             s.write('a');  // the path names nothing yet
             s.open('b');
             s.write('b');
             s.write('a');  // the path names the new file
             s.write('a');
             s.write('b');
             // Destroying a's writer closes its descriptor, and only b writes on.
             s.writers.erase('a');
             s.write('b');
         },
         1},
        {"copied and truncated",
         [](RotationScript& s) {
             s.open('a');
             s.write('a');
             s.write('a');
             s.write('a');
             s.wait_read();
             // Copy then truncate keeps the same file at the path. The case counts one truncation
             // and no rotation, and b's writer opens that same emptied file.
             std::filesystem::copy_file(s.test.path, s.test.dir.path() / "watched.log.1");
             std::filesystem::resize_file(s.test.path, 0);
             s.open('b');  // the same file, emptied
             s.write('b');
             s.write('b');
         },
         0, 1},
        {"rotated twice within one poll interval",
         [](RotationScript& s) {
             s.open('a');
             s.write('a');
             s.wait_read();
             s.write('a');
             s.rename("watched.log", "watched.log.1");
             s.open('b');
             s.write('b');
             // Both renames can fall between two polls, so file b may never be seen at the path.
             // Its lines then never arrive, which maybe_unseen allows for.
             s.rename("watched.log.1", "watched.log.2");
             s.rename("watched.log", "watched.log.1");
             s.open('c');
             s.write('c');
             s.write('a');
             s.write('b');
             s.write('c');
         },
         2, 0, 'b'},
        {"rotated again while the file before is still read",
         [](RotationScript& s) {
             s.open('a');
             s.write('a');
             s.wait_read();
             s.rename("watched.log", "watched.log.1");
             s.open('b');
             s.write('b');
             s.wait_read();
             // Written to the first file after the second has been read, so the probe must still
             // be reading the moved file when it moves again.
             s.write('a');
             s.rename("watched.log.1", "watched.log.2");
             s.rename("watched.log", "watched.log.1");
             s.open('c');
             s.write('c');
             s.write('b');
             s.write('a');
             s.write('c');
         },
         2},
        {"renamed into another directory",
         [](RotationScript& s) {
             std::filesystem::create_directory(s.test.dir.path() / "old");
             s.open('a');
             s.write('a');
             s.wait_read();
             s.write('a');
             // Moved out of the watched directory, the file must still be read through its
             // descriptor.
             s.rename("watched.log", "old/watched.log");
             s.open('b');
             s.write('b');
             s.write('a');
             s.write('b');
         },
         1},
    };
    rotation_grace = std::chrono::minutes(1);  // a guard: every late write comes long before it ends
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case a new directory, sink and rings. The previous case's probe is destroyed
        // at the end of its loop iteration.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        sink = std::make_shared<RecordingSink>();
        rings = std::make_shared<core::ContextRings>();
        auto probe = start(FileStartPosition::Beginning);
        ASSERT_TRUE(probe.has_value());
        RotationScript script{*this, {}, {}};
        c.script(script);
        // Copies the lines written per file. This copy is the target the delivered lines must
        // match.
        auto expected = script.written;
        const auto delivered_by_file = [&] {
            std::map<char, std::vector<std::string>> by_file;
            for (const auto& line : sink->lines()) by_file[line.at(0)].push_back(line);
            return by_file;
        };
        // If nothing of the maybe-unseen file arrived, its lines are filled in. The wait then ends
        // the same way whether or not the probe saw the file.
        const auto complete = [&] {
            auto by_file = delivered_by_file();
            if (c.maybe_unseen && !by_file.contains(*c.maybe_unseen))
                by_file[*c.maybe_unseen] = expected[*c.maybe_unseen];
            return by_file == expected;
        };
        ASSERT_TRUE(eventually(complete)) << ::testing::PrintToString(sink->lines());
        let_it_poll();  // nothing is read twice later
        auto by_file = delivered_by_file();
        const auto counters = probe->counters()->snapshot();
        auto rotations = c.rotations;
        // In that case, the expectation drops the unseen file's lines and its rotation. For
        // "rotated twice within one poll interval", that means 1 rotation instead of 2.
        if (c.maybe_unseen && !by_file.contains(*c.maybe_unseen)) {
            expected.erase(*c.maybe_unseen);
            --rotations;
        }
        EXPECT_EQ(by_file, expected);
        EXPECT_EQ(counters.rotations, rotations);
        EXPECT_EQ(counters.truncations, c.truncations);
    }
}

TEST_F(FileProbeTest, FileCreatedAfterTheWatch) {
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    let_it_poll();
    append(path, numbered(1, 2));
    ASSERT_TRUE(eventually([&] { return seen() == 2; }));

    // Starts a second probe, at End, on a path that does not exist yet, with its own sink.
    sink = std::make_shared<RecordingSink>();
    path = dir.path() / "later.log";
    auto at_end = start(FileStartPosition::End);
    ASSERT_TRUE(at_end.has_value());
    let_it_poll();
    // The file appears whole: a poll between its creation and its first write would see it empty.
    const auto staged = dir.path() / "later.log.staged";
    append(staged, "already there\n");
    // The rename puts the file at the path already full. Under End, its existing line is skipped
    // even though the file appeared after the watch began, and only "new" is read.
    std::filesystem::rename(staged, path);
    let_it_poll();
    append(path, "new\n");
    ASSERT_TRUE(eventually([&] { return seen() == 1; }));
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"new"}));
}

TEST_F(FileProbeTest, SomethingOtherThanARegularFileEndsTheProbe) {
    // Puts a FIFO at the path before the probe starts.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    const auto outcome = probe->wait();  // neither stuck on the FIFO nor retrying it for ever
    ASSERT_FALSE(outcome.has_value());
    // The probe ends with this error instead of waiting on the pipe.
    EXPECT_EQ(outcome.error().display(), "io error: '" + path.string() + "' is not a regular file");
    EXPECT_EQ(probe->counters()->snapshot().frames_total, 0u);

    // A directory at the path ends the probe in the same way.
    path = dir.path() / "a-directory";
    std::filesystem::create_directory(path);
    auto on_directory = start(FileStartPosition::Beginning);
    ASSERT_TRUE(on_directory.has_value());
    EXPECT_EQ(on_directory->wait().error().display(),
              "io error: '" + path.string() + "' is not a regular file");
}

TEST_F(FileProbeTest, ABacklogIsReadOverSeveralCyclesWithTheCancelCheckBetween) {
    std::string backlog;
    while (backlog.size() < 4 * CYCLE_READ_MAX_BYTES) backlog += numbered(1, 1000);
    append(path, backlog);
    // Spawned and cancelled before the io_context runs: the cancel is queued behind the first cycle.
    boost::asio::io_context io;
    FileProbeOptions options;
    options.path = path;
    options.bucket_id = core::BucketId::generate();
    options.start = FileStartPosition::Beginning;
    // Spawns on a private io_context that nothing runs yet, so the first read cycle is queued
    // before the cancel.
    auto probe = spawn(io, options, rings, slot, sink);
    ASSERT_TRUE(probe.has_value());
    probe->cancel();
    io.run();
    EXPECT_EQ(probe->wait(), std::unexpected(FileProbeError::cancelled()));
    const auto counters = probe->counters()->snapshot();
    EXPECT_GT(counters.bytes_total, 0u);
    // More than zero bytes but no more than one cycle's cap were read, so the cancel took effect
    // between cycles.
    EXPECT_LE(counters.bytes_total, CYCLE_READ_MAX_BYTES);

    // Not cancelled, the cycles go on at once until all of it is read.
    sink = std::make_shared<RecordingSink>();
    // Starts a new probe on the running runtime with no cancel. It must read the whole backlog.
    auto whole = start(FileStartPosition::Beginning);
    ASSERT_TRUE(whole.has_value());
    // Half a million lines through a sanitizer build on a loaded machine: a generous guard.
    ASSERT_TRUE(eventually([&] { return whole->counters()->snapshot().bytes_total == backlog.size(); },
                           std::chrono::seconds(180)));
}

TEST(FileFollower, AnUnfinishedTailIsReadOnceAndKeptUpToTheLineCap) {
    testing::TempDir dir;
    const auto path = dir.path() / "tail.log";
    // The tail is three caps plus 5 bytes long, with no newline.
    const std::string tail(3 * CYCLE_READ_MAX_BYTES + 5, 't');
    append(path, "done\n" + tail);
    FileFollower follower(path, FileStartPosition::Beginning);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;  // (byte offset, consumed)
    std::size_t kept = 0;
    // Records each delivered line's byte offset and consumed byte count, and the kept length of
    // the latest line.
    const auto collect = [&](const RawLine& line, std::uint64_t offset) {
        lines.emplace_back(offset, line.consumed);
        kept = line.kept.size();
    };
    // Over ten cycles, only "done\n" is delivered: offset 0, 5 bytes consumed. The tail is read
    // once and held, not read again each cycle.
    for (int cycle = 0; cycle < 10; ++cycle) {
        ASSERT_TRUE(follower.read().has_value());
        follower.deliver(collect);
    }
    EXPECT_EQ(follower.bytes_read(), 5 + tail.size());  // each byte once, not again every cycle
    EXPECT_EQ(lines, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}}));

    append(path, "\n");
    ASSERT_TRUE(follower.read().has_value());
    follower.deliver(collect);
    // The newline finishes the line at offset 5. It consumes the whole tail plus the newline, but
    // keeps only LINE_READ_MAX_BYTES of it.
    EXPECT_EQ(lines.back(), (std::pair<std::uint64_t, std::uint64_t>{5, tail.size() + 1}));
    EXPECT_EQ(kept, LINE_READ_MAX_BYTES);
    EXPECT_EQ(follower.bytes_read(), 5 + tail.size() + 1);
}

// As the probe reads a backlog: each read made before the one before it is delivered, a rotation among
// them. Every line of both files is delivered once, whole, in order, at its offset.
TEST(FileFollower, AReadMadeWhileTheLastIsDeliveredLeavesItsLinesAsTheyWere) {
    testing::TempDir dir;
    const auto path = dir.path() / "watched.log";
    std::vector<std::pair<std::string, std::uint64_t>> expected;  // (text, offset)
    // Line i of a file is its letter, then i, then i % 97 dots. Its expected offset counts from
    // the start of its own file: "a1." starts at 0 and "a2.." at 4. The offsets for file b start
    // again at 0.
    const auto lines_of = [&](char file, int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            const std::string line =
                file + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
            expected.emplace_back(line, text.size());
            text += line + "\n";
        }
        return text;
    };
    append(path, lines_of('a', 60'000));  // over three reads' worth
    FileFollower follower(path, FileStartPosition::Beginning);
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    const auto collect = [&](const RawLine& line, std::uint64_t offset) {
        lines.emplace_back(std::string(line.kept), offset);
    };
    // Each cycle reads the next batch before delivering the one before. The follower therefore
    // always holds one undelivered read while it makes another.
    auto last = follower.read();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(last->more);
    for (int cycle = 0; cycle < 20 && last->more; ++cycle) {
        // The rotation happens after the second read, while most of file a is still unread.
        if (cycle == 1) {
            std::filesystem::rename(path, dir.path() / "watched.log.1");
            append(path, lines_of('b', 500));
        }
        auto next = follower.read();
        ASSERT_TRUE(next.has_value());
        // Delivers the earlier read it is given, not the newest one.
        follower.deliver(*last, collect);
        last = std::move(next);
    }
    // The last read reports no more data, so nothing is left after it is delivered.
    follower.deliver(*last, collect);
    EXPECT_FALSE(last->more);
    EXPECT_EQ(lines, expected);
}

/// A follower read by hand, one cycle at a time: no poll timing in the way.
struct HandFollow {
    explicit HandFollow(const std::filesystem::path& path,
                        std::chrono::milliseconds rotation_grace = ROTATION_GRACE)
        : follower(path, FileStartPosition::Beginning, {}, rotation_grace) {}
    // Runs one read and delivers what it found, recording each line's kept text. On failure it
    // returns a default FollowRead, and the EXPECT has already recorded the error.
    FollowRead cycle() {
        auto read = follower.read();
        EXPECT_TRUE(read.has_value());
        follower.deliver([&](const RawLine& line, std::uint64_t) { lines.emplace_back(line.kept); });
        return read.value_or(FollowRead{});
    }
    FileFollower follower;
    std::vector<std::string> lines;
};

// Without O_APPEND in the flags, a plain write lands at byte 0 and overwrites in place. Giving
// `at` writes there with pwrite instead.
void write_at(const std::filesystem::path& path, const std::string& text, int flags, off_t at = -1) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    ASSERT_GE(fd, 0);
    const auto written =
        at < 0 ? ::write(fd, text.data(), text.size()) : ::pwrite(fd, text.data(), text.size(), at);
    ASSERT_EQ(written, static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Each case writes its starting text, runs one cycle, makes its change, then runs two more cycles.
// Only the flags of the cycle right after the change are checked.
TEST(FileFollower, WhatTheFileHoldsNowIsWhatIsRead) {
    std::string old_lines, new_lines;
    std::vector<std::string> olds, news;
    for (int i = 10; i < 20; ++i) {
        old_lines += "OLD" + std::to_string(i) + "\n";
        olds.push_back("OLD" + std::to_string(i));
    }
    for (int i = 10; i < 24; ++i) {
        new_lines += "NEW" + std::to_string(i) + "\n";
        news.push_back("NEW" + std::to_string(i));
    }
    const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string name;
        std::string before;
        std::function<void(const std::filesystem::path&)> change;
        std::vector<std::string> lines;
        bool rotated = false;
        bool truncated = false;
    };
    const Case cases[] = {
        {"an unfinished line rewritten in place",
         "ok\nstatus 10%",
         [](const auto& p) { write_at(p, "status 99%\n", 0, 3); },
         {"ok", "status 99%"}},
        {"an unfinished line cut back and ended: nothing delivered is gone",
         "ok\nstatus 10% of 2",
         [](const auto& p) {
             // Cuts the file to 9 bytes, "ok\n" plus "status". The line already delivered
             // survives, and the cut-back partial line ends as "status done".
             std::filesystem::resize_file(p, 9);
             append(p, " done\n");
         },
         {"ok", "status done"}},
        {"an unfinished line emptied and written again",
         "OLD-PARTIAL",
         [](const auto& p) { write_at(p, "ERROR: disk full on /dev/sda1\n", O_TRUNC); },
         {"ERROR: disk full on /dev/sda1"}},
        {"deleted and created again", old_lines,
         [&](const auto& p) {
             // Deleting the file and creating it again gives a different file at the path, so the
             // second cycle reports a rotation and not a truncation.
             std::filesystem::remove(p);
             write_at(p, new_lines, 0);
         },
         joined(olds, news), true, false},
        {"emptied and refilled past its old size", old_lines,
         [&](const auto& p) { write_at(p, new_lines, O_TRUNC); }, joined(olds, news), false, true},
    };
    // The last case refills with 14 lines where there were 10, so the file is never seen smaller.
    // The cycle must still report a truncation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir.path() / "followed.log";
        write_at(path, c.before, 0);
        HandFollow follow(path);
        follow.cycle();
        c.change(path);
        const FollowRead changed = follow.cycle();
        follow.cycle();
        EXPECT_EQ(follow.lines, c.lines);
        EXPECT_EQ(changed.rotated, c.rotated);
        EXPECT_EQ(changed.truncated, c.truncated);
    }
}

// Whether this process holds a descriptor on the file with that identity.
bool held_open(const struct stat& file) {
    // Checks every open descriptor of this process. stat follows each fd link to its file, and
    // files are compared by device and inode.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == file.st_dev &&
            info.st_ino == file.st_ino)
            return true;
    }
    return false;
}

TEST(FileFollower, AFileOffThePathIsLetGoOnceAReadFindsItUnchangedAfterTheGrace) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> leave;  ///< takes the followed file off the path
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"moved away, a new file at the path",
         [](const auto& p) {
             // Moves the followed file and writes one more line to it through its new name, then
             // starts a new file at the path.
             std::filesystem::rename(p, p.string() + ".1");
             append(p.string() + ".1", "old 2\n");
             append(p, "new 1\n");
         },
         {"old 1", "old 2", "new 1"}},
        {"deleted, nothing at the path", [](const auto& p) { std::filesystem::remove(p); }, {"old 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir.path() / "followed.log";
        write_at(path, "old 1\n", 0);
        struct stat old_file {};
        ASSERT_EQ(::stat(path.c_str(), &old_file), 0);
        // With a zero grace, the first read that finds the moved file unchanged lets it go.
        HandFollow follow(path, std::chrono::milliseconds(0));
        follow.cycle();
        c.leave(path);
        follow.cycle();  // reads what the old file still got
        EXPECT_TRUE(held_open(old_file));
        follow.cycle();  // finds it unchanged: let go
        EXPECT_FALSE(held_open(old_file));
        EXPECT_EQ(follow.lines, c.lines);
    }
}

// The file grows with zeros past "first\n" (6 bytes). Lines are then written over the zeros at
// increasing offsets, the way a writer with a preallocated reserve works.
TEST(FileFollower, LinesWrittenIntoAReserveOfZerosAreRead) {
    struct Case {
        std::string name;
        std::size_t reserve;
        bool time_kept;  ///< written as through a memory map: the modification time does not move
    };
    const Case cases[] = {
        {"below the line cap", 60 << 10, false},
        {"above the line cap", 70 << 10, false},
        {"above one read's budget", 3 * CYCLE_READ_MAX_BYTES + 7, false},
        {"through a map", 70 << 10, true},
        {"through a map, below the line cap", 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir.path() / "reserved.log";
        write_at(path, "first\n", 0);
        HandFollow follow(path);
        bool truncated = false;
        // Runs up to ten cycles, stopping once a read reports no more. Any truncation seen along
        // the way is remembered.
        const auto drain = [&] {
            for (int cycle = 0; cycle < 10; ++cycle) {
                const FollowRead read = follow.cycle();
                truncated = truncated || read.truncated;
                if (!read.more) break;
            }
        };
        drain();
        // The reserve of zeros must not be delivered as lines.
        std::filesystem::resize_file(path, 6 + c.reserve);
        drain();
        std::vector<std::string> expected{"first"};
        off_t at = 6;
        for (int i = 1; i <= 3; ++i) {
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            const std::string line = "reserved line " + std::to_string(i);
            write_at(path, line + "\n", 0, at);
            if (c.time_kept) {
                // Restores the old access and modification times, so only the content reveals the
                // new line.
                const timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            }
            at += static_cast<off_t>(line.size() + 1);
            expected.push_back(line);
            drain();
            EXPECT_EQ(follow.lines, expected);
        }
        // The writer closes: the rest of the reserve is cut off. Nothing of the file is lost or read twice.
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(at));
        append(path, "after close\n");
        drain();
        expected.push_back("after close");
        EXPECT_EQ(follow.lines, expected);
        // Cutting the reserve back to the written end must not count as a truncation.
        EXPECT_FALSE(truncated);
    }
}

// For each file found at the path, admit receives its resolved path and stat and returns a reason
// to refuse it. refused receives the resulting FileRefusal, and the probe then ends with that
// reason.
TEST_F(FileProbeTest, EveryFileOpenedAtThePathIsJudgedBeforeItIsRead) {
    const auto secret = dir.path() / "secret.key";
    append(secret, "KEYMATERIAL\n");
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::function<void()> rotate;  ///< puts something at the path in place of the file
        FileRefusal refusal;
    };
    const Case cases[] = {
        {"a link to a refused file",
         [&] { std::filesystem::create_symlink(secret, path); },
         {FileRefusal::Kind::Denied, "refused: " + secret.string()}},
        {"a FIFO",
         [&] { std::filesystem::create_symlink(fifo, path); },
         {FileRefusal::Kind::NotRegular, "'" + path.string() + "' is not a regular file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        sink = std::make_shared<RecordingSink>();
        append(path, "plain line\n");
        std::vector<std::filesystem::path> judged;
        std::vector<FileRefusal> refusals;
        // The callbacks run on the probe's side while the test reads these vectors, so both sides
        // take the lock.
        std::mutex mutex;
        FileProbeOptions options;
        options.path = path;
        options.poll_interval = std::chrono::milliseconds(20);
        options.bucket_id = core::BucketId::generate();
        options.start = FileStartPosition::Beginning;
        // Refuses only the secret file and admits every other file.
        options.admit = [&](const std::filesystem::path& real,
                            const struct stat&) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            judged.push_back(real);
            if (real == secret) return "refused: " + real.string();
            return std::nullopt;
        };
        options.refused = [&](const FileRefusal& refusal) {
            std::lock_guard lock(mutex);
            refusals.push_back(refusal);
        };
        auto probe = spawn(runtime.io(), options, rings, slot, sink);
        ASSERT_TRUE(probe.has_value());
        // The plain first file is admitted and its line is delivered before the rotation.
        ASSERT_TRUE(eventually([&] { return seen() == 1; }));
        // Moves the first file away and puts the case's link at the path. The probe must judge the
        // new target and stop before reading it.
        std::filesystem::rename(path, dir.path() / "watched.log.1");
        c.rotate();
        const auto outcome = probe->wait();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().display(), "io error: " + c.refusal.reason);
        EXPECT_EQ(sink->lines(), (std::vector<std::string>{"plain line"})) << "nothing of it is read";
        std::lock_guard lock(mutex);
        EXPECT_EQ(refusals, (std::vector<FileRefusal>{c.refusal}));
        ASSERT_FALSE(judged.empty());
        // The first file was judged too, under the watched path.
        EXPECT_EQ(judged.front(), path) << "the first file is judged too";
        // Removes the link so the next case starts with an empty path.
        std::filesystem::remove(path);
    }
}

TEST_F(FileProbeTest, UnfinishedLastLineIsNeverDelivered) {
    // The text after the last newline has none of its own, so it is never delivered.
    append(path, "done\nnever ended");
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return seen() == 1; }));
    let_it_poll();
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"done"}));
}

TEST_F(FileProbeTest, CancelAndDropEndTheTask) {
    auto probe = start(FileStartPosition::End);
    ASSERT_TRUE(probe.has_value());
    // A cancel makes wait return the cancelled error, and a second wait returns the same.
    probe->cancel();
    const auto outcome = probe->wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "probe cancelled");
    EXPECT_EQ(probe->wait(), std::unexpected(FileProbeError::cancelled()));

    auto dropped = start(FileStartPosition::End);
    ASSERT_TRUE(dropped.has_value());
    std::promise<FileOutcome> ended;
    // The waiter is registered first. Moving the handle into a block-scoped variable destroys it
    // at the block's end, and that must end the task as cancelled.
    dropped->async_wait([&](FileOutcome outcome) { ended.set_value(outcome); });
    { auto gone = std::move(*dropped); }
    EXPECT_EQ(ended.get_future().get(), std::unexpected(FileProbeError::cancelled()));
}

TEST_F(FileProbeTest, LongLineCountsEveryConsumedByte) {
    // The 100,000 a's and their newline take 100,001 bytes, so "z" starts there. Adding "z\n"
    // makes 100,003 bytes in total.
    append(path, std::string(100'000, 'a') + "\nz\n");
    auto probe = start(FileStartPosition::Beginning);
    ASSERT_TRUE(probe.has_value());
    ASSERT_TRUE(eventually([&] { return seen() == 2; }));
    EXPECT_EQ(sink->events()[1].pointer->byte_start, 100'001u);
    EXPECT_EQ(probe->counters()->snapshot().bytes_total, 100'003u);
    // Takes this probe's context ring and reads the window around the first, long line. The frame
    // records how many bytes were cut from that line.
    auto ring = rings->with_ring(probe->probe_id());
    const auto window = (*ring)->window({probe->probe_id(), sink->events()[0].pointer->frame_id, 0, 0, {}});
    EXPECT_EQ(window.frames.at(0).clipped_bytes, 57'344u);
}

}  // namespace
}  // namespace cw::probes::file
