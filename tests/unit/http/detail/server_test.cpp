#include "http/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/log.hpp"
#include "tls_test_keys.hpp"

namespace webserver::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::HasSubstr;

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::string local(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// Answers GET at once; POST /slow wants a five-byte body first.
class App : public Application {
public:
    Dispatch dispatch(const Request& r) override {
        Dispatch d;
        if (r.method() == Method::Post) {
            struct Reader : BodyReader {
                std::string got;
                std::uint64_t limit() const noexcept override { return 100; }
                void on_data(std::string_view chunk) override { got += chunk; }
                Answer on_end(const Request&) override {
                    return Response::with_body(200, "text/plain", "got " + got);
                }
            };
            d.body = std::make_unique<Reader>();
        } else {
            d.answer = Response::with_body(200, "text/plain", "hello");
        }
        return d;
    }
};

ApplicationFactory factory() {
    return [] { return std::make_unique<App>(); };
}

TEST(ServerBind, ReportsTheOsErrorAndKeepsNothingOpen) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Server server(factory());
    Error error;
    EXPECT_FALSE(server.bind_plain(local(taken.local_endpoint().port()), &error));
    EXPECT_EQ(error.message, "Address already in use (os error 98)");
    EXPECT_FALSE(server.bind_plain("127.0.0.1", &error));
    EXPECT_FALSE(server.bind_plain("127.0.0.1:99999", &error));
}

TEST(ServerBind, DestroyingTheServerClosesItsListeners) {
    unsigned short port = free_port();
    Error error;
    {
        Server first(factory());
        ASSERT_TRUE(first.bind_plain(local(port), &error)) << error.message;
        Server second(factory());
        EXPECT_FALSE(second.bind_plain(local(port), &error));
    }
    Server again(factory());
    EXPECT_TRUE(again.bind_plain(local(port), &error)) << error.message;
}

