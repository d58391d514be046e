// One worker thread's world: its event loop, its application, its open connections.
// Shared by the HTTP/1 and HTTP/2 sessions; nothing here is touched from another thread
// except through io.post().
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/application.hpp"
#include "http/detail/admission.hpp"
#include "http/detail/counters.hpp"
#include "http/detail/tls_stream.hpp"
#include "http/open_file_cache.hpp"

namespace webserver::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = TlsSocket;

// The time-outs and sizes of a worker's connections. Tests give their own, in milliseconds.
struct Limits {
    std::chrono::milliseconds keep_alive{5000};   // idle between requests (HTTP/1) or streams (HTTP/2)
    std::chrono::milliseconds head{5000};         // from first byte to complete request head
    std::chrono::milliseconds handshake{5000};    // TLS handshake
    std::chrono::milliseconds body_stall{30000};  // no body bytes for this long ends the request
    // Whole bodies: a browser sends a form in milliseconds, and a minute covers a person on
    // a bad link. Larger bodies (uploads) must average a quarter of a congested 1 Mbit/s
    // link after a grace period: a 128 MiB package still has over an hour.
    std::chrono::milliseconds form_time{60000};
    std::uint64_t form_size = 64 * 1024;      // bodies up to this size count as forms
    std::chrono::milliseconds body_grace{30000};
    std::uint64_t min_body_rate = 32 * 1024;  // bytes per second
    // A body that comes with an answer already known is read and dropped up to this size, so
    // that the connection is kept (HTTP/1) or the stream ends in order (HTTP/2); past it, or
    // declared past it, the answer goes at once and the rest of the body is refused.
    std::uint64_t discard = 64 * 1024;
    std::size_t max_head = 16 * 1024;     // request line/pseudo-headers plus header fields
    std::uint32_t h2_max_streams = 100;
    // How often a worker looks over the static files it keeps open: a deleted or replaced
    // file's descriptor goes within this time, one nobody asks for within twice it.
    std::chrono::milliseconds file_sweep{2000};
};

// A connection the worker can ask to stop.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish requests in progress, accept no new ones, then close.
    virtual void stop_gracefully() = 0;
    // Close at once.
    virtual void stop_now() = 0;

    // Keeps the connection's place under the server's connection caps until it ends.
    void hold(std::shared_ptr<Place> place) { place_ = std::move(place); }
    std::shared_ptr<Place> take_place() noexcept { return std::move(place_); }
    const std::shared_ptr<Place>& place() const noexcept { return place_; }
    // A response went out in full; the connection is worth keeping when room must be made.
    void completed_request() noexcept {
        if (place_) place_->completed_request();
    }
    // Body bytes read or answer bytes written: a connection moving data fast is kept.
    void transferred(std::size_t bytes) noexcept {
        if (place_) place_->transferred(bytes);
    }

private:
    std::shared_ptr<Place> place_;
};

class BlockingPool;
class AnswerFields;

class Worker {
public:
    // `blocking` is the server's pool for blocking work; it outlives the worker. `fields`: what
    // every answer carries besides its own; none when null.
    Worker(ApplicationFactory factory, BlockingPool& blocking, Limits limits = {},
           std::shared_ptr<const AnswerFields> fields = {}, AnswerCounts* counts = nullptr);

    asio::io_context& io() noexcept { return io_; }
    Application& app() noexcept { return *app_; }
    const Limits& limits() const noexcept { return limits_; }
    const AnswerFields& answer_fields() const noexcept { return *answer_fields_; }
    // A request was answered (or cut off) on this worker.
    void count_answer(Version version, int status) noexcept {
        if (counts_) counts_->count(version, status);
    }
    BlockingPool& blocking() noexcept { return blocking_; }

    // Hands a request head to the application, with this worker's open-file cache at hand.
    Dispatch dispatch(const Request& request);
    // Lets every kept file go and ends the sweep: a kept file keeps the sweep's timer, and so
    // the loop, running. Whoever stops the loop calls this first.
    void close_files();
    // Requests that arrived together: see OpenFileCache::Batch.
    OpenFileCache::Batch batch_files() noexcept { return OpenFileCache::Batch(&files_); }

