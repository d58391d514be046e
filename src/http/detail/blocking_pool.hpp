// Threads set aside for work that blocks: commands, password hashing, fsync, the register's
// waits. Event loops hand such work here and go on serving.
//
// Sizing for a two-core board: this work mostly waits (for a child process, the disk, a
// sleep) rather than computes, and some of it waits on a lock of its own (one debug
// collection, one package install, one register sequence at a time), holding its thread while
// it does. Eight threads let a debug collection, a package install, a register change, a config
// rewrite and a few logins run at once without one starving another; beyond that, work queues
// in arrival order instead of costing more memory. Threads start on demand and end after a
// minute without work, so an idle server keeps none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace webserver::http::detail {

class BlockingPool {
public:
    static constexpr std::size_t kMaxThreads = 8;
    static constexpr std::chrono::seconds kIdleExit{60};

    explicit BlockingPool(std::size_t max_threads = kMaxThreads) : max_threads_(max_threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on one of the pool's threads. The job must not throw.
    void submit(std::function<void()> job);

    // Jobs queued or running.
    std::size_t busy() const noexcept { return busy_.load(); }

private:
    void thread_main();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::atomic<std::size_t> busy_{0};
};

// The process's pool. Never destroyed: its threads may still be running a command when the
// process ends, and they are detached for that reason.
BlockingPool& blocking_pool();

}  // namespace webserver::http::detail
