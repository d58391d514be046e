#include "http/server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/detail/admission.hpp"
#include "http/detail/blocking_pool.hpp"
#include "http/detail/deadline.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/quiet_wait.hpp"
#include "http/detail/service_manager.hpp"
#include "http/detail/tls_context.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/worker.hpp"
#include "http/log.hpp"

namespace webserver::http {

namespace detail {

namespace {

using error_code = boost::system::error_code;

constexpr std::chrono::seconds kGracePeriod{30};
constexpr std::chrono::milliseconds kDrainPoll{50};
// Accepting again at once after running out of descriptors would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Connections taken per turn of the loop at most, so a flood of them does not hold up the
// requests of those already open.
constexpr int kAcceptBatch = 16;

std::string os_error_text(const error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::optional<std::string> read_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    if (!in || !std::getline(in, s)) return std::nullopt;
    return s;
}

// Distinct (package, core) pairs of the online CPUs: hyper-threads share a core.
unsigned physical_cores() {
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code fs_ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", fs_ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        auto package = read_line(entry.path() / "topology/physical_package_id");
        auto core = read_line(entry.path() / "topology/core_id");
        if (package && core) cores.emplace(*package, *core);
    }
    if (!cores.empty()) return unsigned(cores.size());
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string remote_of(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// The TLS handshake, bounded in time, then the protocol ALPN chose.
class TlsAccept final : public Connection, public std::enable_shared_from_this<TlsAccept> {
public:
    TlsAccept(Worker& worker, Socket socket, TlsContext& tls, std::string remote,
              std::shared_ptr<Place> place)
        : worker_(worker), stream_(std::move(socket), tls.native()), deadline_(worker.io()),
          remote_(std::move(remote)) {
        hold(std::move(place));
    }

    ~TlsAccept() override { worker_.remove(this); }

    void start() {
        worker_.add(shared_from_this());
        if (worker_.stopping()) return stop_now();
        deadline_.start(weak_from_this(), [this] { stop_now(); });
        deadline_.set_after(worker_.limits().handshake);
        stream_.async_handshake([self = shared_from_this()](error_code ec) { self->on_handshake(ec); });
    }

    // A handshake is not a request: nothing to finish.
    void stop_gracefully() override { stop_now(); }

    void stop_now() override {
        if (closed_) return;
        closed_ = true;
        deadline_.cancel();
        close_transport(stream_);
    }

private:
    void on_handshake(error_code ec) {
        deadline_.cancel();
        if (closed_) return;
        if (ec) return stop_now();
        const unsigned char* proto = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &proto, &length);
        bool h2 = proto && std::string_view(reinterpret_cast<const char*>(proto), length) == "h2";
        closed_ = true;
        try {
            if (h2)
                start_h2_session(worker_, std::move(stream_), std::move(remote_), take_place());
            else
                start_h1_session(worker_, std::move(stream_), std::move(remote_), take_place());
        } catch (...) {
            // The session could not be set up; the stream closes with it.
        }
    }

    Worker& worker_;
    TlsStream stream_;
    Deadline deadline_;
    std::string remote_;
    bool closed_ = false;
};

}  // namespace

// Every connection may hold files besides its socket: the soft descriptor limit (often 1024)
// is raised to what the caps need, within the hard limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t want = 65536;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) want = limit.rlim_max;
    if (limit.rlim_cur >= want) return;
    limit.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The worker threads. Each builds its Worker (and so its application) on its own thread and
// runs its loop until told to stop and every connection has gone.
class WorkerThreads {
public:
    // One worker for each of `counts`, counting its answers there.
    WorkerThreads(ApplicationFactory factory, BlockingPool& blocking,
                  std::shared_ptr<const AnswerFields> fields, const std::vector<std::unique_ptr<AnswerCounts>>& counts)
        : factory_(std::move(factory)), blocking_(blocking), fields_(std::move(fields)), slots_(counts.size()) {
        for (std::size_t i = 0; i < counts.size(); ++i) slots_[i].counts = counts[i].get();
    }

    ~WorkerThreads() {
        stop_now();
        join();
        // A loop stopped while blocking work was still out: that work will post its answer to
        // the loop when it ends, so the loop must outlive it. The process is ending anyway.
        for (auto& slot : slots_)
            if (slot.owned && slot.owned->has_pending_work()) (void)slot.owned.release();
    }

