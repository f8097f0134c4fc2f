// The store's hot paths against their ceilings, measured in one run:
//  - audit `record` through the store actor versus a raw prepared single-row INSERT loop on a database
//    opened the same way (WAL, synchronous NORMAL, same schema);
//  - audit rows handed to the actor without waiting (the request path's `submit`), a queue's worth at a
//    time, and the actor thread's CPU time per row; then the same rows handed over a probe read's worth at
//    a time (`submit_all`: one message and one transaction for the read), beside them as a ratio, with the
//    kernel's part of that CPU, and the rows a probe's sink hands over (appends and patches of a bucket)
//    the same way; and what the actor thread can take, from its CPU per row, with each row a message and
//    a commit of its own (the awaited rows above) against a read's rows together;
//  - writes while another connection holds a read snapshot for a few seconds and after it lets go: how
//    long the WAL grew, the slowest write after the reader let go against the slowest before it came, and
//    how long until the log was cut back;
//  - the store function of a read's rows (`record_audit_batch`, several rows to a statement) against the
//    way it wrote them before, one statement per row with its texts copied, both in transactions of a
//    read's rows on databases opened the same way, interleaved: rows per second of this thread's CPU;
//  - registry search through the actor over 1,000 rule versions (250 rules, 4 versions each).
// Prints `name: value` lines; the headline (actor rate over raw rate) comes last.
// "--probe-rows [ROWS [PER_READ [sample]]]" runs only the probe's rows (or the sample rows of the other
// figures) through the actor (for perf or callgrind), and prints their rate, the actor's CPU per row and
// its kernel part; "--reader" only the writes under a
// reader.

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc_cpu.h"
#include "store/audit.h"
#include "store/audit_sink.h"
#include "store/database.h"
#include "store/store_actor.h"
#include "store/timestamp.h"

