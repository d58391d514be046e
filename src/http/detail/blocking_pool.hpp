// Threads set aside for work that blocks: commands, password hashing, fsync, the register's
// waits. Event loops hand such work here and go on serving. The server owns one and hands it
// to its workers.
//
// Sizing for a two-core board: this work mostly waits (for a child process, the disk, a
// sleep) rather than computes, and some of it waits on a lock of its own (one debug
// collection, one package install, one register sequence at a time), holding its thread while
// it does. Eight threads let a debug collection, a package install, a register change, a config
// rewrite and a few logins run at once without one starving another; beyond that, work queues
// in arrival order instead of costing more memory. Threads start on demand and end after a
// minute without work, so an idle server keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace webserver::http::detail {

class BlockingPool {
public:
    struct Settings {
        std::size_t max_threads = 8;
        std::chrono::milliseconds idle_exit{60000};
        // Runs `body` on a new thread of its own, or throws when no thread can be had.
        std::function<void(std::function<void()> body)> start_thread;
    };

    BlockingPool() : BlockingPool(Settings{}) {}
    explicit BlockingPool(Settings settings);
    // Work queued and not begun is dropped; work running is waited for, since it cannot be
    // interrupted (the server ends the process instead when it cannot wait).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on one of the pool's threads. The job must not throw. Throws when no thread
    // runs and none can be started: nothing would ever take the job.
    void submit(std::function<void()> job);

    // Jobs queued or running.
    std::size_t busy() const;
    // Threads alive, working or idle.
    std::size_t threads() const;

private:
    struct Job {
        std::uint64_t id;
        std::function<void()> run;
    };

    void thread_main();

    const Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<Job> queue_;
    std::uint64_t next_id_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace webserver::http::detail
