#include "store/store_actor.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/overloaded.h"
#include "store/channel.h"
#include "store/database.h"
#include "store/lock_wait.h"
#include "store/rule_json.h"

namespace cw::store {

namespace {

/// Set on every actor thread: a sender there must not wait for a slot that only it could free.
thread_local bool on_actor_thread = false;

/// The answer path of `call_async`: a message dropped unanswered (the actor ended first) still tells
/// its caller.
class AsyncReply {
  public:
    AsyncReply() = default;
    explicit AsyncReply(StoreDone done) : done_(std::move(done)) {}
    AsyncReply(AsyncReply&&) noexcept = default;
    AsyncReply& operator=(AsyncReply&&) noexcept = default;
    ~AsyncReply() {
        if (done_) send(std::unexpected(StoreError::unavailable("store actor dropped reply channel")));
    }
    explicit operator bool() const { return static_cast<bool>(done_); }
    void send(StoreResult result) {
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(result));
    }

  private:
    StoreDone done_;
};

/// One queued operation; answered through `reply` (a waiting `call`), `then` (`call_async`) or not at
/// all (`post`).
struct Message {
    StoreOp operation;
    OneShot<StoreResult>::Sender reply;
    AsyncReply then;
    /// When it was handed over: its wait for a lock another connection holds counts from here.
    LockWait::Clock::time_point queued_at = LockWait::Clock::now();

    /// Whether someone waits for its answer.
    bool awaited() const { return static_cast<bool>(then) || static_cast<bool>(reply); }

    void answer(StoreResult result) {
        if (then) {
            then.send(std::move(result));
        } else {
            reply.send(std::move(result));
        }
    }
};

using OperationChannel = BoundedChannel<Message>;

bool is_audit_op(const StoreOp& operation) {
    return std::holds_alternative<op::RecordAudit>(operation) ||
           std::holds_alternative<op::RecordAuditBatch>(operation);
}

/// Whether a message handed over without a waiter wakes an actor that waits for more rows: only one that
/// is not an audit write does (an awaited one always does).
bool wakes(const StoreOp& operation) {
    return !is_audit_op(operation);
}

template <typename T>
std::string debug_items(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].debug_text();
    }
    return out + "]";
}

template <typename Value, typename Wrap>
StoreResult wrap(std::expected<Value, StoreError> result, Wrap wrap_value) {
    if (!result) return std::unexpected(std::move(result.error()));
    return StoreReply{wrap_value(std::move(*result))};
}

StoreResult wrap_unit(std::expected<void, StoreError> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return StoreReply{reply::Unit{}};
}

}  // namespace

std::string_view op_name(const StoreOp& operation) {
    static constexpr std::string_view names[] = {"EnsureAudit",
                                                 "EnsureRegistry",
                                                 "RecordAudit",
                                                 "AuditSince",
                                                 "AuditCount",
                                                 "ListActiveRuleDefsScoped",
                                                 "SearchRules",
                                                 "GetRuleVersion",
                                                 "GetLatestRule",
                                                 "CreateRuleVersion",
                                                 "RecordActivationScoped",
                                                 "ImportRulePackByName",
                                                 "DeactivateRuleScoped",
                                                 "Shutdown",
                                                 "RecordAuditBatch"};
    return names[operation.index()];
}

