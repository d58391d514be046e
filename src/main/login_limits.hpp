// What slows password guessing down: a growing delay per client address after failed logins,
// and one password hash at a time across the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webserver::main {

// The delay before the next attempt from an address that has failed `failures` times in a row:
// a few typing mistakes are free, then it doubles up to a cap of a few seconds.
std::chrono::milliseconds delay_after(unsigned failures) noexcept;

// Failed logins per client address. Only addresses with failures are kept, at most `capacity`
// of them (the one touched longest ago goes first), each forgotten a while after its last
// failure. Safe to use from any thread; the lock is held only for the table.
class LoginDelays {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::milliseconds kMaxDelay{4000};
    static constexpr std::chrono::minutes kForgetAfter{15};

    explicit LoginDelays(std::size_t capacity = 4096) : capacity_(capacity) {}

    // An attempt from `address` arrives: how long to wait before checking it. Attempts from one
    // address are spaced by its delay however many arrive together; nullopt when this one would
    // wait longer than kMaxDelay (refuse it unchecked).
    std::optional<std::chrono::milliseconds> admit(std::string_view address, Clock::time_point now);
    void failed(std::string_view address, Clock::time_point now);
    // A successful login from the address clears its record.
    void succeeded(std::string_view address);

    std::size_t size() const;

private:
    struct Entry {
        std::string address;
        unsigned failures = 0;
        Clock::time_point last_failure;
        Clock::time_point next_start;  // no attempt from here begins earlier
    };
    using Order = std::list<Entry>;  // least recently touched first

    // The live entry of `address`, moved to the back; nullptr when there is none.
    Entry* find(std::string_view address, Clock::time_point now);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
};

// At most one password hash at a time, and at most kMaxQueued attempts holding a thread for it
// (the one hashing included): past that an attempt is answered unchecked instead of tying up
// the small pool of threads for blocking work.
class HashGate {
public:
    static constexpr unsigned kMaxQueued = 4;

    // Runs `check` under the gate; nullopt when the queue is full and it did not run.
    template <class F>
    std::optional<bool> run(F&& check) {
        if (queued_.fetch_add(1) >= kMaxQueued) {
            queued_.fetch_sub(1);
            return std::nullopt;
        }
        struct Leave {
            std::atomic<unsigned>& queued;
            ~Leave() { queued.fetch_sub(1); }
        } leave{queued_};
        std::lock_guard lock(hashing_);
        return static_cast<bool>(check());
    }

    unsigned queued() const noexcept { return queued_.load(); }

private:
    std::atomic<unsigned> queued_{0};
    std::mutex hashing_;
};

}  // namespace webserver::main
