/*
 * Gives `AuditSink` its default hand-over methods, built on the blocking `record`, and implements
 * `PersistentAudit` as messages to the store actor through `StoreClient`. Blocking operations use
 * `call` and check the reply's type with `expect_reply`. `submit` and `submit_all` use `send`,
 * which only queues. `record_then` uses `call_in_line` with a callback that gets the actor's
 * answer.
 */
#include "store/audit_sink.h"

namespace cw::store {

std::expected<void, StoreError> AuditSink::submit(NewAuditRecord record) {
    // The default stores the row in place and drops its id, so the caller waits for the write.
    auto id = this->record(record);
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
}

std::expected<void, StoreError> AuditSink::submit_all(AuditRows records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Stops at the first refused row; the rows before it are already handed over.
        if (auto handed = submit(records.record(i)); !handed) return handed;
    }
    return {};
}

void AuditSink::record_then(NewAuditRecord record, RecordDone done) {
    done(this->record(record));
}

std::string PersistentAudit::debug_text() const {
    return "PersistentAudit { store: " + store_.debug_text() + " }";
}

std::expected<std::int64_t, StoreError> PersistentAudit::record(const NewAuditRecord& record) {
    auto r = expect_reply<reply::AuditId>(store_.call(op::RecordAudit{record}), "RecordAudit");
    if (!r) return std::unexpected(std::move(r.error()));
    return r->id;
}

std::expected<void, StoreError> PersistentAudit::submit(NewAuditRecord record) {
    return store_.send(op::RecordAudit{std::move(record)});
}

std::expected<void, StoreError> PersistentAudit::submit_all(AuditRows records) {
    if (records.empty()) return {};
    // A single row goes as a plain `RecordAudit` rather than as a batch of one.
    if (records.size() == 1) return submit(records.record(0));
    return store_.send(op::RecordAuditBatch{std::move(records)});
}

void PersistentAudit::record_then(NewAuditRecord record, RecordDone done) {
    store_.call_in_line(op::RecordAudit{std::move(record)},
                        [done = std::move(done)](StoreResult answer) mutable {
                            auto stored = expect_reply<reply::AuditId>(std::move(answer), "RecordAudit");
                            if (!stored) {
                                done(std::unexpected(std::move(stored.error())));
                            } else {
                                done(stored->id);
                            }
                        });
}

std::expected<std::vector<AuditRow>, StoreError> PersistentAudit::since(const AuditQuery& query) {
    auto r = expect_reply<reply::AuditRows>(store_.call(op::AuditSince{query}), "AuditSince");
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->rows);
}

std::uint64_t PersistentAudit::count() {
    auto r = store_.call(op::AuditCount{});
    // A failed call or a reply of another type both give 0, so `is_empty` is true for a store that
    // cannot answer.
    if (!r) return 0;
    auto* count = std::get_if<reply::AuditCount>(&*r);
    return count ? count->count : 0;
}

bool PersistentAudit::is_empty() {
    return count() == 0;
}

}  // namespace cw::store
