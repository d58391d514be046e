// The caps on connections held at once, and who gives way when the server is full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webserver::http::detail {

// A connection's place under the caps; given back when the last holder lets go.
class Place {
public:
    virtual ~Place() = default;
    // The connection answered a request in full: it is kept in preference when room is made.
    virtual void completed_request() noexcept = 0;
    // How to close the connection when its place goes to another; runs on the thread that
    // admits the other, so it may only post. Runs at once when the place is already gone.
    virtual void on_shed(std::function<void()> shed) = 0;
};

// Connections held at once, overall and per client address. A few engineers with browsers
// use a few dozen (a browser keeps up to six HTTP/1.1 connections or one HTTP/2 connection
// per origin, and the interface has two origins). The caps leave room for many times that,
// while the worst case (every connection an HTTP/2 one with 100 streams, each holding a
// file) stays far below the descriptor limit: 256 x 101 against the 65536 the process asks
// for at start (and the service unit sets).
//
// The overall cap alone would let a few addresses hold every place by opening connections
// that never finish a request. So when the server is full, a newcomer is let in at the cost
// of a connection from an address that holds at least two more than the newcomer's would:
// one that has not completed a request before one that has, from the address holding the
// most, the oldest (or the one idle longest) first. Connections that do nothing are the cheap
// ones to hold and the cheap ones to open again, so they give way; a client that gets answers
// keeps its connection; and the margin of two means addresses never take turns shedding
// each other, so the places settle into a fair share per address.
class Admission {
public:
    struct Caps {
        std::size_t total = 256;
        std::size_t per_address = 64;
    };

    struct Result {
        std::shared_ptr<Place> place;  // nullptr: refused
        std::string shed_address;      // the address whose connection made room, if one did
    };

    Admission() : Admission(Caps{}) {}
    explicit Admission(Caps caps) : caps_(caps) {}

    Result admit(const std::string& address);

    std::size_t held() const;
    std::size_t held_by(const std::string& address) const;

private:
    class Held;
    struct Record {
        std::string address;
        const Held* held;  // set once made; removes this record before it goes
        std::function<void()> shed;
    };

    void on_shed(std::uint64_t id, std::function<void()> shed);
    void release(std::uint64_t id) noexcept;
    // The record to shed for a newcomer from an address holding `mine`; end() when none.
    std::map<std::uint64_t, Record>::iterator victim(std::size_t mine);
    void forget(std::map<std::uint64_t, Record>::iterator it);

    Caps caps_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Record> records_;  // by id, so oldest first
    std::unordered_map<std::string, std::size_t> per_address_;
    std::atomic<std::uint64_t> clock_{0};  // ids and activity stamps, increasing
};

}  // namespace webserver::http::detail
