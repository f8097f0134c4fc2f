/*
 * Tests the file log: the line format, appending across reopenings, level filtering, a bounded
 * queue that drops instead of blocking, stopping, refusal of a symlinked path, the global facade,
 * and whole lines from many threads. LogDir gives each test a fresh temporary directory, removes
 * it afterwards, and reads the log file back as one string.
 */
#include "log/file_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace cw::log {
namespace {

class LogDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-log-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so pattern holds the created directory's
        // name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path() const { return (dir_ / "cinderwickd.log").string(); }
    std::string contents() const {
        std::ifstream in(path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path dir_;
};

TEST(LogLine, FormatIsUtcMicrosAndRightAlignedLevel) {
    const Field fields[] = {{"pid", "42"}, {"endpoint", "x"}};
    // Microseconds are padded to six digits and the level is right-aligned in five columns, so
    // INFO and WARN get a second leading space; fields follow as key=value.
    EXPECT_EQ(format_line(Level::Info, 1769846709, 123, "bound", fields),
              "2026-01-31T08:05:09.000123Z  INFO bound pid=42 endpoint=x\n");
    EXPECT_EQ(format_line(Level::Warn, 0, 999999, "w", {}), "1970-01-01T00:00:00.999999Z  WARN w\n");
    EXPECT_EQ(format_line(Level::Error, 0, 0, "e", {}), "1970-01-01T00:00:00.000000Z ERROR e\n");
    EXPECT_EQ(format_line(Level::Debug, 0, 0, "d", {}), "1970-01-01T00:00:00.000000Z DEBUG d\n");
}

// Each scope closes its log before the next one opens, so the third line shows that reopening
// appends. The test also requires no ESC byte in the file and mode 0600.
TEST_F(LogDir, AppendsInOrderAndFiltersBelowInfo) {
    {
        auto log = FileLog::open(path());
        ASSERT_TRUE(log.has_value());
        (*log)->write(Level::Info, "t", "first", {});
        (*log)->write(Level::Debug, "t", "dropped debug", {});
        (*log)->write(Level::Trace, "t", "dropped trace", {});
        (*log)->write(Level::Error, "t", "second", {});
    }
    {
        auto again = FileLog::open(path());
        ASSERT_TRUE(again.has_value());
        (*again)->write(Level::Warn, "t", "third", {});
    }
    const std::string text = contents();
    EXPECT_EQ(text.find("debug"), std::string::npos);
    EXPECT_EQ(text.find("trace"), std::string::npos);
    const auto first = text.find(" INFO first\n");
    const auto second = text.find("ERROR second\n");
    const auto third = text.find(" WARN third\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLogQueue, FullQueueDropsTheNewestAndNeverBlocks) {
    // The writer's file is a pipe nobody reads yet, so the writer is stuck on its first batch and the
    // queue fills: every later line is dropped at once, and what was kept arrives in order.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    platform::UniqueFd read_end(ends[0]);
    auto log = std::make_shared<FileLog>(platform::UniqueFd(ends[1]), Level::Info, 4);
    const std::string filler(8192, 'x');
    constexpr int kLines = 2000;
    int kept = 0;
    for (int i = 0; i < kLines; ++i) kept += log->push(std::to_string(i) + " " + filler + "\n") ? 1 : 0;
    EXPECT_LE(kept, 8);
    // Every refused push is counted, so dropped plus kept equals the number of lines pushed.
    EXPECT_EQ(log->dropped(), static_cast<std::uint64_t>(kLines - kept));
    std::string received;
    // The reader starts only after all the pushes, so the pipe stays full while they run. It reads
    // until end of file, which needs the write end closed.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    log->stop();
    log.reset();  // closes the write end: the reader sees the end
    reader.join();
    std::istringstream lines(received);
    std::string line;
    int previous = -1;
    int count = 0;
    // Each line begins with its push index, so strictly rising numbers show the kept lines arrive
    // in push order with no repeats.
    while (std::getline(lines, line)) {
        const int n = std::stoi(line);
        EXPECT_GT(n, previous);
        previous = n;
        ++count;
    }
    EXPECT_EQ(count, kept);
}

TEST_F(LogDir, StoppedLogDropsLaterLines) {
    auto log = FileLog::open(path());
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE((*log)->push("kept\n"));
    (*log)->stop();
    // After stop, push returns false; the line pushed earlier is expected to be in the file
    // already when contents reads it.
    EXPECT_FALSE((*log)->push("after stop\n"));
    EXPECT_EQ(contents(), "kept\n");
}

TEST_F(LogDir, SymlinkAtThePathIsRefused) {
    // The link's target does not exist, and open must still fail instead of creating it through
    // the link.
    std::filesystem::create_symlink(dir_ / "elsewhere", path());
    EXPECT_FALSE(FileLog::open(path()).has_value());
}

TEST_F(LogDir, FacadeReachesTheInstalledSinkOnly) {
    auto log = FileLog::open(path());
    ASSERT_TRUE(log.has_value());
    info("test", "before install {}", 1);
    // A second install fails while a sink is installed; the enabled checks follow the installed
    // sink's Info threshold.
    ASSERT_TRUE(install(*log));
    EXPECT_FALSE(install(*log));
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
    info("test", "installed {}", 2);
    emit(Level::Warn, "test", "with fields", {{"a", "1"}});
    // Lines sent before install and after uninstall go nowhere, so only the two lines in between
    // may appear.
    uninstall(log->get());
    info("test", "after uninstall {}", 3);
    (*log)->stop();
    const std::string text = contents();
    EXPECT_EQ(text.find("before install"), std::string::npos);
    EXPECT_NE(text.find(" INFO installed 2\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN with fields a=1\n"), std::string::npos);
    EXPECT_EQ(text.find("after uninstall"), std::string::npos);
}

TEST_F(LogDir, ConcurrentEmittersNeverInterleaveWithinALine) {
    auto log = FileLog::open(path());
    ASSERT_TRUE(log.has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i)
                (*log)->write(Level::Info, "t", std::string(64, static_cast<char>('a' + t)), {});
        });
    }
    for (auto& thread : threads) thread.join();
    (*log)->stop();
    std::istringstream lines(contents());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Each thread writes 64 copies of its own letter, so a line whose last 64 bytes mix
        // letters would mean two writes interleaved.
        const std::string body = line.substr(line.size() - 64);
        EXPECT_EQ(body, std::string(64, body.front()));
        ++count;
    }
    // Four threads of 500 lines make 2000, so the count also requires that no line was dropped.
    EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace cw::log