namespace {

using Clock = std::chrono::steady_clock;
using cw::store::AuditQuery;
using cw::store::Connection;
using cw::store::NewAuditRecord;

struct Figures {
    double rows_per_second;
    double p50_us;
    double p99_us;
};

Figures figures_of(std::vector<double> latencies_us, double seconds) {
    std::sort(latencies_us.begin(), latencies_us.end());
    auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
    return {static_cast<double>(latencies_us.size()) / seconds, at(0.50), at(0.99)};
}

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-bench-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path db(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

/// A probe's row as the router writes it: an append or a patch of one bucket (2 to 3 on a build log).
NewAuditRecord probe_record(int i) {
    NewAuditRecord record;
    record.action = i % 5 < 2 ? "bucket_append" : "bucket_patch_aggregation";
    record.subject = "bkt_0193d2a1c4e57b6f8a9b0c1d2e3f4a5b";
    record.decision = "info";
    record.actor = "router";
    return record;
}

NewAuditRecord sample_record(int i) {
    return NewAuditRecord{"bucket_append", fmt::format("bkt_{:032x}", i),        "info", "dev", std::nullopt,
                          "router",        R"({"seq":1,"kind":"compile_error"})"};
}

Connection open_or_die(const std::filesystem::path& path) {
    auto conn = cw::store::open_database(path);
    if (!conn) {
        std::fprintf(stderr, "open failed: %s\n", conn.error().display().c_str());
        std::exit(1);
    }
    return std::move(*conn);
}

/// Latencies and busy time of one method, collected over interleaved rounds.
struct Samples {
    std::vector<double> latencies_us;
    double seconds = 0;
    Figures figures() const { return figures_of(latencies_us, seconds); }
};

template <typename Insert>
void timed_rows(Samples& samples, int first, int rows, Insert insert) {
    const auto start = Clock::now();
    for (int i = first; i < first + rows; ++i) {
        const auto t0 = Clock::now();
        insert(i);
        samples.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    samples.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// The ceiling: the same INSERT prepared once, each row its own implicit transaction, no validation.
class RawInserter {
  public:
    explicit RawInserter(const std::filesystem::path& path) : conn_(open_or_die(path)) {
        auto stmt = conn_.prepare(
            "INSERT INTO audit_records (timestamp, action, subject, decision, profile, reason, actor, "
            "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!stmt) std::abort();
        stmt_ = std::move(*stmt);
    }
    void insert(int i) {
        const NewAuditRecord r = sample_record(i);
        auto now = cw::store::store_timestamp();
        if (!stmt_.bind_all(*now, r.action, r.subject, r.decision, r.profile, r.reason, r.actor,
                            r.metadata_json) ||
            !stmt_.run()) {
            std::abort();
        }
        stmt_.reset();
    }

  private:
    Connection conn_;
    cw::store::Statement stmt_;
};

double actor_concurrent_rate(cw::store::PersistentAudit& sink, int threads, int rows_each) {
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < rows_each; ++i) {
                if (!sink.record(sample_record(t * rows_each + i))) std::abort();
            }
        });
    }
    for (auto& w : writers) w.join();
    return threads * rows_each / std::chrono::duration<double>(Clock::now() - start).count();
}

/// CPU time of one thread so far: in all (the scheduler's count, to the nanosecond), and the part of it
/// spent in the kernel (in clock ticks).
struct ThreadCpu {
    double seconds = 0;
    double kernel_seconds = 0;
    ThreadCpu operator-(const ThreadCpu& before) const {
        return {seconds - before.seconds, kernel_seconds - before.kernel_seconds};
    }
};

/// The CPU time of this process's thread named `name` so far, from /proc (none when there is no such
/// thread).
ThreadCpu thread_cpu(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (comm_name != name) continue;
        ThreadCpu cpu;
        cpu.seconds = cw::bench::sched_count(task.path()).cpu_seconds;
        // The thread's system time is field 15.
        const auto fields = cw::bench::stat_fields(task.path() / "stat");
        if (fields.size() < 13) return cpu;
        cpu.kernel_seconds = cw::bench::tick_seconds(fields[12]);
        return cpu;
    }
    return {};
}

double thread_cpu_seconds(std::string_view name) {
    return thread_cpu(name).seconds;
}

struct PostedFigures {
    double rows_per_second;
    double actor_cpu_us_per_row;
    double actor_kernel_us_per_row = 0;
};

