#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/audit.h"
#include "store/error.h"
#include "store/store_actor.h"

namespace cw::store {

/// Hears once how a row handed to `AuditSink::record_then` ended: its id once it is committed, or why
/// it was not stored.
using RecordDone = std::move_only_function<void(std::expected<std::int64_t, StoreError>)>;

/// The audit interface of the daemon, shared by every writer and reader (held as `std::shared_ptr`, safe
/// to call from any thread). `record` and `since` report failures; `count` and `is_empty` never do: 0 and
/// true stand for a store that cannot be reached or fails.
class AuditSink {
  public:
    virtual ~AuditSink() = default;
    virtual std::string debug_text() const = 0;
    virtual std::expected<std::int64_t, StoreError> record(const NewAuditRecord& record) = 0;
    /// Hands the row over without waiting for it to be written, for the I/O threads: only a full queue
    /// holds the caller, until the store takes the next row. Rows keep their order, so a later `since`
    /// sees it. The error says why it was refused. By default the row is recorded in place, which suits
    /// sinks that never block.
    virtual std::expected<void, StoreError> submit(NewAuditRecord record);
    /// Hands the rows over together, in order, without waiting for them to be written: one message and one
    /// transaction for all, where `submit` would take one of each per row. A full queue holds the caller
    /// as `submit` does. By default each row is submitted on its own.
    virtual std::expected<void, StoreError> submit_all(AuditRows records);
    /// Hands the row over without waiting, for callers that await it without blocking a thread: `done`
    /// hears the outcome once the row is committed (or refused), on the thread that stored it; it must
    /// neither block nor throw. A full queue refuses nothing: the row waits in line for a slot. By
    /// default the row is recorded in place and `done` called before this returns.
    virtual void record_then(NewAuditRecord record, RecordDone done);
    virtual std::expected<std::vector<AuditRow>, StoreError> since(const AuditQuery& query) = 0;
    virtual std::uint64_t count() = 0;
    virtual bool is_empty() = 0;
};

/// The audit sink over the store actor: each call is one store operation, blocking its caller until the
/// actor answers, except `submit` and `submit_all`, which only queue the rows (waiting for a free slot while
/// the queue is full, so that no row is lost to a burst), and `record_then`, whose answer comes on the
/// actor's thread once the transaction holding the row has committed.
class PersistentAudit final : public AuditSink {
  public:
    explicit PersistentAudit(StoreClient store) : store_(std::move(store)) {}

    std::string debug_text() const override;
    std::expected<std::int64_t, StoreError> record(const NewAuditRecord& record) override;
    std::expected<void, StoreError> submit(NewAuditRecord record) override;
    std::expected<void, StoreError> submit_all(AuditRows records) override;
    void record_then(NewAuditRecord record, RecordDone done) override;
    std::expected<std::vector<AuditRow>, StoreError> since(const AuditQuery& query) override;
    std::uint64_t count() override;
    bool is_empty() override;

  private:
    StoreClient store_;
};

}  // namespace cw::store