std::string debug_text(const StoreReply& answer) {
    return std::visit(
        core::Overloaded{
            [](const reply::Unit&) { return std::string("Unit"); },
            [](const reply::AuditId& r) { return fmt::format("AuditId({})", r.id); },
            [](const reply::AuditRows& r) { return fmt::format("AuditRows({})", debug_items(r.rows)); },
            [](const reply::AuditCount& r) { return fmt::format("AuditCount({})", r.count); },
            [](const reply::ActiveRuleDefs& r) {
                return fmt::format("ActiveRuleDefs({})", debug_items(r.defs));
            },
            [](const reply::RuleSearchHits& r) {
                return fmt::format("RuleSearchHits({})", debug_items(r.hits));
            },
            [](const reply::OptionalRuleDef& r) {
                return r.definition
                           ? fmt::format("OptionalRuleDef(Some({}))", rule_definition_debug(*r.definition))
                           : std::string("OptionalRuleDef(None)");
            },
            [](const reply::Version& r) { return fmt::format("Version({})", r.version); },
            [](const reply::Import& r) { return fmt::format("Import({})", r.result.debug_text()); },
            [](const reply::Bool& r) { return fmt::format("Bool({})", r.value); },
            [](const reply::AuditBatch& r) {
                return fmt::format("AuditBatch {{ stored: {}, dropped: {} }}", r.stored, r.dropped);
            },
        },
        answer);
}

StoreResult run_store_function(Connection& conn, StoreOp& operation) {
    return std::visit(
        core::Overloaded{
            [&](op::EnsureAudit&) { return wrap_unit(ensure_audit_schema(conn)); },
            [&](op::EnsureRegistry&) { return wrap_unit(ensure_registry_schema(conn)); },
            [&](op::RecordAudit& o) {
                return wrap(record_audit(conn, o.record), [](std::int64_t id) { return reply::AuditId{id}; });
            },
            [&](op::RecordAuditBatch& o) {
                return wrap(record_audit_batch(conn, o.records), [](AuditBatchOutcome outcome) {
                    return reply::AuditBatch{outcome.stored, outcome.dropped,
                                             std::move(outcome.last_failure)};
                });
            },
            [&](op::AuditSince& o) {
                return wrap(audit_since(conn, o.query),
                            [](std::vector<AuditRow> rows) { return reply::AuditRows{std::move(rows)}; });
            },
            [&](op::AuditCount&) {
                return wrap(audit_count(conn), [](std::uint64_t n) { return reply::AuditCount{n}; });
            },
            [&](op::ListActiveRuleDefsScoped&) {
                return wrap(list_active_rule_defs_scoped(conn), [](ActiveRuleList list) {
                    return reply::ActiveRuleDefs{std::move(list.defs), std::move(list.unreadable)};
                });
            },
            [&](op::SearchRules& o) {
                return wrap(search_rules(conn, o.query, o.limit), [](std::vector<RuleSearchHit> hits) {
                    return reply::RuleSearchHits{std::move(hits)};
                });
            },
            [&](op::GetRuleVersion& o) {
                return wrap(get_rule_version(conn, o.rule_id, o.version),
                            [](std::optional<core::RuleDefinition> d) {
                                return reply::OptionalRuleDef{std::move(d)};
                            });
            },
            [&](op::GetLatestRule& o) {
                return wrap(get_latest_rule(conn, o.rule_id), [](std::optional<core::RuleDefinition> d) {
                    return reply::OptionalRuleDef{std::move(d)};
                });
            },
            [&](op::CreateRuleVersion& o) {
                return wrap(create_rule_version(conn, o.definition),
                            [](std::uint32_t v) { return reply::Version{v}; });
            },
            [&](op::RecordActivationScoped& o) {
                return wrap_unit(
                    record_activation_scoped(conn, o.rule_id, o.version, o.scope, o.profile, o.actor));
            },
            [&](op::ImportRulePackByName& o) {
                return wrap(import_rule_pack_by_name(conn, o.name, o.activate),
                            [](ImportResult r) { return reply::Import{std::move(r)}; });
            },
            [&](op::DeactivateRuleScoped& o) {
                return wrap(deactivate_rule_scoped(conn, o.rule_id, o.version, o.scope),
                            [](bool changed) { return reply::Bool{changed}; });
            },
            [&](op::Shutdown&) { return StoreResult{reply::Unit{}}; },
        },
        operation);
}

