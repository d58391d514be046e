// What the service manager hears from a running server: ready once it listens, alive only while
// every worker's loop turns, and stopping when a graceful stop begins. A datagram socket of the
// test stands in for the manager's notification socket.
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "http/log.hpp"

namespace webserver::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// GET /stall holds its worker's loop until the test lets it go, as a loop stuck in a handler
// would; everything else is answered at once.
struct Stall {
    std::promise<void> entered;
    std::promise<void> release;
};
Stall* stall = nullptr;

class App : public Application {
public:
    Dispatch dispatch(const Request& r) override {
        if (r.target() == "/stall" && stall) {
            stall->entered.set_value();
            stall->release.get_future().wait();
        }
        Dispatch d;
        d.answer = Response::with_body(200, "text/plain", "hello");
        return d;
    }
};

// The manager's end: NOTIFY_SOCKET (and the watchdog's variables) name it while it lives.
class Manager {
public:
    explicit Manager(std::optional<std::chrono::microseconds> watchdog) {
        path_ = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()));
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.native().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        if (watchdog) {
            ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
            ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
        }
    }
    ~Manager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        ::close(fd_);
        std::filesystem::remove(path_);
    }

    // The next message within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Messages until none comes for `quiet`, for a second at most.
    void drain(std::chrono::milliseconds quiet) {
        const auto end = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < end && next(quiet)) {
        }
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

class Notified : public testing::Test {
protected:
    void SetUp() override { log::init("off", "never"); }

    // The server, made once the manager's variables are in place, listening and running.
    void start() {
        server.emplace([] { return std::make_unique<App>(); });
        Error error;
        ASSERT_TRUE(server->bind_plain(address(), &error)) << error.message;
        result = std::async(std::launch::async, [this] { return server->run(); });
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // A request the server answers; its connection is left to the caller.
    tcp::socket ask(asio::io_context& io, std::string_view target) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::write(s, asio::buffer("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        return s;
    }
    static std::string head(tcp::socket& s) {
        asio::streambuf buf;
        const std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
        return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    }

    unsigned short port = free_port();
    std::optional<Server> server;
    std::future<int> result;
};

TEST_F(Notified, ReadyWhenListeningAliveWhileEveryLoopTurnsStoppingOnSigterm) {
    Manager manager(100ms);
    start();
    ASSERT_EQ(manager.next(5s), "READY=1");
    asio::io_context io;
    tcp::socket first = ask(io, "/");
    EXPECT_NE(head(first).find("200 OK"), std::string::npos);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.next(1s), "WATCHDOG=1") << i;

    // One loop held in a handler: no word of life, however long the others turn.
    Stall held;
    stall = &held;
    tcp::socket stalled = ask(io, "/stall");
    ASSERT_EQ(held.entered.get_future().wait_for(5s), std::future_status::ready);
    manager.drain(150ms);  // a round that had passed that loop already
    EXPECT_EQ(manager.next(600ms), std::nullopt);
    held.release.set_value();
    EXPECT_EQ(manager.next(1s), "WATCHDOG=1");
    EXPECT_NE(head(stalled).find("200 OK"), std::string::npos);
    stall = nullptr;

    ::kill(::getpid(), SIGTERM);
    std::optional<std::string> message;
    while ((message = manager.next(2s)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(message, "STOPPING=1");
    first.close();
    stalled.close();
    EXPECT_EQ(result.get(), 0);
}

TEST_F(Notified, WithoutAWatchdogOnlyReadyAndStopping) {
    Manager manager(std::nullopt);
    start();
    EXPECT_EQ(manager.next(5s), "READY=1");
    EXPECT_EQ(manager.next(300ms), std::nullopt);
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(manager.next(2s), "STOPPING=1");
    EXPECT_EQ(result.get(), 0);
}

// Without a manager the server runs as before (every other test of the server shows that); a
// watchdog meant for another process is not this one's to feed.
TEST_F(Notified, AWatchdogOfAnotherProcessIsNotFed) {
    Manager manager(100ms);
    ::setenv("WATCHDOG_PID", "1", 1);
    start();
    EXPECT_EQ(manager.next(5s), "READY=1");
    EXPECT_EQ(manager.next(400ms), std::nullopt);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace webserver::http
