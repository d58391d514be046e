// The one timer of a connection, for every deadline it has. Each step of a request moves the
// deadline, nearly always later: the timer is re-armed only when it must fire sooner, and when
// it fires early it simply waits again. That keeps timer system calls out of the per-request
// path. Both protocols' sessions use it the same way: set() after every step, and act in the
// expiry callback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace webserver::http::detail {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNone = Clock::time_point::max();

    explicit Deadline(boost::asio::io_context& io) : timer_(io) {}

    // `owner` is the connection the timer belongs to: the timer never calls into one that is
    // gone, and never keeps one alive. `expired` runs on the loop once the clock has reached
    // the deadline.
    void start(std::weak_ptr<void> owner, std::function<void()> expired) {
        owner_ = std::move(owner);
        expired_ = std::move(expired);
    }

    // Later or sooner; kNone for none (the connection waits on something without a limit).
    void set(Clock::time_point t);
    void set_after(Clock::duration d) { set(Clock::now() + d); }
    Clock::time_point get() const noexcept { return deadline_; }
    // For good: the connection has closed.
    void cancel() noexcept;

private:
    void wait();
    void on_wait(std::uint64_t generation);

    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = kNone;
    std::weak_ptr<void> owner_;
    std::function<void()> expired_;
    // Only the latest wait counts: one moved or cancelled may still complete as if it fired.
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
    bool cancelled_ = false;
};

}  // namespace webserver::http::detail