namespace store_actor {

/// One operation under the failure guard: an exception thrown by the store function is answered as
/// store unavailable and reported on stderr; the guards it passes (an open transaction) roll back.
StoreResult run_op(Connection& conn, StoreOp& operation, const StoreFunctions& functions) {
    std::string message;
    try {
        return functions(conn, operation);
    } catch (const std::exception& failure) {
        message = failure.what();
    } catch (const std::string& failure) {
        message = failure;
    } catch (const char* failure) {
        message = failure ? failure : "unknown panic payload";
    } catch (...) {
        message = "unknown panic payload";
    }
    std::fprintf(stderr, "cinderwickd: store op panicked, store actor survived: %s\n", message.c_str());
    std::fflush(stderr);
    return std::unexpected(StoreError::unavailable("store operation panicked: " + message));
}

namespace {

/// Audit rows queued together are written in one transaction: one commit (one log sync) instead of one per
/// message. Capped so that the operations queued behind a long run of rows still get their turn.
constexpr std::size_t kAuditBatchLimit = 256;
/// Rows of one transaction beyond which no further message joins it (a message of many rows is never split).
constexpr std::size_t kAuditBatchRows = 2048;
/// How long rows that nobody waits for wait for more to join their transaction when nothing else is queued:
/// rows handed over in quick succession (a probe's reads) then share one commit instead of one apiece. No
/// more rows wait than a batch takes, and a message that is awaited, or not an audit write, ends the wait.
/// The actor sleeps meanwhile: the rows handed over without a waiter do not wake it (see `wakes`).
constexpr std::chrono::milliseconds kAuditLinger{5};

bool is_audit_write(const Message& message) {
    return is_audit_op(message.operation);
}

std::size_t rows_of(const Message& message) {
    const auto* batch = std::get_if<op::RecordAuditBatch>(&message.operation);
    return batch ? batch->records.size() : 1;
}

SqliteResult<void> run_cached(Connection& conn, const std::string& sql) {
    auto statement = conn.prepare_cached(sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->run();
}

const std::string kSavepoint = "SAVEPOINT audit_row";
const std::string kRelease = "RELEASE audit_row";
const std::string kRollbackTo = "ROLLBACK TO audit_row";

StoreError store_busy() {
    return StoreError::sqlite(std::string(kStoreBusy));
}

/// Whether a lock another connection holds keeps the actor's writes out: set when a wait runs out,
/// cleared when a write goes through again.
class LockedOut {
  public:
    explicit LockedOut(Connection& conn, LockWait& wait) : conn_(conn), wait_(wait) {}

    /// Sets the deadline of an operation (or batch) whose oldest part was queued at `queued_at`.
    void begin(LockWait::Clock::time_point queued_at) {
        auto deadline = queued_at + kBusyWait;
        if (locked_) deadline = std::min(deadline, LockWait::Clock::now() + kLockedWait);
        wait_.wait_until(deadline);
        changes_ = sqlite3_total_changes64(conn_.handle());
    }
    /// After the operation: whether its wait ran out.
    bool end() {
        if (wait_.gave_up()) {
            locked_ = true;
        } else if (sqlite3_total_changes64(conn_.handle()) != changes_) {
            locked_ = false;
        }
        return wait_.gave_up();
    }

  private:
    Connection& conn_;
    LockWait& wait_;
    bool locked_ = false;
    sqlite3_int64 changes_ = 0;
};

}  // namespace

/// Where the reports of dropped audit rows go; shared by the client handles and the actor.
struct DropReporter {
    std::mutex mutex;
    DroppedAuditRows report;
    std::chrono::milliseconds interval = StoreClient::kDropReportInterval;
};

namespace {

/// The audit rows the actor could not write and has not told of yet. Told at most once per interval: a drop
/// after a quiet interval at once, later ones when the interval since the last report is over.
class DroppedRows {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DroppedRows(std::shared_ptr<DropReporter> reporter) : reporter_(std::move(reporter)) {}

    void add(std::uint64_t rows, const StoreError& failure) {
        if (rows == 0) return;
        pending_ += rows;
        last_failure_ = failure;
        if (Clock::now() >= next_report_) tell();
    }