std::string read_response(tcp::socket& s, asio::streambuf& buf) {
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    auto at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
    std::string body(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
    buf.consume(length);
    return head + body;
}

class RunningServer : public testing::Test {
protected:
    void SetUp() override { log::init("off", "never"); }

    void run() {
        result_ = std::async(std::launch::async, [this] { return server.run(); });
    }
    int stop(int signal) {
        ::kill(::getpid(), signal);
        return result_.get();
    }

    // The server running on a plain listener, and a connection it has answered once: its
    // signal handling is in place by then.
    tcp::socket answered(asio::io_context& io) {
        Error error;
        EXPECT_TRUE(server.bind_plain(local(port), &error)) << error.message;
        run();
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
        asio::streambuf buf;
        EXPECT_THAT(read_response(s, buf), HasSubstr("hello"));
        return s;
    }

    Server server{factory()};
    unsigned short port = free_port();
    std::future<int> result_;
};

TEST_F(RunningServer, SigtermLetsTheRequestInProgressFinish) {
    Error error;
    ASSERT_TRUE(server.bind_plain(local(port), &error)) << error.message;
    run();
    asio::io_context io;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);

    tcp::socket idle(io);
    idle.connect(ep);
    asio::write(idle, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    asio::streambuf idle_buf;
    EXPECT_THAT(read_response(idle, idle_buf), HasSubstr("hello"));

    tcp::socket busy(io);
    busy.connect(ep);
    asio::write(busy, asio::buffer(std::string_view(
                          "POST /slow HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
    asio::streambuf busy_buf;
    EXPECT_EQ(read_response(busy, busy_buf), "HTTP/1.1 100 Continue\r\n\r\n");

    ::kill(::getpid(), SIGTERM);

    // The idle connection is closed, the listener too.
    char byte;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // A probe that races the listener's close may be reset rather than refused: only a
    // refusal says the listener is gone.
    for (int attempt = 0; attempt < 500; ++attempt) {
        tcp::socket probe(io);
        probe.connect(ep, ec);
        if (ec == asio::error::connection_refused) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ec, asio::error::connection_refused);

    asio::write(busy, asio::buffer(std::string_view("abcde")));
    std::string answer = read_response(busy, busy_buf);
    EXPECT_THAT(answer, HasSubstr("got abcde"));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    busy.close();
    EXPECT_EQ(result_.get(), 0);
}

// The workers listen on sockets of their own that share the port; nobody else may join them.
TEST_F(RunningServer, EveryConnectionIsAnsweredAndThePortStaysOurs) {
    Error error;
    ASSERT_TRUE(server.bind_plain(local(port), &error)) << error.message;
    run();
    asio::io_context io;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < 16; ++i) {
        tcp::socket s(io);
        s.connect(ep);
        asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
        asio::streambuf buf;
        EXPECT_THAT(read_response(s, buf), HasSubstr("hello"));
    }
    Server other(factory());
    EXPECT_FALSE(other.bind_plain(local(port), &error));
    EXPECT_EQ(error.message, "Address already in use (os error 98)");
    EXPECT_EQ(stop(SIGINT), 0);
}

// More connections at once than a worker takes in one turn of its loop (but within what one
// address may hold): the rest are taken on later turns, none is left waiting for a connection
// after it to wake the listener.
TEST_F(RunningServer, ABurstOfConnectionsIsAllAnswered) {
    Error error;
    ASSERT_TRUE(server.bind_plain(local(port), &error)) << error.message;
    run();
    asio::io_context io;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 60; ++i) {
        clients.emplace_back(io);
        clients.back().connect(ep);
        // A connection never taken fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(clients.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    for (auto& s : clients) asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    for (auto& s : clients) {
        asio::streambuf buf;
        EXPECT_THAT(read_response(s, buf), HasSubstr("hello"));
    }
    EXPECT_EQ(stop(SIGINT), 0);
}

// A command the server runs must not hold a client's connection open.
TEST_F(RunningServer, AcceptedSocketsCloseOnExec) {
    asio::io_context io;
    tcp::socket s = answered(io);
    // The server's end is the socket of this process whose peer is our client.
    const unsigned short client_port = s.local_endpoint().port();
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != client_port)
            continue;
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(stop(SIGINT), 0);
}

TEST_F(RunningServer, SigintStopsAtOnce) {
    asio::io_context io;
    tcp::socket s = answered(io);
    // A request that would never finish does not hold the stop up.
    asio::write(s, asio::buffer(std::string_view("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n")));
    EXPECT_EQ(stop(SIGINT), 0);
}

// Repeated work runs at once and then at its period, never two runs at a time, off the loop: a
// run that takes long holds up no request. It ends with the server, which a waiting timer
// does not keep running.
TEST_F(RunningServer, RepeatedWorkRunsOffTheLoopUntilTheServerStops) {
    std::atomic<int> runs{0}, at_once{0}, most_at_once{0};
    std::promise<void> slow_run;
    std::atomic<bool> let_go{false};
    server.repeat(std::chrono::milliseconds(20), [&] {
        const int now = ++at_once;
        most_at_once = std::max(most_at_once.load(), now);
        if (++runs == 3) {
            slow_run.set_value();
            while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        --at_once;
    });
    asio::io_context io;
    tcp::socket s = answered(io);
    slow_run.get_future().wait();
    // The third run is held, and requests are answered meanwhile, for longer than many periods.
    for (int i = 0; i < 5; ++i) {
        asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
        asio::streambuf buf;
        EXPECT_THAT(read_response(s, buf), HasSubstr("hello"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(runs, 3);
    let_go = true;
    while (runs < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(most_at_once, 1);
    s.close();
    EXPECT_EQ(stop(SIGTERM), 0);
    const int after_stop = runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs, after_stop);
}

// The TLS listener over loopback: protocol versions and the ALPN choice.
class TlsServer : public RunningServer {
protected:
    detail::testing_keys::KeyDir keys;

    void SetUp() override {
        RunningServer::SetUp();
        Error error;
        auto ctx = make_tls_context(keys.settings(), &error);
        ASSERT_NE(ctx, nullptr) << error.message;
        ASSERT_TRUE(server.bind_tls(local(port), ctx, &error)) << error.message;
        run();
    }
    void TearDown() override {
        if (result_.valid()) {
            EXPECT_EQ(stop(SIGTERM), 0);
        }
    }

    struct Client {
        asio::ssl::context ctx{asio::ssl::context::tls_client};
        asio::io_context io;
        asio::ssl::stream<tcp::socket> stream{io, ctx};
        boost::system::error_code handshake;
        std::string alpn;
    };

    std::unique_ptr<Client> connect(std::vector<unsigned char> alpn, int min_version = 0) {
        auto c = std::make_unique<Client>();
        if (min_version) SSL_set_min_proto_version(c->stream.native_handle(), min_version);
        if (!alpn.empty()) SSL_set_alpn_protos(c->stream.native_handle(), alpn.data(), unsigned(alpn.size()));
        c->stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        c->stream.handshake(asio::ssl::stream_base::client, c->handshake);
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(c->stream.native_handle(), &p, &len);
        if (p) c->alpn.assign(reinterpret_cast<const char*>(p), len);
        return c;
    }
};

TEST_F(TlsServer, RefusesTls13OnlyClients) {
    auto c = connect({}, TLS1_3_VERSION);
    EXPECT_TRUE(c->handshake);
}

TEST_F(TlsServer, AlpnChoosesTheProtocol) {
    struct Row {
        std::vector<unsigned char> offered;
        std::string chosen;
    };
    const Row rows[] = {
        {{2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, "h2"},
        {{8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, "http/1.1"},
        {{}, ""},
        {{6, 's', 'p', 'd', 'y', '/', '3'}, ""},
    };
    for (const auto& row : rows) {
        auto c = connect(row.offered);
        ASSERT_FALSE(c->handshake) << c->handshake.message();
        EXPECT_EQ(c->alpn, row.chosen);
        EXPECT_EQ(SSL_version(c->stream.native_handle()), TLS1_2_VERSION);
        if (row.chosen == "h2") continue;
        // Everything but h2 speaks HTTP/1.1.
        asio::write(c->stream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
        asio::streambuf buf;
        std::size_t n = asio::read_until(c->stream, buf, "hello");
        EXPECT_GT(n, 0u);
    }
}

}  // namespace
}  // namespace webserver::http
