#include "http/detail/admission.hpp"

#include <tuple>

namespace webserver::http::detail {

// Its record points back at it, and lives no longer than it: the destructor removes the
// record, if a newcomer has not already. So a completed request only stores two numbers the
// shedding reads under the lock, instead of taking the lock on every request.
class Admission::Held final : public Place {
public:
    Held(Admission& admission, std::uint64_t id) : admission_(admission), id_(id) {}
    ~Held() override { admission_.release(id_); }

    void completed_request() noexcept override {
        last_active.store(admission_.clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
        completed.store(true, std::memory_order_relaxed);
    }
    void on_shed(std::function<void()> shed) override { admission_.on_shed(id_, std::move(shed)); }

    std::atomic<std::uint64_t> last_active{0};  // admitted, then last completed a request
    std::atomic<bool> completed{false};

private:
    Admission& admission_;
    std::uint64_t id_;
};

Admission::Result Admission::admit(const std::string& address) {
    Result result;
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        auto mine = per_address_.find(address);
        std::size_t count = mine == per_address_.end() ? 0 : mine->second;
        if (count >= caps_.per_address) return result;
        if (records_.size() >= caps_.total) {
            auto it = victim(count);
            if (it == records_.end()) return result;
            result.shed_address = it->second.address;
            shed = std::move(it->second.shed);
            forget(it);
        }
        std::uint64_t id = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
        auto record = records_.emplace(id, Record{address, nullptr, {}}).first;
        ++per_address_[address];
        try {
            auto held = std::make_shared<Held>(*this, id);
            held->last_active.store(id, std::memory_order_relaxed);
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

std::map<std::uint64_t, Admission::Record>::iterator Admission::victim(std::size_t mine) {
    auto best = records_.end();
    std::tuple<bool, std::size_t, std::uint64_t> best_key;
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        std::size_t theirs = per_address_[it->second.address];
        if (theirs < mine + 2) continue;
        // Smallest first: not completed, then the address holding the most, then the oldest.
        const Held& held = *it->second.held;
        std::tuple<bool, std::size_t, std::uint64_t> key{
            held.completed.load(std::memory_order_relaxed), ~theirs,
            held.last_active.load(std::memory_order_relaxed)};
        if (best == records_.end() || key < best_key) {
            best = it;
            best_key = key;
        }
    }
    return best;
}

void Admission::forget(std::map<std::uint64_t, Record>::iterator it) {
    auto count = per_address_.find(it->second.address);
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
    if (it != records_.end()) forget(it);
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