    /// When what is pending is to be told; none while nothing is.
    std::optional<Clock::time_point> due() const {
        if (pending_ == 0) return std::nullopt;
        return next_report_;
    }

    /// Tells what is pending once its time has come; with no one to tell yet, keeps it for later.
    void tell() {
        if (pending_ == 0 || !last_failure_) return;
        const auto now = Clock::now();
        if (now < next_report_) return;
        std::lock_guard lock(reporter_->mutex);
        if (!reporter_->report) {
            // Kept for whoever is told later; looked at again in a moment.
            next_report_ = now + kUntoldRecheck;
            return;
        }
        next_report_ = now + reporter_->interval;
        try {
            reporter_->report(pending_, *last_failure_);
        } catch (...) {
        }
        pending_ = 0;
        last_failure_.reset();
    }

  private:
    static constexpr std::chrono::seconds kUntoldRecheck{1};

    std::shared_ptr<DropReporter> reporter_;
    std::uint64_t pending_ = 0;
    std::optional<StoreError> last_failure_;
    Clock::time_point next_report_{};
};

/// Serves the queue in order; a message taken while collecting a batch that does not belong to it is held
/// and served next.
class Server {
  public:
    /// `linger`: rows nobody waits for may wait `kAuditLinger` for more (not while the actor stops).
    Server(Connection& conn, OperationChannel& channel, const StoreFunctions& functions, LockedOut& locked,
           DroppedRows& dropped, bool linger)
        : conn_(conn),
          channel_(channel),
          functions_(functions),
          locked_(locked),
          dropped_(dropped),
          linger_(linger) {
        batch_.reserve(kAuditBatchLimit);
        results_.reserve(kAuditBatchLimit);
    }

    /// The next message, waiting for it until `deadline` when one is given (`timed_out` says it passed).
    /// The wait spins a moment first only after an awaited message: its caller may well send the next one
    /// at once, while a probe's next rows come a read later.
    std::optional<Message> next(std::optional<LockWait::Clock::time_point> deadline, bool& timed_out) {
        timed_out = false;
        if (held_) return std::exchange(held_, std::nullopt);
        if (deadline) return channel_.recv_until(*deadline, timed_out);
        return channel_.recv(/*spin=*/served_awaited_);
    }
    std::optional<Message> next_queued() {
        if (held_) return std::exchange(held_, std::nullopt);
        return channel_.try_recv();
    }

    /// Runs a message that is not `Shutdown` and answers it; an audit write takes the audit writes queued
    /// right behind it along, without waiting for more to come.
    void serve(Message message) {
        if (!is_audit_write(message)) {
            served_awaited_ = message.awaited();
            locked_.begin(message.queued_at);
            StoreResult result = run_op(conn_, message.operation, functions_);
            if (locked_.end() && !result) result = std::unexpected(store_busy());
            message.answer(std::move(result));
            return;
        }
        std::size_t rows = rows_of(message);
        bool awaited = message.awaited();
        batch_.push_back(std::move(message));
        const auto linger_until = std::chrono::steady_clock::now() + kAuditLinger;
        while (batch_.size() < kAuditBatchLimit && rows < kAuditBatchRows) {
            auto queued = channel_.try_recv();
            if (!queued && linger_ && !awaited) queued = linger_for_more(linger_until);
            // Nothing came (or every sender is gone: the rows are written and the actor then stops).
            if (!queued) break;
            if (!is_audit_write(*queued)) {
                held_ = std::move(queued);
                break;
            }
            rows += rows_of(*queued);
            awaited = awaited || queued->awaited();
            batch_.push_back(std::move(*queued));
        }
        served_awaited_ = awaited;
        join_unawaited_rows();
        // One wait for the whole batch, bounded by its oldest row's.
        locked_.begin(batch_.front().queued_at);
        write_batch(rows);
        if (locked_.end()) {
            for (auto& result : results_) {
                if (!result) result = std::unexpected(store_busy());
            }
        }
        // Answered only once the rows are committed, each with its own result, in queue order.
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            count_dropped(batch_[i], results_[i]);
            batch_[i].answer(std::move(results_[i]));
        }
        batch_.clear();
        results_.clear();
    }

