/*
 * Paces password checks in two stages. LoginDelays keeps a table of addresses and spaces the
 * attempts of one that keeps failing; CheckQueue then lets one attempt at a time hash, ordered by
 * how often its address has tried. The table is a list in order of last touch plus an index whose
 * keys view the strings in the list, so both must change together under the lock. The queue moves
 * when submit() adds an attempt or a Turn is let go, both through next().
 */
#include "main/login_limits.hpp"

#include <algorithm>

namespace webserver::main {

// 0 to 2 failures give 0 ms, 3 give 500, 4 give 1000, 5 give 2000, and 6 or more give 4000.
std::chrono::milliseconds delay_after(unsigned failures) noexcept {
    if (failures < LoginDelays::kFreeFailures) return std::chrono::milliseconds{0};
    unsigned doublings = failures - LoginDelays::kFreeFailures;
    // Keeps the shift below in range however large `failures` gets.
    if (doublings >= 8) return LoginDelays::kMaxDelay;
    return std::min(LoginDelays::kFirstDelay * (1u << doublings), LoginDelays::kMaxDelay);
}

LoginDelays::Entry* LoginDelays::find(std::string_view address, Clock::time_point now) {
    auto it = index_.find(address);
    if (it == index_.end()) return nullptr;
    Order::iterator entry = it->second;
    if (now - entry->last_seen > kForgetAfter) {
        // The index entry goes first, as its key views the address inside the list entry.
        index_.erase(it);
        order_.erase(entry);
        return nullptr;
    }
    // Splicing relinks the node without copying it, so the iterator and the key in the index stay
    // valid.
    order_.splice(order_.end(), order_, entry);
    return &*entry;
}

LoginDelays::Entry* LoginDelays::find_or_add(std::string_view address, Clock::time_point now) {
    if (Entry* e = find(address, now)) return e;
    // With no capacity nothing is recorded, and front() below is not called on an empty list.
    if (capacity_ == 0) return nullptr;
    if (order_.size() >= capacity_) {
        index_.erase(order_.front().address);
        order_.pop_front();
    }
    order_.push_back(Entry{std::string(address), 0, 0, now, now});
    Entry* e = &order_.back();
    // The key must view the entry's own string, not the caller's, which may be gone later.
    index_.emplace(e->address, std::prev(order_.end()));
    return e;
}

std::optional<std::chrono::milliseconds> LoginDelays::admit(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry* e = find_or_add(address, now);
    if (e == nullptr) return std::chrono::milliseconds{0};
    if (e->tries < 1000000) ++e->tries;
    e->last_seen = now;
    if (e->failures < kFreeFailures) return std::chrono::milliseconds{0};
    Clock::time_point start = std::max(now, e->next_start);
    // With 3 failures and next_start 500 ms ahead, attempts arriving together wait 500, 1000 and
    // so on; the eighth waits 4000 and the ninth is refused, reserving nothing.
    if (start - now > kMaxDelay) return std::nullopt;
    // Reserve this start: the next attempt from the address waits its turn after it.
    e->next_start = start + delay_after(e->failures);
    // Rounded up, so the attempt does not begin before its reserved start.
    return std::chrono::ceil<std::chrono::milliseconds>(start - now);
}

void LoginDelays::failed(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Entry* e = find_or_add(address, now);
    if (e == nullptr) return;
    if (e->failures < 1000) ++e->failures;
    e->last_seen = now;
    // The maximum keeps starts already reserved by admit() from being moved earlier.
    e->next_start = std::max(e->next_start, now + delay_after(e->failures));
}

unsigned LoginDelays::tries(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const Entry* e = find(address, now);
    return e ? e->tries : 0;
}

void LoginDelays::succeeded(std::string_view address) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(address);
    if (it == index_.end()) return;
    Order::iterator entry = it->second;
    // Forgets the tries as well as the failures.
    index_.erase(it);
    order_.erase(entry);
}

std::size_t LoginDelays::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

bool CheckQueue::submit(std::string_view address, Start start, unsigned tries) {
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= kMaxWaiting) return false;
        auto place = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            // The scan goes on past the chosen place, because the address may be waiting further
            // back. Equal tries keep arrival order: 2 tries joining 1, 2, 5 goes before the 5.
            if (it->address == address) return false;
            if (it->tries > tries && place == waiting_.end()) place = it;
        }
        waiting_.insert(place, Attempt{std::string(address), clock_(), std::move(start), tries});
    }
    // Outside the lock, which next() takes itself; the attempt may start before submit() returns.
    next();
    return true;
}

std::size_t CheckQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void CheckQueue::next() noexcept {
    for (;;) {
        Attempt attempt;
        bool in_time = false;
        {
            std::lock_guard lock(mutex_);
            if (busy_ || waiting_.empty()) return;
            attempt = std::move(waiting_.front());
            waiting_.pop_front();
            in_time = clock_() - attempt.since <= kMaxWait;
            // An attempt that waited too long does not occupy the turn; it is told so and the loop
            // takes the next one.
            busy_ = in_time;
        }
        try {
            if (!in_time) {
                attempt.start(nullptr);
                continue;
            }
            // The queue lives as long as the process. Should this allocation fail, the
            // deleter has already run and passed the turn on.
            Turn turn(this, [](CheckQueue* q) {
                {
                    std::lock_guard lock(q->mutex_);
                    q->busy_ = false;
                }
                q->next();
            });
            // Moved, so that no copy left here delays the release.
            attempt.start(std::move(turn));
        } catch (...) {
            // The attempt could not be started; what it held (its turn too) is let go.
        }
        // From here the Turn's deleter calls next(), even when the start threw, so going on would
        // be needless.
        if (in_time) return;
    }
}

}  // namespace webserver::main