/// Rows handed over with `submit` in bursts of up to a queue's worth, each burst waited for by one count
/// (served behind every row), as the request path hands them over under load.
PostedFigures posted_rate(cw::store::PersistentAudit& sink, int rows) {
    constexpr int kBurst = 1000;
    const double cpu_before = thread_cpu_seconds("cw-store-actor");
    const auto start = Clock::now();
    for (int first = 0; first < rows; first += kBurst) {
        for (int i = first; i < std::min(rows, first + kBurst); ++i) {
            if (!sink.submit(sample_record(i))) std::abort();
        }
        (void)sink.count();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu_seconds("cw-store-actor") - cpu_before;
    return {rows / seconds, cpu * 1e6 / rows};
}

/// Rows handed over as a probe's reads hand them, `per_read` at a time with `submit_all`, in bursts of a
/// queue's worth of rows, each burst waited for by one count.
PostedFigures read_batched_rate(cw::store::PersistentAudit& sink, int rows, int per_read,
                                NewAuditRecord (*make)(int) = sample_record) {
    constexpr int kBurst = 1000;
    const ThreadCpu cpu_before = thread_cpu("cw-store-actor");
    const auto start = Clock::now();
    for (int first = 0; first < rows; first += kBurst) {
        for (int read = first; read < std::min(rows, first + kBurst); read += per_read) {
            cw::store::AuditRows batch;
            batch.reserve(static_cast<std::size_t>(per_read));
            for (int i = read; i < std::min(rows, read + per_read); ++i) batch.add(make(i));
            if (!sink.submit_all(std::move(batch))) std::abort();
        }
        (void)sink.count();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ThreadCpu cpu = thread_cpu("cw-store-actor") - cpu_before;
    return {rows / seconds, cpu.seconds * 1e6 / rows, cpu.kernel_seconds * 1e6 / rows};
}

double this_thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// A read's rows as the store function wrote them before: one INSERT per row, its texts copied and its
/// bindings cleared after each, every row stamped and checked.
std::uint64_t one_statement_per_row(Connection& conn, const std::vector<NewAuditRecord>& rows) {
    static const std::string insert_sql =
        "INSERT INTO audit_records (timestamp, action, subject, decision, profile, reason, actor, "
        "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    std::uint64_t stored = 0;
    for (const NewAuditRecord& r : rows) {
        if (r.action.empty() || r.subject.size() > cw::store::MAX_AUDIT_SUBJECT_BYTES) continue;
        auto now = cw::store::store_timestamp();
        auto insert = conn.prepare_cached(insert_sql);
        if (!now || !insert) std::abort();
        if (!insert->bind_all(*now, r.action, r.subject, r.decision, r.profile, r.reason, r.actor,
                              r.metadata_json) ||
            !insert->run())
            std::abort();
        ++stored;
    }
    return stored;
}

struct BatchFunctionFigures {
    double before_rows_per_cpu_s = 0;
    double now_rows_per_cpu_s = 0;
};

/// Both ways over the same rows, `per_read` to a transaction, interleaved in rounds; CPU of this thread.
BatchFunctionFigures batch_function_rates(const ScratchDir& dir, int rows, int per_read) {
    Connection before_conn = open_or_die(dir.db(fmt::format("before-{}.db", per_read).c_str()));
    Connection now_conn = open_or_die(dir.db(fmt::format("now-{}.db", per_read).c_str()));
    std::vector<std::vector<NewAuditRecord>> reads;
    for (int first = 0; first < rows; first += per_read) {
        std::vector<NewAuditRecord> read;
        for (int i = first; i < std::min(rows, first + per_read); ++i) read.push_back(sample_record(i));
        reads.push_back(std::move(read));
    }
    const auto in_transaction = [](Connection& conn, auto&& write) {
        auto tx = cw::store::Transaction::begin(conn, "BEGIN IMMEDIATE");
        if (!tx) std::abort();
        write();
        if (!tx->commit()) std::abort();
    };
    constexpr int kRounds = 6;
    double before_cpu = 0, now_cpu = 0;
    std::uint64_t before_rows = 0, now_rows = 0;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = this_thread_cpu_seconds();
        for (const auto& read : reads)
            in_transaction(before_conn, [&] { before_rows += one_statement_per_row(before_conn, read); });
        double t1 = this_thread_cpu_seconds();
        before_cpu += t1 - t0;
        for (const auto& read : reads) {
            in_transaction(now_conn, [&] {
                auto outcome = cw::store::record_audit_batch(now_conn, read);
                if (!outcome || outcome->dropped) std::abort();
                now_rows += outcome->stored;
            });
        }
        now_cpu += this_thread_cpu_seconds() - t1;
    }
    auto check = cw::store::audit_count(now_conn);
    auto check_before = cw::store::audit_count(before_conn);
    if (!check || !check_before || *check != *check_before) std::abort();
    return {static_cast<double>(before_rows) / before_cpu, static_cast<double>(now_rows) / now_cpu};
}

struct ReaderFigures {
    double wal_peak_mb = 0;
    double slowest_before_ms = 0;
    double slowest_after_ms = 0;
    std::size_t after_writes = 0;
    std::size_t after_over_50_ms = 0;  // writes after the reader let go that took longer than 50 ms
    double cut_after_s = -1;
    double final_wal_mb = 0;
    double rows_per_second = 0;
};

double file_mb(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

/// Rows of 2 KiB written back to back, each awaited, for `phase` without a reader, `phase` while another
/// connection holds a read snapshot, and after it let go until the log is cut back to 16 MiB (the file
/// shrinks a step at each new start of the log) or four times `phase` have passed.
ReaderFigures writes_under_a_reader(const std::filesystem::path& db, std::chrono::seconds phase) {
    auto client = cw::store::StoreClient::spawn(db);
    if (!client) std::abort();
    cw::store::PersistentAudit sink(*client);
    NewAuditRecord row = sample_record(0);
    row.metadata_json = "\"" + std::string(2000, 'm') + "\"";
    const std::filesystem::path wal = db.string() + "-wal";
    ReaderFigures figures;
    std::uint64_t rows = 0;
    // `each` runs after every row and says whether to go on.
    const auto write_for = [&](std::chrono::seconds length, double& slowest_ms, auto&& each) {
        const auto until = Clock::now() + length;
        for (bool go_on = true; go_on && Clock::now() < until;) {
            const auto t0 = Clock::now();
            if (!sink.record(row)) std::abort();
            ++rows;
            slowest_ms =
                std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            go_on = each();
        }
    };
    const auto start = Clock::now();
    write_for(phase, figures.slowest_before_ms, [] { return true; });
    sqlite3* reader = nullptr;
    if (sqlite3_open(db.c_str(), &reader) != SQLITE_OK ||
        sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM audit_records;", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
        std::abort();
    double ignored = 0;
    write_for(phase, ignored, [&] {
        figures.wal_peak_mb = std::max(figures.wal_peak_mb, file_mb(wal));
        return true;
    });
    (void)sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    const auto released = Clock::now();
    double last_after_ms = 0;
    write_for(4 * phase, last_after_ms, [&] {
        ++figures.after_writes;
        if (last_after_ms > 50.0) ++figures.after_over_50_ms;
        figures.slowest_after_ms = std::max(figures.slowest_after_ms, last_after_ms);
        last_after_ms = 0;
        if (file_mb(wal) > 16.0) return true;
        figures.cut_after_s = std::chrono::duration<double>(Clock::now() - released).count();
        return false;
    });
    figures.final_wal_mb = file_mb(wal);
    figures.rows_per_second = rows / std::chrono::duration<double>(Clock::now() - start).count();
    (void)client->shutdown();
    return figures;
}

void print_reader_figures(const ReaderFigures& held) {
    std::printf("reader_held_wal_peak_mb: %.1f\n", held.wal_peak_mb);
    std::printf("reader_rows_per_s: %.0f\n", held.rows_per_second);
    std::printf("reader_slowest_write_before_ms: %.2f\n", held.slowest_before_ms);
    std::printf("reader_slowest_write_after_release_ms: %.2f\n", held.slowest_after_ms);
    std::printf("reader_writes_after_release_over_50_ms: %zu of %zu\n", held.after_over_50_ms,
                held.after_writes);
    std::printf("reader_slowest_after_over_before: %.2f\n", held.slowest_after_ms / held.slowest_before_ms);
    std::printf("reader_wal_cut_to_16_mib_after_s: %.2f\n", held.cut_after_s);
    std::printf("reader_final_wal_mb: %.1f\n", held.final_wal_mb);
}

// A registry of 250 rules with 4 versions each, worded from a small build-log vocabulary: a word of a query
// matches a few percent of the versions, as searches of a real registry do.
constexpr const char* kVocabulary[] = {
    "compile",    "linker",   "panic",    "timeout",   "denied",      "missing",   "warning",  "failed",
    "header",     "symbol",   "package",  "network",   "disk",        "memory",    "thread",   "socket",
    "permission", "syntax",   "import",   "module",    "crate",       "target",    "recipe",   "test",
    "assert",     "fixture",  "collect",  "docker",    "volume",      "cache",     "trim",     "reclaim",
    "usage",      "quota",    "lock",     "deadlock",  "retry",       "abort",     "signal",   "core",
    "dump",       "stack",    "overflow", "underflow", "null",        "pointer",   "segfault", "leak",
    "handle",     "file",     "path",     "directory", "mount",       "device",    "driver",   "kernel",
    "config",     "option",   "flag",     "version",   "upgrade",     "downgrade", "conflict", "resolve",
    "dependency", "registry", "mirror",   "proxy",     "certificate", "token",     "login",    "session",
    "shell",      "command",  "script",   "binary",    "library",     "archive",   "checksum", "mismatch",
};
constexpr std::size_t kVocabularySize = sizeof kVocabulary / sizeof kVocabulary[0];

cw::core::RuleDefinition bench_rule(int rule, int version, std::mt19937& random) {
    auto word = [&] { return std::string(kVocabulary[random() % kVocabularySize]); };
    cw::core::RuleDefinition definition;
    definition.id = fmt::format("bench.{}-{:03}", kVocabulary[rule % kVocabularySize], rule);
    definition.version = 1;
    definition.kind = cw::core::RuleKind::Keyword;
    definition.status = cw::core::RuleStatus::Active;
    definition.severity = cw::core::Severity::High;
    definition.event_kind = word() + "_" + word();
    definition.keywords = std::vector<std::string>{word()};
    definition.summary_template = fmt::format("{} {} {} {} (v{})", word(), word(), word(), word(), version);
    definition.tags = {word()};
    if (const auto second = word(); second != definition.tags.front()) definition.tags.push_back(second);
    return definition;
}

Figures search_loop(const cw::store::StoreClient& client, const std::vector<std::string>& queries,
                    int rounds) {
    std::vector<double> latencies;
    latencies.reserve(rounds);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto hits = client.search_rules(queries[i % queries.size()], std::nullopt);
        if (!hits) {
            std::fprintf(stderr, "search failed: %s\n", hits.error().display().c_str());
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return figures_of(std::move(latencies), std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--probe-rows") {
        // Only a probe's rows, a read's worth to a message, through the actor: for a profiler or callgrind.
        const int rows = argc > 2 ? std::atoi(argv[2]) : 200000;
        const int per_read = argc > 3 ? std::atoi(argv[3]) : 32;
        ScratchDir dir;
        auto client = cw::store::StoreClient::start(open_or_die(dir.db("probe.db")));
        if (!client) std::abort();
        cw::store::PersistentAudit sink(*client);
        const bool sample = argc > 4 && std::string_view(argv[4]) == "sample";
        const PostedFigures probe =
            read_batched_rate(sink, rows, per_read, sample ? sample_record : probe_record);
        (void)client->shutdown();
        std::printf("probe_rows_read_batched_rows_per_s: %.0f\n", probe.rows_per_second);
        std::printf("probe_rows_read_batched_cpu_us_per_row: %.2f\n", probe.actor_cpu_us_per_row);
        std::printf("probe_rows_read_batched_kernel_us_per_row: %.2f\n", probe.actor_kernel_us_per_row);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--reader") {
        // Only the writes under a reader and after it lets go.
        ScratchDir dir;
        print_reader_figures(writes_under_a_reader(dir.db("reader.db"), std::chrono::seconds(3)));
        return 0;
    }
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    constexpr int kRounds = 10;
    ScratchDir dir;

    // Raw loop, store function alone, and the actor, interleaved in rounds so that machine noise and the
    // growth of each file fall on all three alike.
    RawInserter raw_inserter(dir.db("raw.db"));
    Connection direct_conn = open_or_die(dir.db("direct.db"));
    auto client = cw::store::StoreClient::start(open_or_die(dir.db("actor.db")));
    if (!client) std::abort();
    cw::store::PersistentAudit sink(*client);

    for (int i = 0; i < 1000; ++i) {
        raw_inserter.insert(i);
        (void)cw::store::record_audit(direct_conn, sample_record(i));
        (void)sink.record(sample_record(i));
    }
    Samples raw_samples, direct_samples, actor_samples;
    double actor_alone_cpu = 0;  // the actor's CPU over the awaited rows: one message and one commit each
    const int per_round = rows / kRounds;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * per_round;
        timed_rows(raw_samples, first, per_round, [&](int i) { raw_inserter.insert(i); });
        timed_rows(direct_samples, first, per_round, [&](int i) {
            if (!cw::store::record_audit(direct_conn, sample_record(i))) std::abort();
        });
        const double cpu_before = thread_cpu_seconds("cw-store-actor");
        timed_rows(actor_samples, first, per_round, [&](int i) {
            if (!sink.record(sample_record(i))) std::abort();
        });
        actor_alone_cpu += thread_cpu_seconds("cw-store-actor") - cpu_before;
    }
    const double alone_cpu_us_per_row = actor_alone_cpu * 1e6 / (per_round * kRounds);
    const Figures raw = raw_samples.figures();
    const Figures direct = direct_samples.figures();
    const Figures actor = actor_samples.figures();
    const double concurrent = actor_concurrent_rate(sink, 4, rows / 4);
    // Three runs of the posted rows, the median taken.
    std::vector<PostedFigures> posted_runs;
    for (int run = 0; run < 3; ++run) posted_runs.push_back(posted_rate(sink, rows));
    std::sort(posted_runs.begin(), posted_runs.end(),
              [](const auto& a, const auto& b) { return a.rows_per_second < b.rows_per_second; });
    const PostedFigures posted = posted_runs[1];
    // A file watch at grep's speed hands the store some 30 event rows a read; the median of three runs.
    constexpr int kRowsPerRead = 32;
    std::vector<PostedFigures> batched_runs;
    for (int run = 0; run < 3; ++run) batched_runs.push_back(read_batched_rate(sink, rows, kRowsPerRead));
    std::sort(batched_runs.begin(), batched_runs.end(),
              [](const auto& a, const auto& b) { return a.rows_per_second < b.rows_per_second; });
    const PostedFigures batched = batched_runs[1];
    // The same with the rows a probe's sink hands over (an append or a patch of one bucket, no optional
    // field but the actor), as a command's or a file watch's reads do.
    std::vector<PostedFigures> probe_runs;
    for (int run = 0; run < 3; ++run)
        probe_runs.push_back(read_batched_rate(sink, rows, kRowsPerRead, probe_record));
    std::sort(probe_runs.begin(), probe_runs.end(),
              [](const auto& a, const auto& b) { return a.actor_cpu_us_per_row < b.actor_cpu_us_per_row; });
    const PostedFigures probe = probe_runs[1];
    std::printf("raw_insert_rows_per_s: %.0f\n", raw.rows_per_second);
    std::printf("raw_insert_p50_us: %.2f\n", raw.p50_us);
    std::printf("raw_insert_p99_us: %.2f\n", raw.p99_us);
    std::printf("direct_record_rows_per_s: %.0f\n", direct.rows_per_second);
    std::printf("direct_record_p50_us: %.2f\n", direct.p50_us);
    std::printf("direct_record_p99_us: %.2f\n", direct.p99_us);
    std::printf("actor_record_rows_per_s: %.0f\n", actor.rows_per_second);
    std::printf("actor_record_p50_us: %.2f\n", actor.p50_us);
    std::printf("actor_record_p99_us: %.2f\n", actor.p99_us);
    std::printf("actor_record_4_threads_rows_per_s: %.0f\n", concurrent);
    std::printf("actor_posted_rows_per_s: %.0f\n", posted.rows_per_second);
    std::printf("actor_posted_cpu_us_per_row: %.2f\n", posted.actor_cpu_us_per_row);
    std::printf("actor_read_batched_rows_per_read: %d\n", kRowsPerRead);
    std::printf("actor_read_batched_rows_per_s: %.0f\n", batched.rows_per_second);
    std::printf("actor_read_batched_cpu_us_per_row: %.2f\n", batched.actor_cpu_us_per_row);
    std::printf("actor_read_batched_kernel_us_per_row: %.2f\n", batched.actor_kernel_us_per_row);
    std::printf("actor_probe_rows_read_batched_rows_per_s: %.0f\n", probe.rows_per_second);
    std::printf("actor_probe_rows_read_batched_cpu_us_per_row: %.2f\n", probe.actor_cpu_us_per_row);
    std::printf("actor_probe_rows_read_batched_kernel_us_per_row: %.2f\n", probe.actor_kernel_us_per_row);
    std::printf("read_batched_over_posted_rate: %.3f\n", batched.rows_per_second / posted.rows_per_second);
    // Each row a message and a commit of its own is how a probe's rows were written while the store kept
    // up with them.
    std::printf("actor_alone_cpu_us_per_row: %.2f\n", alone_cpu_us_per_row);
    std::printf("actor_alone_capacity_rows_per_s: %.0f\n", 1e6 / alone_cpu_us_per_row);
    std::printf("actor_read_batched_capacity_rows_per_s: %.0f\n", 1e6 / batched.actor_cpu_us_per_row);
    std::printf("read_batched_over_alone_capacity: %.2f\n",
                alone_cpu_us_per_row / batched.actor_cpu_us_per_row);
    for (const int per_read : {4, 32, 256}) {
        const BatchFunctionFigures batch = batch_function_rates(dir, rows, per_read);
        std::printf("batch_function_%d_rows_a_read_one_statement_per_row_rows_per_cpu_s: %.0f\n", per_read,
                    batch.before_rows_per_cpu_s);
        std::printf("batch_function_%d_rows_a_read_rows_per_cpu_s: %.0f\n", per_read,
                    batch.now_rows_per_cpu_s);
        std::printf("batch_function_%d_rows_a_read_over_one_statement_per_row: %.2f\n", per_read,
                    batch.now_rows_per_cpu_s / batch.before_rows_per_cpu_s);
    }
    std::fflush(stdout);

    print_reader_figures(writes_under_a_reader(dir.db("reader.db"), std::chrono::seconds(3)));
    std::fflush(stdout);

    std::mt19937 random(20261215);
    for (int version = 1; version <= 4; ++version) {
        for (int rule = 0; rule < 250; ++rule) {
            if (!client->create_rule_version(bench_rule(rule, version, random))) std::abort();
        }
    }
    std::vector<std::string> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(kVocabulary[random() % kVocabularySize]);
    for (int i = 0; i < 32; ++i) {
        queries.push_back(fmt::format("{} {}", kVocabulary[random() % kVocabularySize],
                                      kVocabulary[random() % kVocabularySize]));
    }
    for (const char* hostile :
         {"say \"hello", "linker OR panic", "NEAR(disk quota)", "comp*", "rule_id:bench"}) {
        queries.push_back(hostile);
    }
    (void)search_loop(*client, queries, 500);
    const Figures search = search_loop(*client, queries, 5000);
    // The worst case: one word in the id of every version (1,000 matches ranked for 50 hits).
    const Figures every = search_loop(*client, {"bench"}, 1000);
    (void)client->shutdown();

    std::printf("search_1000_versions_per_s: %.0f\n", search.rows_per_second);
    std::printf("search_1000_versions_p50_us: %.2f\n", search.p50_us);
    std::printf("search_1000_versions_p99_us: %.2f\n", search.p99_us);
    std::printf("search_term_in_every_version_p50_us: %.2f\n", every.p50_us);
    std::printf("search_term_in_every_version_p99_us: %.2f\n", every.p99_us);
    std::printf("actor_over_raw_rate: %.3f\n", actor.rows_per_second / raw.rows_per_second);
    return 0;
}