  private:
    /// Messages of rows handed over together that nobody waits for, one right behind another, become one:
    /// their rows go to the database in statements of up to 64, where each message would have had
    /// statements of its own few rows (a probe that keeps up with a chatty writer hands over a few rows a
    /// read). The rows and their order stay, and no answer is lost: these have nobody to hear theirs, and
    /// the rows they drop are counted the same.
    void join_unawaited_rows() {
        const auto unawaited_rows = [](Message& message) {
            auto* rows = std::get_if<op::RecordAuditBatch>(&message.operation);
            return rows && !message.awaited() ? rows : nullptr;
        };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            if (kept > 0) {
                auto* into = unawaited_rows(batch_[kept - 1]);
                auto* rows = unawaited_rows(batch_[i]);
                if (into && rows) {
                    into->records.append(rows->records);
                    continue;
                }
            }
            if (kept != i) batch_[kept] = std::move(batch_[i]);
            ++kept;
        }
        batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(kept), batch_.end());
    }

    /// The next message if one comes by `until`. The actor sleeps until then, or until a message that
    /// wakes it comes, the rest of the batch's room is queued, or every sender is gone; the messages that
    /// came meanwhile are taken then.
    std::optional<Message> linger_for_more(std::chrono::steady_clock::time_point until) {
        return channel_.recv_lingering(until, kAuditBatchLimit - batch_.size());
    }

    StoreResult run_alone(std::size_t i) { return run_op(conn_, batch_[i].operation, functions_); }

    void count_dropped(const Message& message, const StoreResult& result) {
        if (!result) {
            dropped_.add(rows_of(message), result.error());
        } else if (const auto* outcome = std::get_if<reply::AuditBatch>(&*result);
                   outcome && outcome->dropped > 0 && outcome->last_failure) {
            dropped_.add(outcome->dropped, *outcome->last_failure);
        }
    }

    /// The batched rows that were written were rolled back with the transaction: each is written again on
    /// its own, as if no batch had been tried. Failed rows keep their answers (their store functions are
    /// not run twice).
    void redo_written(std::optional<Transaction>& transaction, std::size_t end) {
        transaction.reset();
        for (std::size_t i = 0; i < end; ++i) {
            if (results_[i]) results_[i] = run_alone(i);
        }
    }

    void write_batch(std::size_t rows) {
        std::optional<Transaction> transaction;
        // A lone row, or a connection that cannot batch, is written as it always was: in its own transaction.
        // IMMEDIATE: the write lock is taken (through the busy handler) before the rows run. A deferred
        // transaction would start reading in the first row and then need to turn into a writer, which
        // SQLite refuses at once, without the busy handler, while another connection writes: every row
        // of the batch would fail, unseen by the callers that do not wait for an answer.
        if (rows > 1 && !conn_.in_transaction() && ensure_audit_schema(conn_)) {
            if (auto begun = Transaction::begin(conn_, "BEGIN IMMEDIATE")) {
                transaction.emplace(std::move(*begun));
            } else if ((begun.error().code & 0xff) == SQLITE_BUSY) {
                // The lock stayed taken for the batch's whole wait: no row of it could be stored now.
                results_.assign(batch_.size(), std::unexpected(store_busy()));
                return;
            }
        }
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            if (!transaction) {
                results_.push_back(run_alone(i));
                continue;
            }
            // The rows a message hands over together each leave nothing behind when they fail (a failing
            // statement is undone alone), so they need no savepoint of their own.
            const bool together = std::holds_alternative<op::RecordAuditBatch>(batch_[i].operation);
            if (!together && !run_cached(conn_, kSavepoint)) {
                redo_written(transaction, i);
                results_.push_back(run_alone(i));
                continue;
            }
            results_.push_back(run_alone(i));
            // A failed row leaves nothing behind; the rows before it stay. An error that ended the whole
            // transaction (SQLite rolls back on some, such as a full disk) took those rows with it.
            const bool kept =
                together || (results_[i] ? static_cast<bool>(run_cached(conn_, kRelease))
                                         : run_cached(conn_, kRollbackTo) && run_cached(conn_, kRelease));
            if (!kept || !conn_.in_transaction()) redo_written(transaction, results_[i] ? i + 1 : i);
        }
        if (transaction && !transaction->commit()) redo_written(transaction, batch_.size());
    }

    Connection& conn_;
    OperationChannel& channel_;
    const StoreFunctions& functions_;
    LockedOut& locked_;
    DroppedRows& dropped_;
    bool linger_;
    bool served_awaited_ = false;  // whether the last message served (or one of its batch) was awaited
    std::optional<Message> held_;
    std::vector<Message> batch_;
    std::vector<StoreResult> results_;
};

}  // namespace

