#include "daemon/server/connection_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/unique_fd.h"

namespace cw::daemon {
namespace {

using Clock = ConnectionSet::Clock;
using namespace std::chrono_literals;

/// A connected socket pair: the set looks at `server`, the test writes on `client`.
struct Pair {
    platform::UniqueFd server;
    platform::UniqueFd client;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = platform::UniqueFd(fds[0]);
        client = platform::UniqueFd(fds[1]);
    }
};

TEST(ConnectionSet, OnlyAConnectionIdleForTheGraceWithNothingUnreadIsEvicted) {
    const auto t0 = Clock::now();
    struct Case {
        const char* what;
        Clock::time_point idle_since;
        bool busy;
        bool unread_bytes;
        bool evicted;
    };
    const Case cases[] = {
        {"idle past its grace", t0 - 2s, false, false, true},
        {"idle, grace not over (just connected or just answered)", t0 - 500ms, false, false, false},
        {"a request running", t0 - 2s, true, false, false},
        {"bytes of a request not read yet", t0 - 2s, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = std::make_shared<ConnectionSet>(1, 1s);
        Pair pair;
        int cancelled = 0;
        auto slot = set->add([&] { ++cancelled; }, pair.server.get(), c.idle_since);
        if (c.busy) {
            ASSERT_TRUE(slot->begin_request());
        }
        if (c.unread_bytes) {
            ASSERT_EQ(::send(pair.client.get(), "\0\0", 2, MSG_NOSIGNAL), 2);
        }
        ASSERT_TRUE(set->at_cap());
        const auto next = set->next_eviction(t0);
        EXPECT_EQ(set->evict_longest_idle(t0), c.evicted);
        EXPECT_EQ(slot->evicted(), c.evicted);
        EXPECT_EQ(set->at_cap(), !c.evicted);
        EXPECT_EQ(cancelled, 0);  // an eviction only wakes the task; it ends its own way
        if (c.evicted) {
            EXPECT_EQ(next, t0);
        } else if (c.busy) {
            EXPECT_FALSE(next.has_value());  // nothing to wait for but the request's end
        } else {
            ASSERT_TRUE(next.has_value());
            EXPECT_GT(*next, t0);  // the listener looks again then
        }
    }
}

TEST(ConnectionSet, TheLongestIdleGoesFirstAndAnEndedRequestStartsItsGraceAgain) {
    const auto t0 = Clock::now();
    auto set = std::make_shared<ConnectionSet>(3, 1s);
    Pair a, b, c;
    auto older = set->add([] {}, a.server.get(), t0 - 5s);
    auto old = set->add([] {}, b.server.get(), t0 - 3s);
    auto busy = set->add([] {}, c.server.get(), t0 - 9s);
    ASSERT_TRUE(busy->begin_request());
    int hooks = 0;
    older->on_evict([&] { ++hooks; });

    EXPECT_TRUE(set->evict_longest_idle(t0));
    EXPECT_TRUE(older->evicted());
    EXPECT_EQ(hooks, 1);
    EXPECT_FALSE(old->evicted());
    EXPECT_FALSE(set->at_cap());  // an evicted connection no longer counts

    // A connection that just got its reply is idle from now: not evictable before its grace ends.
    ASSERT_TRUE(old->begin_request());
    old->end_request();
    EXPECT_FALSE(set->evict_longest_idle(Clock::now()));
    EXPECT_TRUE(set->evict_longest_idle(Clock::now() + 2s));
    EXPECT_TRUE(old->evicted());
    EXPECT_FALSE(busy->evicted());

    // An evicted connection that still had a request coming is told so, and leaves when removed.
    EXPECT_FALSE(older->begin_request());
    set->remove(older->id());
    EXPECT_EQ(set->size(), 2u);
}

// The reserve beyond the cap: never counted against the cap, never evicted, full at its size; a
// connection leaves it for a slot only when one is free or an idle connection can be evicted for it.
TEST(ConnectionSet, TheReserveStandsBesideTheCapAndIsLeftOnlyForAFreeSlot) {
    const auto t0 = Clock::now();
    auto set = std::make_shared<ConnectionSet>(1, 1s, 2);
    Pair a, b, c;
    auto regular = set->add([] {}, a.server.get(), Clock::now());
    ASSERT_TRUE(set->at_cap());
    auto first = set->add([] {}, b.server.get(), t0 - 9s, true);
    auto second = set->add([] {}, c.server.get(), t0 - 9s, true);
    EXPECT_TRUE(first->in_reserve());
    EXPECT_EQ(set->live(), 1u);
    EXPECT_EQ(set->reserved(), 2u);
    EXPECT_TRUE(set->reserve_full());
    EXPECT_FALSE(set->evict_longest_idle(t0)) << "reserve connections are never evicted";
    EXPECT_EQ(set->next_eviction(t0).has_value(), true) << "only the regular one, once its grace ends";

    // The regular one is busy: no slot, and none to free.
    ASSERT_TRUE(regular->begin_request());
    EXPECT_FALSE(first->promote());
    EXPECT_TRUE(first->in_reserve());

    // Its request ended and its grace passed: evicted for the one waiting in the reserve.
    regular->end_request();
    EXPECT_FALSE(first->promote()) << "its grace is not over";
    EXPECT_TRUE(set->evict_longest_idle(Clock::now() + 2s) || regular->evicted());
    set->remove(regular->id());
    EXPECT_TRUE(first->promote());
    EXPECT_FALSE(first->in_reserve());
    EXPECT_EQ(set->live(), 1u);
    EXPECT_EQ(set->reserved(), 1u);
    EXPECT_FALSE(set->reserve_full());
    EXPECT_FALSE(second->promote()) << "the slot is taken again";
    set->remove(second->id());
    EXPECT_EQ(set->reserved(), 0u);
}

}  // namespace
}  // namespace cw::daemon