    // Runs `work` off the loop, on the pool for blocking work: at once, then every `period`
    // until stop_repeating(). A run still going when the next is due makes that one skipped,
    // so runs never overlap and a slow one never piles up work. On the worker's thread.
    void repeat(std::chrono::milliseconds period, std::function<void()> work);
    // Ends every repetition: a timer still waiting would keep the loop running. A run in
    // progress finishes on its own.
    void stop_repeating();

    // Sessions register themselves when they start and leave when they end. A registered
    // connection whose place goes to another is closed on this worker's loop.
    void add(const std::shared_ptr<Connection>& c);
    void remove(Connection* c) noexcept;

    // Set once a graceful stop has begun: sessions finish what runs and take no new requests.
    bool stopping() const noexcept { return stopping_.load(); }
    // From any thread: answers written from now on already say the connection closes.
    void begin_stop() noexcept { stopping_ = true; }
    // On the worker's thread: every connection finishes what it runs, or closes at once.
    void stop_connections_gracefully();
    void stop_connections_now();
    // On the worker's thread: no connection left and no work out, so a graceful stop is done.
    bool drained() const noexcept { return connections_.empty() && pending_ == 0; }
    // Work out whose answer will be posted to this loop: the loop must outlive it.
    bool has_pending_work() const noexcept { return pending_ > 0; }
    // Once the loop has run out, on the thread that built the application.
    void end_application() noexcept { app_.reset(); }

    // Blocking work, a delayed answer or an answer given later, begun on this worker and not
    // yet back on its loop; a graceful stop waits while one lives. Made, moved and destroyed
    // on the worker's thread only.
    class Pending {
    public:
        explicit Pending(Worker& worker) noexcept : count_(&worker.pending_) { ++*count_; }
        Pending(Pending&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        Pending& operator=(Pending&&) = delete;
        ~Pending() {
            if (count_) --*count_;
        }

    private:
        std::size_t* count_;
    };

    // RFC 9110 IMF-fixdate of now, cached for the current second.
    const std::string& http_date();

private:
    // Connections may leave while being stopped: strong references are taken first.
    std::vector<std::shared_ptr<Connection>> live() const;

    // Before the loop: a handler the loop still holds when it is destroyed may carry a Pending.
    std::size_t pending_ = 0;
    // Sockets and timers of a worker are only ever touched on its own thread (it accepts its
    // connections itself), so socket operations take no lock; posting to the loop from other
    // threads (blocking work, the control loop) stays locked.
    asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    ApplicationFactory factory_;
    std::unique_ptr<Application> app_;
    BlockingPool& blocking_;
    Limits limits_;
    std::shared_ptr<const AnswerFields> answer_fields_;
    AnswerCounts* counts_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
    std::atomic<bool> stopping_{false};
    std::int64_t date_second_ = -1;
    std::string date_;
    OpenFileCache files_;
    asio::steady_timer sweep_timer_{io_};
    bool sweeping_ = false;
    struct Repetition;
    std::vector<std::shared_ptr<Repetition>> repetitions_;

    void keep_sweeping();
    void repeat_again(const std::shared_ptr<Repetition>& r);
};

// Starts the HTTP/2 server session on an established TLS stream whose ALPN chose "h2".
// `place` is the connection's place under the caps, held for the session's life.
void start_h2_session(Worker& worker, TlsStream stream, std::string remote_address,
                      std::shared_ptr<Place> place = {});

// Starts an HTTP/1.x session on a plain socket or an established TLS stream.
void start_h1_session(Worker& worker, Socket socket, std::string remote_address,
                      std::shared_ptr<Place> place = {});
void start_h1_session(Worker& worker, TlsStream stream, std::string remote_address,
                      std::shared_ptr<Place> place = {});

}  // namespace webserver::http::detail