/// Serves what is queued without waiting, until the queue is empty; a `Shutdown` found there is answered
/// and does not stop it.
void drain_pending(Connection& conn, OperationChannel& channel, const StoreFunctions& functions,
                   LockedOut& locked, DroppedRows& dropped) {
    Server server(conn, channel, functions, locked, dropped, /*linger=*/false);
    while (auto message = server.next_queued()) {
        if (std::holds_alternative<op::Shutdown>(message->operation)) {
            message->answer(StoreReply{reply::Unit{}});
        } else {
            server.serve(std::move(*message));
        }
    }
}

void main(Connection& conn, OperationChannel& channel, const StoreFunctions& functions,
          std::shared_ptr<DropReporter> reporter) {
    LockWait wait(conn);
    LockedOut locked(conn, wait);
    DroppedRows dropped(std::move(reporter));
    Server server(conn, channel, functions, locked, dropped, /*linger=*/true);
    const auto stop = [&] {
        drain_pending(conn, channel, functions, locked, dropped);
        locked.begin(LockWait::Clock::now());
        (void)wal_checkpoint(conn);
        (void)locked.end();
    };
    for (;;) {
        bool timed_out = false;
        auto message = server.next(dropped.due(), timed_out);
        if (timed_out) {
            dropped.tell();
            continue;
        }
        // `next` hands a held message over first, so none is held here: the drain starts at the front.
        if (!message) {
            stop();
            return;
        }
        if (std::holds_alternative<op::Shutdown>(message->operation)) {
            stop();
            message->answer(StoreReply{reply::Unit{}});
            return;
        }
        server.serve(std::move(*message));
    }
}

}  // namespace store_actor

struct StoreClient::Shared {
    std::shared_ptr<OperationChannel> channel;
    std::mutex join_mutex;
    std::optional<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> thread_failed;
    std::shared_ptr<store_actor::DropReporter> dropped = std::make_shared<store_actor::DropReporter>();

    ~Shared() {
        // The last handle is gone: the actor sees the end of its channel, checkpoints and ends.
        channel->close_senders();
        std::lock_guard lock(join_mutex);
        if (thread && thread->joinable()) {
            if (thread->get_id() == std::this_thread::get_id()) {
                thread->detach();
            } else {
                thread->join();
            }
        }
    }
};

