// The per-address delay of failed logins and the queue for the one hash at a time, on a made-up clock.
#include "main/login_limits.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <functional>
#include <string>
#include <vector>

namespace webserver::main {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = LoginDelays::Clock;

const Clock::time_point t0{seconds(1000000)};

TEST(DelayAfter, FreeThenDoublingUpToTheCap) {
    const std::pair<unsigned, int> rows[] = {{0, 0},    {1, 0},    {2, 0},    {3, 500},      {4, 1000},
                                             {5, 2000}, {6, 4000}, {7, 4000}, {40, 4000}, {~0u, 4000}};
    for (auto [failures, ms] : rows) EXPECT_EQ(delay_after(failures), milliseconds(ms)) << failures;
}

TEST(LoginDelays, OneClientRetryingWaitsLongerAfterEachFailure) {
    LoginDelays d;
    Clock::time_point now = t0;
    // Each row: the delay the attempt is given, then it fails and the client retries at once.
    const int expected[] = {0, 0, 0, 500, 1000, 2000, 4000, 4000};
    for (int ms : expected) {
        auto delay = d.admit("10.0.0.1", now);
        ASSERT_TRUE(delay);
        EXPECT_EQ(*delay, milliseconds(ms));
        now += *delay;
        d.failed("10.0.0.1", now);
    }
    // Other addresses are not slowed down.
    EXPECT_EQ(d.admit("10.0.0.9", now), milliseconds(0));
    // A client that waits out the delay itself is not made to wait again.
    EXPECT_EQ(d.admit("10.0.0.1", now + seconds(5)), milliseconds(0));
}

TEST(LoginDelays, SuccessOrALongPauseClearsTheRecord) {
    LoginDelays d;
    for (int i = 0; i < 5; ++i) d.failed("a", t0);
    for (int i = 0; i < 5; ++i) d.failed("b", t0);
    EXPECT_EQ(d.size(), 2u);
    d.succeeded("a");
    EXPECT_EQ(d.admit("a", t0), milliseconds(0));
    d.failed("a", t0);
    EXPECT_EQ(d.admit("a", t0), milliseconds(0));  // counting starts again

    EXPECT_GT(*d.admit("b", t0), milliseconds(0));
    // Long after: a fresh record of one attempt, no delay.
    EXPECT_EQ(d.admit("b", t0 + LoginDelays::kForgetAfter + seconds(1)), milliseconds(0));
    EXPECT_EQ(d.tries("b", t0 + LoginDelays::kForgetAfter + seconds(1)), 1u);
}

TEST(LoginDelays, AttemptsArrivingTogetherAreSpacedAndTheRestRefused) {
    LoginDelays d;
    for (int i = 0; i < 6; ++i) d.failed("x", t0);  // delay now 4 s
    std::vector<std::optional<milliseconds>> got;
    for (int i = 0; i < 4; ++i) got.push_back(d.admit("x", t0));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], milliseconds(4000));
    EXPECT_EQ(got[1], std::nullopt);  // would wait 8 s: past the cap
    EXPECT_EQ(got[3], std::nullopt);
    // Once the first one's turn has come, the next may queue behind it.
    EXPECT_EQ(d.admit("x", t0 + seconds(4)), milliseconds(4000));
}

TEST(LoginDelays, TableStaysBoundedDroppingTheOldest) {
    // Four failures each: a kept address is given a 1 s delay, a dropped one none. An attempt
    // is recorded too, so each look below is made on a table of its own.
    auto fail4 = [](LoginDelays& d, const std::string& a) {
        for (int k = 0; k < 4; ++k) d.failed(a, t0);
    };
    auto table = [&] {
        auto d = std::make_unique<LoginDelays>(100);
        for (int i = 0; i < 250; ++i) fail4(*d, "10.1." + std::to_string(i));
        return d;
    };
    EXPECT_EQ(table()->size(), 100u);
    const std::pair<const char*, int> rows[] = {
        {"10.1.0", 0}, {"10.1.149", 0}, {"10.1.150", 1000}, {"10.1.249", 1000}};
    for (auto [address, ms] : rows) EXPECT_EQ(table()->admit(address, t0), milliseconds(ms)) << address;

    // An address touched again moves to the back and outlives older ones.
    auto d = table();
    d->failed("10.1.151", t0);
    for (int i = 0; i < 99; ++i) fail4(*d, "10.2." + std::to_string(i));
    EXPECT_EQ(d->size(), 100u);
    EXPECT_GT(d->admit("10.1.151", t0), milliseconds(0));
    EXPECT_EQ(table()->admit("10.1.152", t0), milliseconds(1000));
    d = table();
    d->failed("10.1.151", t0);
    for (int i = 0; i < 99; ++i) fail4(*d, "10.2." + std::to_string(i));
    EXPECT_EQ(d->admit("10.1.152", t0), milliseconds(0));
}

// Attempts given their turn, in order; the test holds each turn until it lets it go.
struct Turns {
    std::vector<std::string> started;  // address, or "late:" + address
    std::vector<CheckQueue::Turn> held;

