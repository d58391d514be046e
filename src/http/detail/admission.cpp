/*
 * Decides who holds a connection place, using one mutex over the records, the per-address counts
 * and the penalty list. An admission either adds a record and hands out a Held, refuses the
 * newcomer, or first evicts the least recently active record that shows no progress. Each Held
 * updates its own atomics without the lock, and the scan for a victim reads them through the
 * record's raw pointer. Shed callbacks run after the lock is released, since closing a connection
 * can come back here through release.
 */
#include "http/detail/admission.hpp"

#include <chrono>
#include <limits>

namespace webserver::http::detail {

namespace {
// Half the minimum, so that now - kNever cannot overflow for ordinary clock values and still gives
// an age far above kFastHolds.
constexpr Admission::Millis kNever = std::numeric_limits<Admission::Millis>::min() / 2;
}

// A monotonic clock: setting the wall time neither stretches nor cuts short a penalty or a
// progress window.
Admission::Millis Admission::steady_millis() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Its record points back at it, and lives no longer than it: the destructor removes the
// record, if a newcomer has not already. Progress is written by the connection's thread
// alone, as plain atomics the shedding reads under the lock, instead of taking the lock on
// every request.
class Admission::Held final : public Place {
public:
    Held(Admission& admission, std::uint64_t id, Millis now)
        : last_active(now), window_start_(now), admission_(admission), id_(id) {}
    // release waits for the mutex before any member is destroyed, so a scan running on another
    // thread can still read the atomics through the record's pointer.
    ~Held() override { admission_.release(id_); }

    void completed_request() noexcept override {
        last_active.store(admission_.clock_(), std::memory_order_relaxed);
        completed.store(true, std::memory_order_relaxed);
    }

    // Bytes add up until a window is a second old or the threshold is reached. For example, three
    // 16384-byte chunks within one second make 49152, which equals kFastBytes: last_fast is
    // stamped at the third and a new window starts there.
    void transferred(std::size_t bytes) noexcept override {
        Millis now = admission_.clock_();
        if (now - window_start_ >= kWindow) {
            window_start_ = now;
            window_bytes_ = 0;
        }
        window_bytes_ += bytes;
        if (window_bytes_ >= kFastBytes) {
            last_fast.store(now, std::memory_order_relaxed);
            window_start_ = now;
            window_bytes_ = 0;
        }
    }

    void on_shed(std::function<void()> shed) override { admission_.on_shed(id_, std::move(shed)); }

    bool making_progress(Millis now) const noexcept {
        return (completed.load(std::memory_order_relaxed) &&
                now - last_active.load(std::memory_order_relaxed) < kRecentAnswer) ||
               now - last_fast.load(std::memory_order_relaxed) < kFastHolds;
    }

    std::atomic<Millis> last_active;  // admitted, then last completed a request
    std::atomic<bool> completed{false};
    std::atomic<Millis> last_fast{kNever};

private:
    // The connection's own thread only.
    Millis window_start_;
    std::uint64_t window_bytes_ = 0;
    Admission& admission_;
    std::uint64_t id_;
};

Admission::Result Admission::admit(const std::string& address) {
    Result result;
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        auto mine = per_address_.find(address);
        // Tested before looking for a victim, so an address at its own cap cannot cost anyone else
        // a place.
        if (mine != per_address_.end() && mine->second >= caps_.per_address) {
            ++refused_;
            return result;
        }
        Millis now = clock_();
        if (records_.size() >= caps_.total) {
            bool progressing = false;
            auto it = victim(address, now, progressing);
            // The penalty is looked up only when the newcomer's address has no connection making
            // progress; one such connection overrides it.
            if (it == records_.end() || (!progressing && penalised(address, now))) {
                ++refused_;
                return result;
            }
            ++shed_;
            result.shed_address = it->second.address;
            if (!it->second.held->completed.load(std::memory_order_relaxed))
                penalise(result.shed_address, now);
            // Taken out before forget destroys the record. It is empty if the connection has not
            // registered a callback yet; on_shed then finds no record and runs the callback
            // itself.
            shed = std::move(it->second.shed);
            forget(it);
        }
        std::uint64_t id = ++next_id_;
        // The record exists before its Held, with a null pointer that victim would dereference.
        // The lock stays held until the pointer is set, or until forget undoes both the record and
        // the count.
        auto record = records_.emplace(id, Record{address, nullptr, {}}).first;
        ++per_address_[address];
        try {
            auto held = std::make_shared<Held>(*this, id, now);
            record->second.held = held.get();
            result.place = std::move(held);
        } catch (...) {
            forget(record);
            throw;
        }
    }
    // Outside the lock: closing may give other places back.
    if (shed) shed();
    return result;
}

std::map<std::uint64_t, Admission::Record>::iterator Admission::victim(
    const std::string& address, Millis now, bool& progressing) {
    auto best = records_.end();
    Millis best_active = 0;
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        const Held& held = *it->second.held;
        if (held.making_progress(now)) {
            if (it->second.address == address) progressing = true;
            continue;
        }
        Millis active = held.last_active.load(std::memory_order_relaxed);
        // Strictly less, so on equal times the lower id, the connection admitted earlier, goes
        // first.
        if (best == records_.end() || active < best_active) {
            best = it;
            best_active = active;
        }
    }
    return best;
}

bool Admission::penalised(const std::string& address, Millis now) {
    auto it = penalised_.find(address);
    if (it == penalised_.end()) return false;
    if (now - it->second < kPenalty) return true;
    penalised_.erase(it);
    return false;
}

void Admission::penalise(const std::string& address, Millis now) {
    // An address already listed needs no room, since its entry is only restamped. Otherwise
    // expired entries go first, and the oldest live one only if the list is still full.
    if (penalised_.size() >= kMaxPenalised && !penalised_.contains(address)) {
        std::erase_if(penalised_, [now](const auto& p) { return now - p.second >= kPenalty; });
        if (penalised_.size() >= kMaxPenalised) {
            auto oldest = penalised_.begin();
            for (auto it = penalised_.begin(); it != penalised_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            penalised_.erase(oldest);
        }
    }
    penalised_[address] = now;
}

void Admission::forget(std::map<std::uint64_t, Record>::iterator it) {
    auto count = per_address_.find(it->second.address);
    // A count that reaches zero is erased, which keeps the map limited to addresses with a live
    // record.
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    records_.erase(it);
}

void Admission::on_shed(std::uint64_t id, std::function<void()> shed) {
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(id);
        if (it != records_.end()) {
            it->second.shed = std::move(shed);
            return;
        }
    }
    // Its place went to another before the connection could say how to close it.
    if (shed) shed();
}

void Admission::release(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    // A shed connection has no record left. Ids are not reused, so its late release cannot lower
    // the count a second time.
    if (it != records_.end()) forget(it);
}

Admission::Totals Admission::totals() const {
    std::lock_guard lock(mutex_);
    return {records_.size(), shed_, refused_};
}

std::size_t Admission::held() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t Admission::held_by(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

}  // namespace webserver::http::detail