    // false when a worker could not build its application.
    bool start(std::string* error) {
        std::latch ready(std::ptrdiff_t(slots_.size()));
        for (auto& slot : slots_) slot.thread = std::thread([this, &slot, &ready] { thread_main(slot, ready); });
        ready.wait();
        for (auto& slot : slots_) {
            if (slot.failure.empty()) continue;
            if (error) *error = slot.failure;
            return false;
        }
        return true;
    }

    std::size_t size() const noexcept { return slots_.size(); }
    Worker& at(std::size_t i) noexcept { return *slots_[i].worker; }

    void stop_gracefully() {
        // Flagged now, not when each loop gets to it: an answer written from here on already
        // says the connection closes.
        for (auto& slot : slots_)
            if (slot.worker) slot.worker->begin_stop();
        for_each([](Worker& w, Slot&) {
            w.stop_repeating();
            w.stop_connections_gracefully();
        });
    }

    // Asks each worker whether it still has connections; done(all_gone) runs on the caller's
    // loop once every worker has answered.
    void poll_drained(asio::io_context& reply_to, std::function<void(bool)> done) {
        ask_each(reply_to, [](Worker& w) { return w.drained(); }, std::move(done));
    }

    // done() runs on the caller's loop once every worker's loop has turned: a loop that is
    // stuck keeps it from running.
    void poll_turning(asio::io_context& reply_to, std::function<void()> done) {
        ask_each(reply_to, [](Worker&) { return true; }, [done = std::move(done)](bool) { done(); });
    }

    void stop_now() {
        for_each([](Worker& w, Slot& slot) {
            w.begin_stop();
            w.stop_connections_now();
            w.close_files();
            w.stop_repeating();
            slot.guard.reset();
            // Blocking work cannot be interrupted; its answers are not waited for.
            if (w.has_pending_work()) w.io().stop();
        });
    }

    void join() {
        for (auto& slot : slots_)
            if (slot.thread.joinable()) slot.thread.join();
    }

private:
    struct Slot {
        std::thread thread;
        std::unique_ptr<Worker> owned;
        Worker* worker = nullptr;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::string failure;
        AnswerCounts* counts = nullptr;
    };

    void thread_main(Slot& slot, std::latch& ready) {
        try {
            slot.owned = std::make_unique<Worker>(factory_, blocking_, Limits{}, fields_, slot.counts);
            slot.guard.emplace(slot.owned->io().get_executor());
            slot.worker = slot.owned.get();
        } catch (const std::exception& e) {
            slot.failure = e.what();
        } catch (...) {
            slot.failure = "unknown error";
        }
        ready.count_down();
        if (!slot.worker) return;
        Worker& worker = *slot.worker;
        // The access lines of the requests one pass of the loop completes leave in one write.
        log::Batch batch([&io = worker.io()](log::Batch& b) { asio::post(io, [&b] { b.flush(); }); });
        for (;;) {
            try {
                worker.io().run();
                break;
            } catch (...) {
                // A handler let something escape; the other connections go on.
            }
        }
        // Every connection is gone, so the application ends on the thread that built it. The
        // Worker itself stays until the threads' owner goes, so late posts still find its loop.
        worker.end_application();
    }

    // question(worker) on each worker's loop; done(all true) on reply_to once all have answered.
    void ask_each(asio::io_context& reply_to, std::function<bool(Worker&)> question,
                  std::function<void(bool)> done) {
        struct Tally {
            std::size_t pending;
            bool all = true;
            std::function<void(bool)> done;
        };
        auto tally = std::make_shared<Tally>(Tally{running(), true, std::move(done)});
        if (tally->pending == 0) return tally->done(true);
        for_each([&reply_to, tally, question](Worker& w, Slot&) {
            bool yes = question(w);
            asio::post(reply_to, [tally, yes] {
                tally->all = tally->all && yes;
                if (--tally->pending == 0) tally->done(tally->all);
            });
        });
    }

    std::size_t running() const {
        std::size_t n = 0;
        for (const auto& slot : slots_) n += slot.worker ? 1 : 0;
        return n;
    }

    template <class F>
    void for_each(F f) {
        for (auto& slot : slots_) {
            if (!slot.worker) continue;
            Worker& w = *slot.worker;
            asio::post(w.io(), [f, &w, &slot] { f(w, slot); });
        }
    }

