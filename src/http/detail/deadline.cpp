/*
 * Keeps one timer behind a moving deadline: set() and cancel() change the state that on_wait()
 * checks on waking.
 */
#include "http/detail/deadline.hpp"

namespace webserver::http::detail {

void Deadline::set(Clock::time_point t) {
    deadline_ = t;
    if (cancelled_ || t == kNone) return;
    if (!waiting_ || timer_.expiry() > t) wait();
}

void Deadline::cancel() noexcept {
    cancelled_ = true;
    waiting_ = false;
    ++generation_;
    timer_.cancel();
}

void Deadline::wait() {
    // Moving the expiry cancels a wait still pending; its handler runs all the same, with an
    // outdated generation.
    timer_.expires_at(deadline_);
    waiting_ = true;
    timer_.async_wait([this, owner = owner_, generation = ++generation_](boost::system::error_code) {
        // The owner holds this timer: alive owner, live timer.
        if (auto alive = owner.lock()) on_wait(generation);
    });
}

void Deadline::on_wait(std::uint64_t generation) {
    if (generation != generation_) return;
    waiting_ = false;
    if (cancelled_ || deadline_ == kNone) return;
    // Armed for second 10, then moved to 30: it wakes at 10 and waits again until 30.
    if (Clock::now() < deadline_) return wait();
    if (expired_) expired_();
}

}  // namespace webserver::http::detail
