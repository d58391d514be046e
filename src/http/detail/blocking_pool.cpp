#include "http/detail/blocking_pool.hpp"

#include <thread>
#include <utility>

namespace webserver::http::detail {

void BlockingPool::submit(std::function<void()> job) {
    busy_.fetch_add(1);
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0 || threads_ >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread([this] { thread_main(); }).detach();
    } catch (...) {
        // No thread to be had: the queued job waits for one of the running ones. With none
        // running at all it would wait forever, so the error goes to the caller.
        lock.lock();
        --threads_;
        if (threads_ == 0) {
            queue_.pop_back();
            busy_.fetch_sub(1);
            throw;
        }
    }
}

void BlockingPool::thread_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            bool woke = wake_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
            --idle_;
            if (!woke) break;
        }
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the next one starts
        busy_.fetch_sub(1);
        lock.lock();
    }
    --threads_;
}

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace webserver::http::detail