std::expected<StoreClient, StoreError> StoreClient::spawn(const std::filesystem::path& db_path) {
    auto conn = open_database(db_path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return start(std::move(*conn));
}

std::expected<StoreClient, StoreError> StoreClient::start(Connection conn, StoreFunctions functions) {
    auto shared = std::make_shared<Shared>();
    shared->channel = std::make_shared<OperationChannel>(kQueueCapacity);
    shared->thread_failed = std::make_shared<std::atomic<bool>>(false);
    auto owned = std::make_unique<Connection>(std::move(conn));
    try {
        shared->thread.emplace([connection = std::move(owned), channel = shared->channel,
                                failed = shared->thread_failed, functions = std::move(functions),
                                dropped = shared->dropped]() mutable {
            pthread_setname_np(pthread_self(), "cw-store-actor");
            on_actor_thread = true;
            try {
                store_actor::main(*connection, *channel, functions, std::move(dropped));
            } catch (...) {
                failed->store(true);
            }
            // Later messages are dropped with the receiving end; their callers learn it from their replies.
            channel->close_receiver();
            connection.reset();
        });
    } catch (const std::system_error& failure) {
        shared->channel->close_receiver();
        return std::unexpected(
            StoreError::unavailable(fmt::format("spawn store-actor thread: {}", failure.what())));
    }
    return StoreClient(std::move(shared));
}

StoreResult StoreClient::call(StoreOp operation) const {
    auto [sender, receiver] = OneShot<StoreResult>::make();
    if (!shared_->channel->send(Message{std::move(operation), std::move(sender), {}})) {
        return std::unexpected(StoreError::unavailable("store actor thread is no longer running"));
    }
    auto result = receiver.wait();
    if (!result) return std::unexpected(StoreError::unavailable("store actor dropped reply channel"));
    return std::move(*result);
}

namespace {

StoreError refused(OperationChannel::TrySend outcome) {
    return StoreError::unavailable(outcome == OperationChannel::TrySend::Full
                                       ? "store actor queue is full"
                                       : "store actor thread is no longer running");
}

}  // namespace

std::expected<void, StoreError> StoreClient::post(StoreOp operation) const {
    const bool wake = wakes(operation);
    Message message{std::move(operation), {}, {}};
    const auto outcome = shared_->channel->try_send(message, wake);
    if (outcome != OperationChannel::TrySend::Sent) return std::unexpected(refused(outcome));
    return {};
}

std::expected<void, StoreError> StoreClient::send(StoreOp operation) const {
    const bool wake = wakes(operation);
    Message message{std::move(operation), {}, {}};
    const auto outcome = shared_->channel->try_send(message, wake);
    if (outcome == OperationChannel::TrySend::Sent) return {};
    if (outcome == OperationChannel::TrySend::Full && !on_actor_thread) {
        if (shared_->channel->send(std::move(message), wake)) return {};
        return std::unexpected(refused(OperationChannel::TrySend::ReceiverGone));
    }
    return std::unexpected(refused(outcome));
}

void StoreClient::call_async(StoreOp operation, StoreDone done) const {
    Message message{std::move(operation), {}, AsyncReply(std::move(done))};
    const auto outcome = shared_->channel->try_send(message);
    if (outcome != OperationChannel::TrySend::Sent) message.then.send(std::unexpected(refused(outcome)));
}

void StoreClient::call_in_line(StoreOp operation, StoreDone done) const {
    Message message{std::move(operation), {}, AsyncReply(std::move(done))};
    if (!shared_->channel->send_in_line(message))
        message.then.send(std::unexpected(refused(OperationChannel::TrySend::ReceiverGone)));
}

std::expected<void, StoreError> StoreClient::shutdown() const {
    std::lock_guard lock(shared_->join_mutex);
    if (!shared_->thread) return {};
    std::thread thread = std::move(*shared_->thread);
    shared_->thread.reset();
    {
        auto [sender, receiver] = OneShot<StoreResult>::make();
        (void)shared_->channel->send(Message{op::Shutdown{}, std::move(sender), {}});
    }
    if (thread.joinable()) thread.join();
    if (shared_->thread_failed->load()) {
        return std::unexpected(StoreError::unavailable("store actor thread panicked during shutdown"));
    }
    return {};
}

void StoreClient::report_dropped_audit_rows(DroppedAuditRows report,
                                            std::chrono::milliseconds interval) const {
    std::lock_guard lock(shared_->dropped->mutex);
    shared_->dropped->report = std::move(report);
    shared_->dropped->interval = interval;
}

std::size_t StoreClient::queued_operations() const {
    return shared_->channel->size();
}

namespace {

/// One waiting call whose answer must be the `Reply` variant; `take` picks the caller's value out of it.
template <typename Reply, typename Take>
auto answer_of(const StoreClient& client, StoreOp operation, Take take)
    -> std::expected<std::invoke_result_t<Take, Reply>, StoreError> {
    const std::string_view name = op_name(operation);
    auto answer = expect_reply<Reply>(client.call(std::move(operation)), name);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<Take, Reply>>) {
        return {};
    } else {
        return take(std::move(*answer));
    }
}

}  // namespace

