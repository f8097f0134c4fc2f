/*
 * Exercises the daemon's file read-window and file search handlers, plus the line reader beneath
 * them, against real files in a per-test temporary directory. Table-driven cases pin exact line
 * numbers, byte offsets, truncation flags and error messages for windowing by line and byte
 * budgets, case folding, snippet caps on UTF-8 boundaries, and refusals of non-regular, sensitive,
 * non-UTF-8 or out-of-policy paths. Further tests check that policy is judged on the canonical
 * path, again at open time, under a 100 MiB line, at LineStream's buffer edges and scan limits,
 * and when a job is cancelled.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/handlers/file_handlers.h"
#include "daemon/handlers/line_stream.h"
#include "daemon/services/path_checks.h"
#include "daemon/services/path_text.h"
#include "platform/file_open.h"

namespace cw::daemon {
namespace {

namespace fs = std::filesystem;
using cw::ipc::FileReadWindowParams;
using cw::ipc::FileReadWindowResponse;
using cw::ipc::FileSearchParams;
using cw::ipc::FileSearchResponse;
using cw::ipc::IpcErrorCode;

// Each test gets a fresh directory from mkdtemp. It is canonicalized so that paths built from it
// equal the canonical paths the handlers echo back in responses and error messages.
struct FileFixture : ::testing::Test {
    fs::path dir;
    // Default-constructed for most tests; the policy tests replace it through
    // RouterPolicy::from_config before calling a handler.
    RouterPolicy policy;
    void SetUp() override {
        char pattern[] = "/tmp/cw-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = *canonicalize(pattern);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Creates missing parent directories so nested names such as ".aws/credentials" work. Binary
    // mode keeps "\r\n" and invalid bytes exactly as given.
    fs::path write(const std::string& name, std::string_view bytes) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A handler failure is recorded as a test failure and an empty response is returned, so the
    // caller's value checks fail instead of dereferencing an error. The success value is a
    // variant, hence the std::get.
    FileReadWindowResponse window(FileReadWindowParams params) {
        auto result = handlers::file_read_window(policy, params);
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? std::get<FileReadWindowResponse>(*result) : FileReadWindowResponse{};
    }
    FileSearchResponse search(FileSearchParams params) {
        auto result = handlers::file_search(policy, params);
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? std::get<FileSearchResponse>(*result) : FileSearchResponse{};
    }
};

using Lines = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>;
// Flattens a window into (line, byte_offset, text) tuples so a whole window compares in one
// EXPECT_EQ.
Lines lines_of(const FileReadWindowResponse& r) {
    Lines out;
    for (const auto& l : r.lines) out.emplace_back(l.line, l.byte_offset, l.text);
    return out;
}

// Params are {path, start_line, max_lines, max_bytes}. Line numbers are 1-based. In "a\r\nb\nc\n"
// the lines start at bytes 0, 3 and 5, and the CR is dropped from "a". Reaching max_lines marks
// the window truncated even at the file's end. With a 5-byte budget, "one\n" (4 bytes) fits and
// "two\n" would reach 8, so the window stops with next = 4. A first line longer than max_bytes
// yields no lines and next = 0. In "x\r\r\n" both CRs are trimmed, and an unterminated last line
// is still returned.
TEST_F(FileFixture, ReadWindowTable) {
    const auto crlf = write("crlf.txt", "a\r\nb\nc\n");
    const auto two = write("two.txt", "one\ntwo\n");
    const auto long_first = write("long.txt", std::string(100, 'x') + "\nshort\n");
    const auto crs = write("crs.txt", "x\r\r\n\r\nlast");
    struct Case {
        const char* name;
        FileReadWindowParams params;
        Lines lines;
        bool truncated;
        std::uint64_t next;
        std::uint64_t file_bytes;
    };
    const Case cases[] = {
        {"start_line 3 over CRLF", {crlf, 3, {}, {}}, {{3, 5, "c"}}, false, 7, 7},
        {"whole CRLF file", {crlf, {}, {}, {}}, {{1, 0, "a"}, {2, 3, "b"}, {3, 5, "c"}}, false, 7, 7},
        {"max_lines 2 on two lines", {two, {}, 2, {}}, {{1, 0, "one"}, {2, 4, "two"}}, true, 8, 8},
        {"max_lines 0 acts as 1", {two, {}, 0, {}}, {{1, 0, "one"}}, true, 4, 8},
        {"first line over max_bytes", {long_first, {}, {}, 50}, {}, true, 0, 107},
        {"byte budget stops before a line", {two, {}, {}, 5}, {{1, 0, "one"}}, true, 4, 8},
        {"carriage returns trimmed, last line unended",
         {crs, {}, {}, {}},
         {{1, 0, "x"}, {2, 4, ""}, {3, 6, "last"}},
         false,
         10,
         10},
        {"start beyond the end", {two, 9, {}, {}}, {}, false, 8, 8},
    };
    // Besides lines and offsets, each case checks that the response echoes the requested path.
    for (const auto& c : cases) {
        const auto r = window(c.params);
        EXPECT_EQ(lines_of(r), c.lines) << c.name;
        EXPECT_EQ(r.truncated, c.truncated) << c.name;
        EXPECT_EQ(r.next_byte_offset, c.next) << c.name;
        EXPECT_EQ(r.file_bytes, c.file_bytes) << c.name;
        EXPECT_EQ(r.path, c.params.path) << c.name;
    }
}

// Params are {path, query, case_insensitive, max_matches, snippet cap}. byte_offset is where the
// match starts, not where its line starts: "an error here" begins at 20 and "err" sits 3 bytes in,
// giving 23. The snippet is the line's first cap bytes, shortened to whole characters. With
// "error" at byte 9 of the multibyte line, a cap of 4 keeps "abc" and a cap of 6 keeps "abcé".
// Reaching max_matches sets truncated.
TEST_F(FileFixture, SearchTable) {
    const auto log = write("build.log", "ok\nERROR: x\nnothing\nan error here\n");
    // "é" is two bytes (3-4), "€" three (5-7): caps of 4 and 6 fall inside them.
    const auto multibyte = write("mb.txt", "abc\xc3\xa9\xe2\x82\xac error\n");
    // Searching this file for "\r" finds nothing, because the CR before the LF is stripped before
    // matching.
    const auto relative_line = write("cr.txt", "hit\r\n");
    using Matches = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>;
    struct Case {
        const char* name;
        FileSearchParams params;
        Matches matches;
        bool truncated;
    };
    const Case cases[] = {
        {"case-insensitive",
         {log, "Err", true, {}, {}},
         {{2, 3, "ERROR: x"}, {4, 23, "an error here"}},
         false},
        {"case-sensitive", {log, "Err", false, {}, {}}, {}, false},
        {"exact bytes", {log, "error", false, {}, {}}, {{4, 23, "an error here"}}, false},
        {"max_matches 1", {log, "r", false, 1, {}}, {{4, 24, "an error here"}}, true},
        {"max_matches 0 acts as 1", {log, "o", false, 0, {}}, {{1, 0, "ok"}}, true},
        {"cap inside a two-byte character", {multibyte, "error", false, {}, 4}, {{1, 9, "abc"}}, false},
        {"cap inside a three-byte character",
         {multibyte, "error", false, {}, 6},
         {{1, 9, "abc\xc3\xa9"}},
         false},
        {"cap at a character end",
         {multibyte, "error", false, {}, 8},
         {{1, 9, "abc\xc3\xa9\xe2\x82\xac"}},
         false},
        {"a terminator is not text", {relative_line, "\r", false, {}, {}}, {}, false},
    };
    for (const auto& c : cases) {
        const auto r = search(c.params);
        Matches got;
        for (const auto& m : r.matches) got.emplace_back(m.line, m.byte_offset, m.snippet);
        EXPECT_EQ(got, c.matches) << c.name;
        EXPECT_EQ(r.truncated, c.truncated) << c.name;
    }
    // With no match, the whole file is scanned, so bytes_scanned equals its size.
    EXPECT_EQ(search({log, "zzz", false, {}, {}}).bytes_scanned, fs::file_size(log));
}

// Every bad path must be refused by both handlers with the same error code. Exact messages are
// checked on the read side.
TEST_F(FileFixture, RefusalsTable) {
    const auto dir_path = dir / "sub";
    fs::create_directories(dir_path);
    // The non-UTF-8 bytes come after the line that "match" hits, so the search is refused even
    // though it already found a match.
    const auto binary_late = write("binary.txt", "match\nfine\n\xff\xfe\n");
    const auto binary_skipped = write("skipped.txt", "\xc3\n\nthird\n");
    const auto secret = write(".aws/credentials", "[default]\n");
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        IpcErrorCode code;
        std::string message;
        std::optional<std::uint64_t> start_line;
    };
    const std::vector<Case> cases = {
        {"relative", "src/main.cpp", IpcErrorCode::PathDenied,
         "path 'src/main.cpp' must be absolute (e.g. /home/you/project/notes.txt); the daemon has no "
         "workspace "
         "root and would otherwise resolve it against its own working directory",
         std::nullopt},
        {"missing", (dir / "nope.txt").string(), IpcErrorCode::FileNotFound,
         "'" + (dir / "nope.txt").string() + "' does not exist", std::nullopt},
        {"missing parent", (dir / "nope" / "x").string(), IpcErrorCode::FileNotFound,
         "'" + (dir / "nope" / "x").string() + "' does not exist", std::nullopt},
        {"directory (canonical path named)", (dir / "sub" / ".." / "sub").string(),
         IpcErrorCode::FileNotFound, "'" + dir_path.string() + "' is not a regular file", std::nullopt},
        {"sensitive suffix", secret.string(), IpcErrorCode::PathDenied,
         "path '" + secret.string() + "' matches a default-deny sensitive suffix (SECURITY.md §5)",
         std::nullopt},
        {"fifo", fifo.string(), IpcErrorCode::FileNotFound, "'" + fifo.string() + "' is not a regular file",
         std::nullopt},
        {"device", "/dev/zero", IpcErrorCode::FileNotFound, "'/dev/zero' is not a regular file",
         std::nullopt},
        {"non-UTF-8 in a skipped line", binary_skipped.string(), IpcErrorCode::FileBinary,
         "'" + binary_skipped.string() + "' contains non-UTF-8 bytes", 3},
        {"non-UTF-8 after the last match", binary_late.string(), IpcErrorCode::FileBinary,
         "'" + binary_late.string() + "' contains non-UTF-8 bytes", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = handlers::file_read_window(policy, {c.path, c.start_line, {}, {}});
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().code, c.code) << c.name;
        EXPECT_EQ(read.error().message, c.message) << c.name;
        auto found = handlers::file_search(policy, {c.path, "match", false, {}, {}});
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().code, c.code) << c.name;
    }
    // The path is relative too, yet the error concerns the query, so the empty-query check runs
    // before any path check.
    auto empty = handlers::file_search(policy, {"relative", "", false, {}, {}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, IpcErrorCode::OversizedRequest);
    EXPECT_EQ(empty.error().message, "query must be non-empty");
}

// The repo-only policy confines to dir/repo. The link sits textually inside the repo but resolves
// outside it, so the refusal names the resolved path.
TEST_F(FileFixture, PolicyAppliesToTheCanonicalPath) {
    const auto inside = write("repo/src/a.txt", "x\n");
    const auto outside = write("elsewhere/b.txt", "y\n");
    fs::create_directory_symlink(dir / "elsewhere", dir / "repo" / "link");
    policy = RouterPolicy::from_config(PolicyProfile::RepoOnly, dir / "repo", {});
    EXPECT_TRUE(handlers::file_read_window(policy, {inside, {}, {}, {}}));
    auto through_link = handlers::file_read_window(policy, {dir / "repo" / "link" / "b.txt", {}, {}, {}});
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().code, IpcErrorCode::PathDenied);
    EXPECT_EQ(through_link.error().message, "repo_only confines to $REPO_ROOT '" + (dir / "repo").string() +
                                                "'; '" + outside.string() + "' is outside it");
}

// check_path_policy resolves the link to an allowed file. That file is then replaced by a link to
// a sensitive one, and open_checked_file must judge the file it actually opens, reporting the
// secret's path.
TEST_F(FileFixture, LinkSwappedAfterTheChecksIsJudgedAgain) {
    const auto inside = write("repo/a.txt", "inside\n");
    const auto secret = write("secret/.netrc", "machine x password y\n");
    policy = RouterPolicy::from_config(PolicyProfile::DeveloperLocal, {}, {});
    const fs::path link = dir / "repo" / "current";
    fs::create_symlink(inside, link);
    auto checked = check_path_policy(policy, link, PolicyKind::ReadPath);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, inside);
    // The checked file itself is replaced by a link to a file the policy refuses.
    fs::remove(inside);
    fs::create_symlink(secret, inside);
    auto opened = open_checked_file(policy, *checked);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, IpcErrorCode::PathDenied);
    EXPECT_EQ(opened.error().message,
              "path '" + secret.string() + "' matches a default-deny sensitive suffix (SECURITY.md §5)");
}

TEST_F(FileFixture, HundredMegabyteLineStaysWithinTheCaps) {
    const fs::path big = dir / "big.txt";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, 'a');
        for (int i = 0; i < 100; ++i) out << block;
        out << "needle\nsecond\n";
    }
    const auto r = window({big, {}, {}, {}});
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.next_byte_offset, 0u);
    const auto second = window({big, 2, {}, {}});
    EXPECT_EQ(lines_of(second), (Lines{{2, (100u << 20) + 7, "second"}}));
    const auto hit = search({big, "NEEDLE", true, {}, 8});
    ASSERT_EQ(hit.matches.size(), 1u);
    EXPECT_EQ(hit.matches[0].byte_offset, 100u << 20);
    EXPECT_EQ(hit.matches[0].snippet, "aaaaaaaa");
    EXPECT_TRUE(hit.truncated);  // the scan bound was passed after the first line
}

// next(n) keeps the first n bytes of a line while text_length counts all of it. The first line is
// 8,191 'x', the two-byte "é" split across the buffer edge, and "tail", and it must still read as
// valid UTF-8. next returns an expected holding an optional: an error, a line, or nothing at the
// end of the file.
TEST(LineStream, KeepsOnlyWhatIsAskedAndJudgesUtf8AcrossBufferEdges) {
    char pattern[] = "/tmp/cw-lines-XXXXXX";
    const int raw = ::mkstemp(pattern);
    ASSERT_GE(raw, 0);
    ::close(raw);
    // A two-byte character straddles the 8,192-byte buffer edge; a needle straddles it too.
    std::string text(handlers::kLineReadBuffer - 1, 'x');
    text += "\xc3\xa9";
    text += "tail";
    // The first line ends at 8,198; 8,183 bytes on, "NEEDLE" spans the second buffer edge (16,384).
    const std::string needle_line = std::string(8183, 'y') + "NEEDLE\n";
    std::ofstream(pattern, std::ios::binary) << text << "\n" << needle_line << "\xe2\x82";
    auto fd = platform::open_cloexec(pattern, O_RDONLY);
    ASSERT_TRUE(fd);
    handlers::LineStream lines(fd->get());
    auto first = lines.next(3);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->valid_utf8);
    EXPECT_EQ((*first)->kept, "xxx");
    EXPECT_EQ((*first)->text_length, text.size());
    // The flag asks for case-insensitive matching, so "needle" finds "NEEDLE" 8,183 bytes into the
    // line even though it crosses a buffer edge. next(0, ...) keeps none of the text.
    const handlers::LineNeedle needle{"needle", true};
    auto second = lines.next(0, &needle);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->match_index, 8183u);
    auto last = lines.next(10);
    ASSERT_TRUE(last && *last);
    EXPECT_FALSE((*last)->valid_utf8);  // a sequence cut by the end of the file
    auto end = lines.next(10);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    ::unlink(pattern);
}

// A ScanLimit is a byte bound plus a stop predicate. In the 11-byte file, a bound of 3 ends
// exactly after "ab\n", and a bound of 5 cuts "cdef" to "cd" with complete false. A bound equal to
// the file size still reports cut. A predicate that already returns true stops before any read, at
// offset 0.
TEST(LineStream, ALimitEndsTheScanBetweenOrInsideALine) {
    char pattern[] = "/tmp/cw-lines-XXXXXX";
    const int raw = ::mkstemp(pattern);
    ASSERT_GE(raw, 0);
    ::close(raw);
    std::ofstream(pattern, std::ios::binary) << "ab\ncdef\ngh\n";  // lines at 0, 3 and 8; 11 bytes
    struct Case {
        const char* label;
        handlers::ScanLimit limit;
        std::vector<std::pair<std::string, bool>> lines;  // kept text, complete
        bool cut;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {"no limit reached", {100, {}}, {{"ab", true}, {"cdef", true}, {"gh", true}}, false, 11},
        {"at a line's end", {3, {}}, {{"ab", true}}, true, 3},
        {"inside a line", {5, {}}, {{"ab", true}, {"cd", false}}, true, 5},
        {"at the file's end: stopped at the bound all the same",
         {11, {}},
         {{"ab", true}, {"cdef", true}, {"gh", true}},
         true,
         11},
        {"stopped before the first read", {UINT64_MAX, [] { return true; }}, {}, true, 0},
    };
    // Each case opens the file again so that every stream starts at offset 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto fd = platform::open_cloexec(pattern, O_RDONLY);
        ASSERT_TRUE(fd);
        handlers::LineStream stream(fd->get(), c.limit);
        std::vector<std::pair<std::string, bool>> read;
        for (;;) {
            auto line = stream.next(10);
            ASSERT_TRUE(line);
            if (!*line) break;
            read.emplace_back((*line)->kept, (*line)->complete);
        }
        EXPECT_EQ(read, c.lines);
        EXPECT_EQ(stream.cut(), c.cut);
        EXPECT_EQ(stream.offset(), c.offset);
    }
    ::unlink(pattern);
}

// The shared token is cancelled before any call. Both handlers then still succeed, returning no
// lines or matches and marking the result truncated, while a fresh token yields the full result.
TEST_F(FileFixture, ACancelledReadOrSearchAnswersWhatItHasAsTruncated) {
    const fs::path log = write("log.txt", "one\ntwo\n");
    JobCancel cancel;
    cancel.request();
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        const JobCancel fresh;
        const JobCancel* token = cancelled ? &cancel : &fresh;
        auto read = handlers::file_read_window(policy, {log, {}, {}, {}}, token);
        ASSERT_TRUE(read);
        const auto& window = std::get<FileReadWindowResponse>(*read);
        EXPECT_EQ(window.lines.size(), cancelled ? 0u : 2u);
        EXPECT_EQ(window.truncated, cancelled);
        auto found = handlers::file_search(policy, {log, "two", false, {}, {}}, token);
        ASSERT_TRUE(found);
        const auto& search = std::get<FileSearchResponse>(*found);
        EXPECT_EQ(search.matches.size(), cancelled ? 0u : 1u);
        EXPECT_EQ(search.truncated, cancelled);
    }
}

}  // namespace
}  // namespace cw::daemon