    CheckQueue::Start start(std::string address) {
        return [this, address](CheckQueue::Turn turn) {
            started.push_back(turn ? address : "late:" + address);
            if (turn) held.push_back(std::move(turn));
        };
    }
    // The one attempt being checked is done.
    void finish() {
        ASSERT_EQ(held.size(), 1u);
        // Letting it go starts the next attempt, which lands in `held`.
        CheckQueue::Turn done = std::move(held.front());
        held.clear();
        done.reset();
    }
};

TEST(CheckQueue, OneCheckAtATimeInArrivalOrderOneWaitingPerAddress) {
    CheckQueue q([] { return t0; });
    Turns turns;
    EXPECT_TRUE(q.submit("a", turns.start("a")));  // checked at once
    EXPECT_TRUE(q.submit("a", turns.start("a")));  // the address's one waiting place
    EXPECT_FALSE(q.submit("a", turns.start("a")));
    EXPECT_TRUE(q.submit("b", turns.start("b")));
    EXPECT_TRUE(q.submit("c", turns.start("c")));
    EXPECT_EQ(turns.started, std::vector<std::string>{"a"});
    EXPECT_EQ(q.waiting(), 3u);

    turns.finish();
    EXPECT_EQ(turns.started, (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(q.submit("a", turns.start("a")));  // its waiting place is free again
    turns.finish();
    turns.finish();
    turns.finish();
    EXPECT_EQ(turns.started, (std::vector<std::string>{"a", "a", "b", "c", "a"}));
    EXPECT_EQ(q.waiting(), 0u);
}

TEST(CheckQueue, AnAttemptThatWaitedTooLongIsToldSoAndTheNextGoesOn) {
    Clock::time_point now = t0;
    CheckQueue q([&now] { return now; });
    Turns turns;
    q.submit("a", turns.start("a"));
    q.submit("b", turns.start("b"));
    now += CheckQueue::kMaxWait;
    q.submit("c", turns.start("c"));
    now += milliseconds(1);
    turns.finish();
    EXPECT_EQ(turns.started, (std::vector<std::string>{"a", "late:b", "c"}));
    turns.finish();
    EXPECT_EQ(q.waiting(), 0u);
}

// Fewer recent tries go first; equal ones in arrival order.
TEST(CheckQueue, AnAddressThatTriedLessGoesBeforeThoseThatTriedMore) {
    CheckQueue q([] { return t0; });
    Turns turns;
    q.submit("g1", turns.start("g1"), 9);  // checked at once
    q.submit("g2", turns.start("g2"), 9);
    q.submit("g3", turns.start("g3"), 4);
    q.submit("new1", turns.start("new1"), 1);
    q.submit("typo", turns.start("typo"), 2);
    q.submit("new2", turns.start("new2"), 1);
    for (int i = 0; i < 6; ++i) turns.finish();
    EXPECT_EQ(turns.started, (std::vector<std::string>{"g1", "new1", "new2", "typo", "g3", "g2"}));
}

// The tries of an address count whether or not its attempts were checked: a guesser whose
// attempts only ever time out in the queue never fails, but must not rank with a newcomer.
TEST(LoginDelays, TriesCountEveryAttemptChecked) {
    LoginDelays d;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.admit("flood", t0));
    EXPECT_EQ(d.tries("flood", t0), 5u);
    EXPECT_EQ(d.tries("newcomer", t0), 0u);
    ASSERT_TRUE(d.admit("newcomer", t0));
    EXPECT_EQ(d.tries("newcomer", t0), 1u);
    d.succeeded("flood");
    EXPECT_EQ(d.tries("flood", t0), 0u);
    ASSERT_TRUE(d.admit("newcomer", t0));
    EXPECT_EQ(d.tries("newcomer", t0 + LoginDelays::kForgetAfter + seconds(1)), 0u);
}

// Even among addresses that have all failed before, a newcomer waits one round at most.
TEST(CheckQueue, ManyAddressesGuessingCannotKeepANewcomerWaiting) {
    CheckQueue q([] { return t0; });
    Turns turns;
    constexpr int kGuessers = 16;
    bool stopped = false;
    // Each guesser sends its next attempt the moment its last one is being checked.
    std::function<CheckQueue::Start(std::string)> guess = [&](std::string address) {
        return [&, address](CheckQueue::Turn turn) {
            if (stopped) return;  // the turn is let go at once
            turns.started.push_back(address);
            turns.held.push_back(std::move(turn));
            EXPECT_TRUE(q.submit(address, guess(address)));
        };
    };
    for (int i = 0; i < kGuessers; ++i) {
        const std::string address = std::string("g").append(std::to_string(i));
        ASSERT_TRUE(q.submit(address, guess(address)));
    }
    for (int i = 0; i < 3 * kGuessers; ++i) turns.finish();

    ASSERT_TRUE(q.submit("newcomer", turns.start("newcomer")));
    std::size_t before = turns.started.size();
    for (int i = 0; i <= kGuessers && turns.started.back() != "newcomer"; ++i) turns.finish();
    EXPECT_EQ(turns.started.back(), "newcomer");
    EXPECT_LE(turns.started.size() - before, std::size_t(kGuessers) + 1);

    // The guessers stop, and the queue drains while everything its attempts use still exists.
    stopped = true;
    turns.held.clear();
    EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
}  // namespace webserver::main
