#include "http/detail/blocking_pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace webserver::http::detail {

namespace {

// Detached: a thread ends on its own after idling, and the pool counts its threads instead of
// holding them.
void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

BlockingPool::BlockingPool(Settings settings) : settings_(std::move(settings)) {}

BlockingPool::~BlockingPool() {
    std::deque<Job> dropped;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
    lock.unlock();
    // What the dropped jobs hold goes here, outside the lock.
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = next_id_++;
    queue_.push_back({id, std::move(job)});
    if (idle_ > 0 || threads_ >= settings_.max_threads) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    try {
        if (settings_.start_thread)
            settings_.start_thread([this] { thread_main(); });
        else
            start_detached([this] { thread_main(); });
    } catch (...) {
        // No thread to be had: the queued job waits for one of the running ones. With none
        // running at all it would wait forever, so it leaves the queue and the error goes to
        // the caller. (Jobs that others queued meanwhile wait for the next thread started.)
        lock.lock();
        --threads_;
        if (threads_ > 0) return;
        auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Job& j) { return j.id == id; });
        Job unrun{};
        if (it != queue_.end()) {
            unrun = std::move(*it);
            queue_.erase(it);
        }
        all_gone_.notify_all();
        lock.unlock();
        throw;
    }
}

std::size_t BlockingPool::busy() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::thread_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            ++idle_;
            bool woke = wake_.wait_for(lock, settings_.idle_exit,
                                       [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        if (queue_.empty()) break;  // stopping
        std::function<void()> job = std::move(queue_.front().run);
        queue_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the next one starts
        lock.lock();
        --running_;
    }
    --threads_;
    // The last thread out lets a destructor that waits go on; nothing of the pool is touched
    // once the lock is released.
    if (threads_ == 0) all_gone_.notify_all();
}

}  // namespace webserver::http::detail