    ApplicationFactory factory_;
    BlockingPool& blocking_;
    std::shared_ptr<const AnswerFields> fields_;
    std::vector<Slot> slots_;
};

// SO_REUSEPORT: every worker listens on a socket of its own for the same address, and the kernel
// spreads new connections over them.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A listening socket on an address that every worker's socket shares.
void listen_shared(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
}

}  // namespace detail

namespace asio = boost::asio;
using detail::tcp;
using error_code = boost::system::error_code;

struct Server::Impl {
    // A bound address, until run() gives its socket to the first worker.
    struct Listener {
        explicit Listener(asio::io_context& io) : acceptor(io) {}
        tcp::acceptor acceptor;
        std::shared_ptr<TlsContext> tls;
    };
    // Each worker accepts its own connections: no hand-over between threads, and no thread
    // woken only to pass a connection on. Touched on the worker's loop only.
    struct WorkerListener {
        WorkerListener(detail::Worker& w, detail::Socket s, tcp p, std::shared_ptr<TlsContext> t)
            : worker(w), listener(std::move(s)), protocol(p), tls(std::move(t)), retry(w.io()) {}
        detail::Worker& worker;
        detail::Socket listener;
        tcp protocol;
        std::shared_ptr<TlsContext> tls;
        asio::steady_timer retry;
    };

    Impl(ApplicationFactory f, const Settings& settings)
        : factory(std::move(f)), fields(std::make_shared<const detail::AnswerFields>(settings.answer_fields)) {
        for (unsigned i = detail::physical_cores(); i > 0; --i)
            counts.push_back(std::make_unique<detail::AnswerCounts>());
    }

    bool bind(const std::string& address, std::shared_ptr<TlsContext> tls, Error* error);
    void listen_on_workers();
    void accept(WorkerListener& l);
    void take(WorkerListener& l, detail::Socket socket, const tcp::endpoint& peer);
    void close_worker_listeners();
    void on_signal(error_code ec, int signal);
    void begin_graceful_stop();
    void poll_drained();
    void check_in();
    void finish();

    ApplicationFactory factory;
    std::shared_ptr<const detail::AnswerFields> fields;
    // Declared before the workers, so it outlives them: they hand their blocking work to it.
    detail::BlockingPool blocking;
    asio::io_context control{1};
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<WorkerListener>> worker_listeners;
    std::unique_ptr<detail::WorkerThreads> workers;
    // One per worker, for the server's whole life: read when the application asks.
    std::vector<std::unique_ptr<detail::AnswerCounts>> counts;
    detail::Admission admission;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> grace_timer;
    std::optional<asio::steady_timer> poll_timer;
    // The service manager hears that the server is ready, and then, as often as its watchdog
    // wants, that it still is, each time only once every worker's loop has turned.
    std::optional<std::chrono::microseconds> watchdog = detail::service_manager::watchdog_interval();
    std::optional<asio::steady_timer> watchdog_timer;
    bool announced = false;
    bool stopping = false;
    bool finished = false;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> repeated;
};

bool Server::Impl::bind(const std::string& address, std::shared_ptr<TlsContext> tls, Error* error) {
    auto fail = [&](std::string message) {
        if (error) error->message = std::move(message);
        return false;
    };
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("invalid listen address \"" + address + "\"");
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        (port = unsigned(std::stoul(port_text))) > 65535)
        return fail("invalid listen address \"" + address + "\"");
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail("invalid listen address \"" + address + "\"");

    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    // The workers' sockets share the port (SO_REUSEPORT), which would also let a second server
    // share it unnoticed: a named port must first be free for a socket that shares nothing.
    if (port != 0) {
        tcp::acceptor probe(control);
        probe.open(endpoint.protocol(), ec);
        if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(endpoint, ec);
        if (ec) return fail(detail::os_error_text(ec));
    }
    auto l = std::make_unique<Listener>(control);
    detail::listen_shared(l->acceptor, endpoint, ec);
    if (ec) return fail(detail::os_error_text(ec));  // the acceptor closes with l
    l->tls = std::move(tls);
    listeners.push_back(std::move(l));
    return true;
}