std::expected<void, StoreError> StoreClient::ensure_audit() const {
    return answer_of<reply::Unit>(*this, op::EnsureAudit{}, [](reply::Unit) {});
}

std::expected<void, StoreError> StoreClient::ensure_registry() const {
    return answer_of<reply::Unit>(*this, op::EnsureRegistry{}, [](reply::Unit) {});
}

std::expected<std::uint64_t, StoreError> StoreClient::audit_count() const {
    return answer_of<reply::AuditCount>(*this, op::AuditCount{}, [](reply::AuditCount r) { return r.count; });
}

std::expected<std::vector<RuleSearchHit>, StoreError> StoreClient::search_rules(
    std::string_view query, std::optional<std::uint64_t> limit) const {
    return answer_of<reply::RuleSearchHits>(*this, op::SearchRules{std::string(query), limit},
                                            [](reply::RuleSearchHits r) { return std::move(r.hits); });
}

std::expected<std::optional<core::RuleDefinition>, StoreError> StoreClient::get_latest_rule(
    std::string_view rule_id) const {
    return answer_of<reply::OptionalRuleDef>(
        *this, op::GetLatestRule{std::string(rule_id)},
        [](reply::OptionalRuleDef r) { return std::move(r.definition); });
}

std::expected<std::optional<core::RuleDefinition>, StoreError> StoreClient::get_rule_version(
    std::string_view rule_id, std::uint32_t version) const {
    return answer_of<reply::OptionalRuleDef>(
        *this, op::GetRuleVersion{std::string(rule_id), version},
        [](reply::OptionalRuleDef r) { return std::move(r.definition); });
}

std::expected<std::uint32_t, StoreError> StoreClient::create_rule_version(
    const core::RuleDefinition& definition) const {
    return answer_of<reply::Version>(*this, op::CreateRuleVersion{definition},
                                     [](reply::Version r) { return r.version; });
}

std::expected<void, StoreError> StoreClient::record_activation_scoped(
    std::string_view rule_id, std::uint32_t version, const core::ActivationScope& scope,
    std::optional<std::string> profile, std::optional<std::string> actor) const {
    return answer_of<reply::Unit>(*this,
                                  op::RecordActivationScoped{std::string(rule_id), version, scope,
                                                             std::move(profile), std::move(actor)},
                                  [](reply::Unit) {});
}

std::expected<bool, StoreError> StoreClient::deactivate_rule_scoped(
    std::string_view rule_id, std::uint32_t version, const core::ActivationScope& scope) const {
    return answer_of<reply::Bool>(*this, op::DeactivateRuleScoped{std::string(rule_id), version, scope},
                                  [](reply::Bool r) { return r.value; });
}

std::expected<ImportResult, StoreError> StoreClient::import_rule_pack_by_name(std::string_view name,
                                                                              bool activate) const {
    return answer_of<reply::Import>(*this, op::ImportRulePackByName{std::string(name), activate},
                                    [](reply::Import r) { return std::move(r.result); });
}

std::expected<ActiveRuleList, StoreError> StoreClient::list_active_rule_defs_scoped() const {
    return answer_of<reply::ActiveRuleDefs>(
        *this, op::ListActiveRuleDefsScoped{}, [](reply::ActiveRuleDefs r) {
            return ActiveRuleList{std::move(r.defs), std::move(r.unreadable)};
        });
}

}  // namespace cw::store
