#pragma once

// The daemon fixture with the command, probe and watch handlers served too, one connected client and
// helpers to start commands, wait for their end and read what they left.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/handlers/command_handlers.h"
#include "daemon/handlers/probe_handlers.h"
#include "daemon/handlers/watch_handlers.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/watch_runtime.h"
#include "daemon_fixture.h"

namespace cw::daemon::testing {

class RuntimeFixture : public DaemonFixture {
  protected:
    platform::UniqueFd client;
    std::uint64_t next_id = 1;

    void register_methods(MethodTable& table) override {
        DaemonFixture::register_methods(table);
        register_command_handlers(table, state);
        register_probe_handlers(table, state);
        register_watch_handlers(table, state);
    }

    void SetUp() override {
        DaemonFixture::SetUp();
        client = connect();
    }

    void TearDown() override {
        client.reset();
        DaemonFixture::TearDown();
    }

    template <cw::ipc::Method M>
    cw::ipc::IpcResult request(cw::ipc::params_t<M> params) {
        const std::uint64_t id = next_id++;
        auto envelope = call(client.get(), cw::ipc::IpcRequest::make<M>(std::move(params)), id);
        return std::move(envelope.result);
    }

    /// The reply record of a request that must succeed.
    template <cw::ipc::Method M, class Response>
    Response ok(cw::ipc::params_t<M> params) {
        auto result = request<M>(std::move(params));
        if (!result) throw std::runtime_error(result.error().message);
        return std::get<Response>(*result);
    }

    /// The error of a request that must fail.
    template <cw::ipc::Method M>
    cw::ipc::IpcError refused(cw::ipc::params_t<M> params) {
        auto result = request<M>(std::move(params));
        EXPECT_FALSE(result.has_value());
        return result ? cw::ipc::IpcError{} : result.error();
    }

    cw::ipc::CommandStartResponse start(std::vector<std::string> argv,
                                        std::vector<core::RuleDefinition> rules = {}) {
        cw::ipc::CommandStartParams params;
        params.argv = std::move(argv);
        params.rules = std::move(rules);
        return ok<cw::ipc::Method::command_start_combed, cw::ipc::CommandStartResponse>(std::move(params));
    }

    cw::ipc::CommandStatusResponse status(const core::JobId& job_id) {
        return ok<cw::ipc::Method::command_status, cw::ipc::CommandStatusResponse>({job_id});
    }

    /// Every audit row so far, oldest first.
    std::vector<store::AuditRow> rows() {
        std::vector<store::AuditRow> all;
        std::uint64_t cursor = 0;
        for (;;) {
            store::AuditQuery query;
            query.cursor = cursor;
            query.limit = 1000;
            auto page = audit->since(query);
            if (!page || page->empty()) return all;
            cursor = static_cast<std::uint64_t>(page->back().audit_id);
            all.insert(all.end(), page->begin(), page->end());
        }
    }

    /// The rows of `actor` (every actor but the request rows' "ipc" when empty), oldest first.
    std::vector<store::AuditRow> rows_of(std::string_view actor) {
        std::vector<store::AuditRow> kept;
        for (auto& row : rows()) {
            if (row.actor == actor) kept.push_back(std::move(row));
        }
        return kept;
    }

    /// Polls until `ready` holds; a generous limit that only guards against a hang.
    static bool eventually(const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ready();
    }

    /// The job's status once its exit watcher has written everything (its command_exit row comes last).
    cw::ipc::CommandStatusResponse finished(const core::JobId& job_id) {
        const std::string subject = job_id.to_string();
        const bool ended = eventually([&] {
            for (const auto& row : rows_of("command_runtime")) {
                if (row.action == "command_exit" && row.subject == subject) return true;
            }
            return false;
        });
        if (!ended) throw std::runtime_error("the job did not finish");
        return status(job_id);
    }

    std::vector<core::SignalEvent> events(const core::BucketId& bucket_id) {
        core::EventsQuery query;
        query.limit = core::EVENTS_MAX_LIMIT;
        auto page = state->buckets->events_since(bucket_id, query);
        return page ? page->events : std::vector<core::SignalEvent>{};
    }

    static std::vector<std::string> kinds(const std::vector<core::SignalEvent>& events) {
        std::vector<std::string> out;
        for (const auto& event : events) out.push_back(event.kind);
        return out;
    }
};

}  // namespace cw::daemon::testing
