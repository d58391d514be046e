// The per-address delay of failed logins and the one-hash-at-a-time gate, on a made-up clock.
#include "main/login_limits.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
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
    EXPECT_EQ(d.admit("b", t0 + LoginDelays::kForgetAfter + seconds(1)), milliseconds(0));
    EXPECT_EQ(d.size(), 1u);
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
    LoginDelays d(100);
    // Four failures each: a kept address is given a 1 s delay, a dropped one none.
    auto fail4 = [&](const std::string& a) {
        for (int k = 0; k < 4; ++k) d.failed(a, t0);
    };
    for (int i = 0; i < 250; ++i) fail4("10.1." + std::to_string(i));
    EXPECT_EQ(d.size(), 100u);
    EXPECT_EQ(d.admit("10.1.0", t0), milliseconds(0));
    EXPECT_EQ(d.admit("10.1.149", t0), milliseconds(0));
    EXPECT_EQ(d.admit("10.1.150", t0), milliseconds(1000));
    EXPECT_EQ(d.admit("10.1.249", t0), milliseconds(1000));

    // An address touched again moves to the back and outlives older ones.
    d.failed("10.1.151", t0);
    for (int i = 0; i < 99; ++i) fail4("10.2." + std::to_string(i));
    EXPECT_EQ(d.size(), 100u);
    EXPECT_GT(d.admit("10.1.151", t0), milliseconds(0));
    EXPECT_EQ(d.admit("10.1.152", t0), milliseconds(0));
}

TEST(HashGate, OneAtATimeAndABoundedQueue) {
    HashGate gate;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::thread> queued;
    for (unsigned i = 0; i < HashGate::kMaxQueued; ++i)
        queued.emplace_back([&] {
            EXPECT_EQ(gate.run([&] {
                int now = ++running;
                most = std::max(most.load(), now);
                released.wait();
                --running;
                return true;
            }),
                      std::optional<bool>(true));
        });
    while (gate.queued() < HashGate::kMaxQueued) std::this_thread::yield();

    // The queue is full: answered at once without running the check.
    bool ran = false;
    EXPECT_EQ(gate.run([&] { return ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);

    release.set_value();
    for (auto& t : queued) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(gate.queued(), 0u);
    EXPECT_EQ(gate.run([] { return false; }), std::optional<bool>(false));
}

}  // namespace
}  // namespace webserver::main
