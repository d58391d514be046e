/*
 * Exercises a pool that runs blocking jobs on threads of its own: the cap on threads, the exit of
 * idle ones, a thread that fails to start, and destruction with work still queued. Jobs park on a
 * Gate, which lets a test read the pool's counters while work is held; the test then opens the
 * gate and polls with eventually(). Jobs keep pointers to the gate and the counters, so these must
 * outlive the jobs that use them.
 */
#include "http/detail/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until the test lets them go.
struct Gate {
    std::promise<void> release;
    // Made from release, so release must be declared first. A shared future lets several jobs wait
    // for the one promise.
    std::shared_future<void> opened = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    std::function<void()> job() {
        return [this] {
            ++started;
            opened.wait();
            ++finished;
        };
    }
    // Can be called once per gate: a promise that already has its value throws on a second one.
    void open() { release.set_value(); }
};

// Polls until `done` holds; the bound only keeps a broken pool from hanging the suite.
bool eventually(const std::function<bool()>& done) {
    for (auto give_up = std::chrono::steady_clock::now() + 5s; !done();) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BlockingPool, RunsEveryJobOnAtMostItsThreads) {
    BlockingPool pool({.max_threads = 2});
    Gate gate;
    for (int i = 0; i < 6; ++i) pool.submit(gate.job());
    ASSERT_TRUE(eventually([&] { return gate.started == 2; }));
    // Gives a third thread the time to start if the cap did not hold; checked at once, the count
    // could be 2 by luck.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.started, 2);
    EXPECT_EQ(pool.threads(), 2u);
    // Queued jobs count as busy too: two running and four waiting make six.
    EXPECT_EQ(pool.busy(), 6u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return gate.finished == 6; }));
    EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

TEST(BlockingPool, ThreadsEndAfterIdlingAndNewOnesStartForNewWork) {
    BlockingPool pool({.max_threads = 2, .idle_exit = 20ms});
    std::atomic<int> ran{0};
    pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

TEST(BlockingPool, ThreadThatCannotStart) {
    std::atomic<bool> refuse{false};
    BlockingPool pool({.max_threads = 2, .start_thread = [&](std::function<void()> body) {
                           if (refuse) throw std::system_error(EAGAIN, std::generic_category());
                           std::thread(std::move(body)).detach();
                       }});
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;

    // Nothing runs to take the job: the caller hears of it, and the job and what it holds go.
    refuse = true;
    EXPECT_THROW(pool.submit([held = std::move(held)] { ++*held; }), std::system_error);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(pool.busy(), 0u);
    EXPECT_EQ(pool.threads(), 0u);

    // A running thread takes the job once it is free.
    refuse = false;
    Gate gate;
    pool.submit(gate.job());
    ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
    refuse = true;
    std::atomic<bool> later{false};
    // The one running thread is still held at the gate, so this job would call for a second
    // thread, which cannot start. The job stays queued and the caller hears nothing.
    EXPECT_NO_THROW(pool.submit([&] { later = true; }));
    EXPECT_EQ(pool.threads(), 1u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return later.load(); }));
}

TEST(BlockingPool, StopWaitsForRunningWorkAndDropsQueuedWork) {
    auto pool = std::make_unique<BlockingPool>(BlockingPool::Settings{.max_threads = 1});
    Gate gate;
    pool->submit(gate.job());
    ASSERT_TRUE(eventually([&] { return gate.started == 1; }));
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> queued_ran{false};
    pool->submit([&, held = std::move(held)] { queued_ran = true; });

    // Destruction blocks until the running job ends, and this thread has to open the gate, so the
    // pool is destroyed on another one.
    auto stopped = std::async(std::launch::async, [&] { pool.reset(); });
    // A command or a rewrite is never cut short.
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    gate.open();
    stopped.get();
    EXPECT_EQ(gate.finished, 1);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace webserver::http::detail
