// subscription_pull over a real socket: a client that hangs up while its pull waits gets nothing
// committed, so the next pull sees what that one would have moved past.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "daemon/handlers/subscription_handlers.h"
#include "daemon/services/subscription_pull.h"
#include "daemon_fixture.h"

namespace cw::daemon {
namespace {

namespace asio = boost::asio;
using cw::ipc::IpcRequest;
using cw::ipc::IpcResult;
using cw::ipc::Method;
using testing::Received;

/// The results of the pulls that ended, in order, including those nobody was left to answer.
class PullEnds {
  public:
    void push(const IpcResult& result) {
        {
            std::lock_guard lock(mutex_);
            ended_.push_back(result);
        }
        changed_.notify_all();
    }
    std::optional<IpcResult> next(std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, guard, [&] { return !ended_.empty(); })) return std::nullopt;
        auto result = std::move(ended_.front());
        ended_.pop_front();
        return result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<IpcResult> ended_;
};

asio::awaitable<IpcResult> reported(asio::awaitable<IpcResult> inner, std::shared_ptr<PullEnds> ends) {
    auto result = co_await std::move(inner);
    ends->push(result);
    co_return result;
}

class PullOverSocket : public testing::DaemonFixture {
  protected:
    std::shared_ptr<SubscriptionRegistry> registry = std::make_shared<SubscriptionRegistry>();
    std::shared_ptr<PullEnds> ends = std::make_shared<PullEnds>();
    std::shared_ptr<subscriptions::PullHooks> hooks = std::make_shared<subscriptions::PullHooks>();
    std::promise<void> first_wait;
    std::once_flag first_wait_once;

    void register_methods(MethodTable& table) override {
        hooks->before_wait = [this] { std::call_once(first_wait_once, [this] { first_wait.set_value(); }); };
        register_subscription_handlers(table, state, registry, hooks);
        auto inner = table.arm(Method::subscription_pull);
        table.set(Method::subscription_pull,
                  [inner, ends = ends](const IpcRequest& request, const RequestContext& context) {
                      return reported(inner(request, context), ends);
                  });
    }

    core::BucketId source_bucket() {
        const auto id = make_bucket();
        state->sources->register_source(id, BucketSource{std::nullopt, core::JobId::generate(),
                                                         core::ProbeId::generate(), false, std::nullopt});
        return id;
    }

    std::uint64_t cursor(const std::string& sub_id, const core::BucketId& bucket) {
        auto cursors = registry->cursors(*core::parse_uuid(sub_id));
        return cursors && cursors->contains(bucket) ? cursors->at(bucket) : 0;
    }

    static IpcRequest pull_request(const std::string& sub_id, std::uint64_t timeout_ms) {
        return IpcRequest::make<Method::subscription_pull>({sub_id, std::nullopt, timeout_ms});
    }
};

TEST_F(PullOverSocket, AHangUpWhileThePullWaitsCommitsNothingAndPipelinedPullsAreAnswered) {
    const auto bucket = source_bucket();
    cw::ipc::SubscriptionPredicate severe;
    severe.severity_min = core::Severity::High;
    auto control = connect();
    const auto opened = expect_ok<Method::subscription_open, cw::ipc::SubscriptionOpenResponse>(
        call(control.get(), IpcRequest::make<Method::subscription_open>({severe})));
    const std::string sub_id = opened.sub_id;
    // Left out by the filter: a pull that ends normally moves the cursor past them, so a cursor still
    // at 0 shows that the hung-up pull committed nothing.
    for (int i = 0; i < 4; ++i) append(bucket);

    {
        auto client = connect();
        ASSERT_TRUE(testing::send_all(client.get(), testing::request_frame(1, pull_request(sub_id, 8'000))));
        ASSERT_EQ(first_wait.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }  // hangs up while the pull waits
    auto hung_up = ends->next();
    ASSERT_TRUE(hung_up.has_value());
    ASSERT_FALSE(*hung_up);  // cancelled, not a heartbeat at its deadline
    EXPECT_EQ(hung_up->error().code, cw::ipc::IpcErrorCode::ShuttingDown);
    EXPECT_EQ(cursor(sub_id, bucket), 0u);
    const auto listed = registry->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed.front().last_pull_at.has_value());

    // The next pull reads from where the hung-up one started: past the four left out, to the severe one.
    const auto severe_seq = append(bucket, "severe", core::Severity::High);
    // Two pulls in one write: the second frame waiting behind the first is no hang-up.
    auto client = connect();
    ASSERT_TRUE(testing::send_all(client.get(), testing::request_frame(2, pull_request(sub_id, 100)) +
                                                    testing::request_frame(3, pull_request(sub_id, 0))));
    std::vector<std::size_t> sizes;
    for (const std::uint64_t id : {2u, 3u}) {
        auto got = testing::receive(client.get(), std::chrono::seconds(30));
        ASSERT_EQ(got.kind, Received::Kind::Frame);
        auto envelope = testing::decoded(got);
        EXPECT_EQ(envelope.correlation_id, id);
        auto reply = expect_ok<Method::subscription_pull, cw::ipc::SubscriptionPullResponse>(envelope);
        sizes.push_back(reply.events.size());
        if (id == 2u && reply.events.size() == 1u) {
            EXPECT_EQ(reply.events[0].seq, severe_seq);
            EXPECT_EQ(reply.events[0].event.kind, "severe");
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1u, 0u}));
    EXPECT_EQ(cursor(sub_id, bucket), severe_seq);
}

}  // namespace
}  // namespace cw::daemon