// The first worker takes the bound socket; the others open their own on the same address. A
// worker that cannot leaves its share to the others.
void Server::Impl::listen_on_workers() {
    for (auto& l : listeners) {
        error_code ec;
        tcp::endpoint endpoint = l->acceptor.local_endpoint(ec);
        for (std::size_t i = 0; i < workers->size(); ++i) {
            detail::Worker& w = workers->at(i);
            tcp::acceptor acceptor(w.io());
            if (i == 0)
                acceptor.assign(endpoint.protocol(), l->acceptor.release(ec), ec);
            else
                detail::listen_shared(acceptor, endpoint, ec);
            // Answers leave at once, never held back for more (Nagle); accepted sockets take
            // the option over from their listener on Linux.
            if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
            // Kept as a plain socket object: we accept with accept4 ourselves, and the quiet
            // wait needs the state that Asio's acceptor type keeps to itself.
            detail::Socket listener(w.io());
            if (!ec) {
                int fd = acceptor.release(ec);
                if (!ec) listener.assign(endpoint.protocol(), fd, ec);
                if (ec && fd >= 0) ::close(fd);
                // accept4 finds the listener empty instead of blocking the worker.
                if (!ec) listener.non_blocking(true, ec);
            }
            if (ec) {
                log::write(log::kAppTarget, log::Level::Warn,
                           "A worker cannot listen on " + endpoint.address().to_string() + ":" +
                               std::to_string(endpoint.port()) + ": " + detail::os_error_text(ec));
                continue;
            }
            worker_listeners.push_back(
                std::make_unique<WorkerListener>(w, std::move(listener), endpoint.protocol(), l->tls));
            WorkerListener* wl = worker_listeners.back().get();
            asio::post(w.io(), [this, wl] { accept(*wl); });
        }
    }
}

// Called once the listener may hold connections: takes them until it is empty, then waits for
// the next without trying it first. accept4 makes each socket non-blocking and close-on-exec at
// once.
void Server::Impl::accept(WorkerListener& l) {
    if (l.worker.stopping() || !l.listener.is_open()) return;
    const int listener = l.listener.native_handle();
    for (int taken = 0; taken < detail::kAcceptBatch;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A peer that left during the accept is simply gone.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Found empty just now, so the next connection is reported as new input.
                detail::async_wait_quiet(l.worker.io(), l.listener, [this, &l](error_code ec) {
                    if (!ec) accept(l);
                });
                return;
            }
            // Out of descriptors or memory: give connections time to end.
            l.retry.expires_after(detail::kAcceptBackoff);
            l.retry.async_wait([this, &l](error_code ec) {
                if (!ec) accept(l);
            });
            return;
        }
        ++taken;
        error_code ec;
        detail::Socket socket(l.worker.io());
        socket.assign(l.protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        detail::adopt_accepted(socket);
        tcp::endpoint peer;
        if (length <= peer.capacity()) {
            std::memcpy(peer.data(), &address, length);
            peer.resize(length);
        }
        // Its first read tries the socket at once: by now the client's first flight has
        // mostly arrived, and a wait would cost a turn of the loop.
        take(l, std::move(socket), peer);
    }
    // More may wait: taken on the next turn, after the work already queued.
    asio::post(l.worker.io(), [this, &l] { accept(l); });
}

void Server::Impl::take(WorkerListener& l, detail::Socket socket, const tcp::endpoint& peer) {
    std::string remote = detail::remote_of(peer);
    auto [place, shed] = admission.admit(remote);
    if (!place) {
        // Over a cap: closed before anything is spent on it.
        log::write(log::kAppTarget, log::Level::Debug,
                   "connection from " + remote + " refused: too many connections");
        error_code ignored;
        socket.close(ignored);
        return;
    }
    if (!shed.empty())
        log::write(log::kAppTarget, log::Level::Debug,
                   "connection from " + shed + " closed: the server is full and " + remote +
                       " holds fewer connections");
    try {
        if (l.tls)
            std::make_shared<detail::TlsAccept>(l.worker, std::move(socket), *l.tls, std::move(remote),
                                                std::move(place))->start();
        else
            detail::start_h1_session(l.worker, std::move(socket), std::move(remote), std::move(place));
    } catch (...) {
        // Out of memory for one connection: it is dropped.
    }
}

// From the control loop: each worker closes its own sockets.
void Server::Impl::close_worker_listeners() {
    for (auto& wl : worker_listeners) {
        WorkerListener* l = wl.get();
        asio::post(l->worker.io(), [l] {
            error_code ignored;
            l->listener.close(ignored);
            l->retry.cancel();
        });
    }
}

void Server::Impl::on_signal(error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGTERM && !stopping) {
        begin_graceful_stop();
        signals->async_wait([this](error_code e, int s) { on_signal(e, s); });
        return;
    }
    if (signal == SIGTERM) {
        signals->async_wait([this](error_code e, int s) { on_signal(e, s); });
        return;
    }
    finish();
}

