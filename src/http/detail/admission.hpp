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

// A connection's place under the caps; given back when the last holder lets go. Told of the
// connection's progress from its own thread; read under the admission's lock from others.
class Place {
public:
    virtual ~Place() = default;
    // The connection answered a request in full.
    virtual void completed_request() noexcept = 0;
    // Bytes of a request body read, or of an answer written.
    virtual void transferred(std::size_t bytes) noexcept = 0;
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
// When the server is full, a newcomer takes the place of the connection that has gone
// longest without progress: since it was accepted or since it last completed a request.
// Two kinds are never shed, whatever comes:
//   - a connection that completed a request within `kRecentAnswer`;
//   - one moving a body at `kFastBytes` a second or more (an upload, or a long answer).
// Connections that do nothing are cheap to hold and cheap to open again, so they give way.
//
// Counting places per address cannot stop a crowd: with more addresses than places, every
// address holds one and nobody holds more than a newcomer. What tells a crowd of idle
// connections from clients is what they did with a place. So an address that lost a
// connection that never completed a request may not shed others for `kPenalty`, unless it
// holds a connection making progress (a browser's unused spare connection may be the one
// lost). The crowd that keeps coming back is refused, cheaply, while a newcomer that has
// held nothing idle gets in, and its connection, the youngest, is the last to go. Its first
// answer then protects it. A crowd would have to complete requests, or send fast, to hold its places:
// that is load, no longer a slow attack.
class Admission {
public:
    using Millis = std::int64_t;
    using Clock = Millis (*)();

    struct Caps {
        std::size_t total = 256;
        std::size_t per_address = 64;
    };

    static constexpr Millis kRecentAnswer = 10'000;
    static constexpr Millis kPenalty = 10'000;
    // A body moving at 64 KB/s or more counts as progress: measured over one-second windows,
    // with a margin for chunks that straddle a window's end.
    static constexpr std::uint64_t kFastBytes = 48 * 1024;
    static constexpr Millis kWindow = 1'000;
    static constexpr Millis kFastHolds = 2'500;
    // Addresses remembered for their penalty: a crowd beyond this gets the oldest forgotten.
    static constexpr std::size_t kMaxPenalised = 4096;

    struct Result {
        std::shared_ptr<Place> place;  // nullptr: refused
        std::string shed_address;      // the address whose connection made room, if one did
    };

    Admission() : Admission(Caps{}) {}
    explicit Admission(Caps caps, Clock clock = steady_millis) : caps_(caps), clock_(clock) {}

    Result admit(const std::string& address);

    std::size_t held() const;
    std::size_t held_by(const std::string& address) const;

    struct Totals {
        std::uint64_t open = 0;
        std::uint64_t shed = 0;     // since the start
        std::uint64_t refused = 0;  // since the start
    };
    Totals totals() const;

    static Millis steady_millis() noexcept;

private:
    class Held;
    struct Record {
        std::string address;
        const Held* held;  // set once made; removes this record before it goes
        std::function<void()> shed;
    };

    void on_shed(std::uint64_t id, std::function<void()> shed);
    void release(std::uint64_t id) noexcept;
    // The record to shed for a newcomer from `address`; end() when none may go. Also tells
    // whether the newcomer's address holds a connection making progress.
    std::map<std::uint64_t, Record>::iterator victim(const std::string& address, Millis now,
                                                     bool& progressing);
    bool penalised(const std::string& address, Millis now);
    void penalise(const std::string& address, Millis now);
    void forget(std::map<std::uint64_t, Record>::iterator it);

    Caps caps_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Record> records_;  // by id, so oldest first
    std::unordered_map<std::string, std::size_t> per_address_;
    std::unordered_map<std::string, Millis> penalised_;  // address -> when it lost an idle one
    std::uint64_t next_id_ = 0;
    std::uint64_t shed_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace webserver::http::detail
