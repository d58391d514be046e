// The caps on connections held at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webserver::http::detail {

// Connections held at once, overall and per client address. A few engineers with browsers
// use a few dozen (a browser keeps up to six HTTP/1.1 connections or one HTTP/2 connection
// per origin, and the interface has two origins). The caps leave room for many times that,
// while the worst case (every connection an HTTP/2 one with 100 streams, each holding a
// file) stays far below the descriptor limit: 256 x 101 against the 65536 the process asks
// for at start (and the service unit sets).
class Admission {
public:
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::size_t kMaxPerAddress = 64;

    // The connection's place, released when the last holder lets go; nullptr when full.
    std::shared_ptr<void> admit(const std::string& address) {
        std::lock_guard lock(mutex_);
        std::size_t& mine = per_address_[address];
        if (total_ >= kMaxConnections || mine >= kMaxPerAddress) {
            if (mine == 0) per_address_.erase(address);
            return nullptr;
        }
        ++total_;
        ++mine;
        return std::shared_ptr<void>(this, [address](Admission* a) { a->release(address); });
    }

private:
    void release(const std::string& address) {
        std::lock_guard lock(mutex_);
        --total_;
        auto it = per_address_.find(address);
        if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    }

    std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace webserver::http::detail