void Server::Impl::begin_graceful_stop() {
    stopping = true;
    detail::service_manager::stopping();
    workers->stop_gracefully();
    close_worker_listeners();
    grace_timer.emplace(control, detail::kGracePeriod);
    grace_timer->async_wait([this](error_code ec) {
        if (!ec) finish();
    });
    poll_drained();
}

void Server::Impl::poll_drained() {
    if (finished) return;
    workers->poll_drained(control, [this](bool all_gone) {
        if (finished) return;
        if (all_gone) return finish();
        poll_timer.emplace(control, detail::kDrainPoll);
        poll_timer->async_wait([this](error_code ec) {
            if (!ec) poll_drained();
        });
    });
}

// Ready once every worker runs (their listeners are bound by then); alive as long as every
// loop keeps turning. A stuck loop holds the round up, the manager stops hearing from the
// server, and its watchdog ends the process.
void Server::Impl::check_in() {
    workers->poll_turning(control, [this] {
        if (finished) return;
        if (!announced) {
            announced = true;
            detail::service_manager::ready();
        }
        if (!watchdog) return;
        detail::service_manager::alive();
        watchdog_timer.emplace(control, *watchdog);
        watchdog_timer->async_wait([this](error_code ec) {
            if (!ec) check_in();
        });
    });
}

// Everything stops now; run() returns once the workers have closed their connections.
void Server::Impl::finish() {
    if (finished) return;
    finished = true;
    stopping = true;
    close_worker_listeners();
    if (grace_timer) grace_timer->cancel();
    if (poll_timer) poll_timer->cancel();
    if (watchdog_timer) watchdog_timer->cancel();
    if (signals) {
        error_code ignored;
        signals->cancel(ignored);
    }
    workers->stop_now();
}

Server::Server(ApplicationFactory factory, const Settings& settings)
    : impl_(std::make_unique<Impl>(std::move(factory), settings)) {
    // Registered before anything is bound: a stop signal that arrives once the ports listen but
    // before run() is queued and honoured, instead of killing the process.
    impl_->signals.emplace(impl_->control, SIGTERM, SIGINT, SIGQUIT);
}

Server::~Server() = default;

StatisticsSource Server::statistics() const {
    return [&s = *impl_] {
        std::vector<std::uint64_t> sums;
        for (const auto& c : s.counts) c->add_to(sums);
        Statistics out;
        out.answered = detail::AnswerCounts::answered(sums);
        const detail::Admission::Totals totals = s.admission.totals();
        out.connections_open = totals.open;
        out.connections_shed = totals.shed;
        out.connections_refused = totals.refused;
        return out;
    };
}

bool Server::bind_plain(const std::string& address, Error* error) { return impl_->bind(address, nullptr, error); }

bool Server::bind_tls(const std::string& address, std::shared_ptr<TlsContext> tls, Error* error) {
    if (!tls) {
        if (error) error->message = "no TLS context";
        return false;
    }
    if (!detail::add_alpn(*tls)) {
        if (error) error->message = "Cannot set up ALPN";
        return false;
    }
    return impl_->bind(address, std::move(tls), error);
}

void Server::repeat(std::chrono::milliseconds period, std::function<void()> work) {
    impl_->repeated.emplace_back(period, std::move(work));
}

int Server::run() {
    detail::raise_descriptor_limit();
    Impl& s = *impl_;
    s.workers = std::make_unique<detail::WorkerThreads>(s.factory, s.blocking, s.fields, s.counts);
    std::string failure;
    if (!s.workers->start(&failure)) {
        log::error(log::kAppTarget, "Cannot start the server workers: " + failure);
        s.workers.reset();
        return 1;
    }
    s.signals->async_wait([&s](error_code ec, int signal) { s.on_signal(ec, signal); });
    for (auto& [period, work] : s.repeated) {
        detail::Worker& first = s.workers->at(0);
        asio::post(first.io(), [&first, period = period, work = std::move(work)]() mutable {
            first.repeat(period, std::move(work));
        });
    }
    s.repeated.clear();
    s.listen_on_workers();
    s.check_in();
    s.control.run();
    s.workers->join();
    // The workers' sockets go while their loops still exist.
    s.worker_listeners.clear();
    s.workers.reset();
    s.signals.reset();
    // Blocking work still running after a forced stop holds no resource the process must
    // release, and it cannot be interrupted: end the process without running the static
    // destructors under its feet.
    if (s.blocking.busy() > 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace webserver::http
