// What slows password guessing down: a growing delay per client address after failed logins,
// and one password hash at a time across the server, given to the addresses in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

// Login attempts and failed logins per client address. Addresses that tried lately are kept,
// at most `capacity` of them (the one touched longest ago goes first), each forgotten a while
// after its last attempt. Safe to use from any thread; the lock is held only for the table.
class LoginDelays {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::milliseconds kMaxDelay{4000};
    static constexpr std::chrono::minutes kForgetAfter{15};

    explicit LoginDelays(std::size_t capacity = 4096) : capacity_(capacity) {}

    // An attempt from `address` arrives, and counts: how long to wait before checking it.
    // Attempts from one address are spaced by its delay however many arrive together; nullopt
    // when this one would wait longer than kMaxDelay (refuse it unchecked).
    std::optional<std::chrono::milliseconds> admit(std::string_view address, Clock::time_point now);
    void failed(std::string_view address, Clock::time_point now);
    // The attempts from the address lately, this one included, whether they were checked or
    // not: one that is turned away unchecked again and again counts as much as one that fails.
    unsigned tries(std::string_view address, Clock::time_point now);
    // A successful login from the address clears its record.
    void succeeded(std::string_view address);

    std::size_t size() const;

private:
    struct Entry {
        std::string address;
        unsigned failures = 0;
        unsigned tries = 0;
        Clock::time_point last_seen;   // the last attempt or failure
        Clock::time_point next_start;  // no attempt from here begins earlier
    };
    using Order = std::list<Entry>;  // least recently touched first

    // The live entry of `address`, moved to the back; nullptr when there is none.
    Entry* find(std::string_view address, Clock::time_point now);
    // The entry of `address`, made when there is none (dropping the oldest when full).
    Entry* find_or_add(std::string_view address, Clock::time_point now);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
};

// Login attempts waiting for the one password hash at a time, served in turn: at most one
// waits per client address, so however many addresses guess in parallel, an attempt from
// another address waits for one hash per address at most. With one place per address, arrival
// order already is a round across the addresses. An attempt from an address that tried fewer
// times lately goes before those from addresses that tried more: someone typing the right
// password waits for one hash, not for every guesser's. Tries, not failures, decide it: a
// guesser whose attempts keep timing out in the queue never fails, but keeps trying. Waiting holds no thread: an attempt is given
// its turn by a call, and the turn passes on when the Turn it got is let go (the hash done, or
// the attempt dropped). Safe to use from any thread.
class CheckQueue {
public:
    using Clock = std::chrono::steady_clock;
    // Longer than this in the queue and an attempt is told to try again instead of checked: a
    // person at a browser would rather retry than stare at a spinner.
    static constexpr std::chrono::seconds kMaxWait{5};
    // Past one hash per address for this many, the wait is over kMaxWait anyway.
    static constexpr std::size_t kMaxWaiting = 64;

    // The right to hash now; the next attempt's turn comes when the last copy goes.
    using Turn = std::shared_ptr<void>;
    // Called once, outside any lock: with a Turn, or with nullptr when the attempt waited
    // longer than kMaxWait.
    using Start = std::function<void(Turn)>;

    explicit CheckQueue(std::function<Clock::time_point()> clock = &Clock::now)
        : clock_(std::move(clock)) {}

    // false when the attempt was not queued (its address has one waiting already, or the
    // queue is full): it must be answered "try again". `tries`: the address's recent attempts;
    // the attempt goes before every waiting one from an address with more.
    bool submit(std::string_view address, Start start, unsigned tries = 0);

    std::size_t waiting() const;

private:
    struct Attempt {
        std::string address;
        Clock::time_point since;
        Start start;
        unsigned tries = 0;
    };

    // Gives the next attempt its turn when none holds one.
    void next() noexcept;

    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::deque<Attempt> waiting_;
    bool busy_ = false;
};

}  // namespace webserver::main
