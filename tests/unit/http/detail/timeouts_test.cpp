// Every time-out of both protocols with millisecond limits, over real loopback connections: a
// worker runs on its own thread and the test is a raw client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "http/detail/h1_session.hpp"
#include "http/detail/h2_session.hpp"
#include "http/log.hpp"

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 100ms;

struct Gate {
    std::promise<void> release;
    std::shared_future<void> opened = release.get_future().share();
};

class App final : public Application {
public:
    explicit App(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    struct Sink final : BodyReader {
        std::uint64_t limit() const noexcept override { return 1 << 20; }
        void on_data(std::string_view) override {}
        Answer on_end(const Request&) override { return Response::with_body(200, "text/plain", "got"); }
    };
    Dispatch dispatch(const Request& request) override {
        Dispatch d;
        if (request.path() == "/upload") {
            d.body = std::make_unique<Sink>();
        } else if (request.path() == "/blocking") {
            d.answer = Answer::blocking([gate = gate_](const Request&) {
                gate->opened.wait();
                return Response::with_body(200, "text/plain", "slow");
            });
        } else {
            d.answer = Response::with_body(200, "text/plain", "hello");
        }
        return d;
    }

private:
    std::shared_ptr<Gate> gate_;
};

enum class Protocol { H1, H2 };

// A worker with the test's limits and a listener that starts one kind of session.
class Server {
public:
    Server(Protocol protocol, Limits limits)
        : gate_(std::make_shared<Gate>()),
          worker_([gate = gate_] { return std::make_unique<App>(gate); }, limits),
          acceptor_(worker_.io(), {asio::ip::make_address("127.0.0.1"), 0}),
          protocol_(protocol) {
        accept();
        thread_ = std::thread([this] { worker_.io().run(); });
    }
    ~Server() {
        open_gate();
        asio::post(worker_.io(), [this] {
            acceptor_.close();
            guard_.reset();
        });
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void open_gate() {
        if (!opened_.exchange(true)) gate_->release.set_value();
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            if (protocol_ == Protocol::H1)
                start_h1_session(worker_, std::move(socket), "127.0.0.1");
            else
                std::make_shared<H2Session<tcp::socket>>(worker_, std::move(socket), "127.0.0.1")->start();
            accept();
        });
    }

    std::shared_ptr<Gate> gate_;
    std::atomic<bool> opened_{false};
    Worker worker_;
    tcp::acceptor acceptor_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
        worker_.io().get_executor()};
    Protocol protocol_;
    std::thread thread_;
};

// A blocking client socket whose reads give up after a few seconds.
class Client {
public:
    explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd_); }
    void send(std::string_view bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Everything until the server closes; false if it did not within the read time-out.
    bool read_to_end(std::string& out) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            out.append(buf, std::size_t(n));
        }
    }
    // Reads until `pred` holds for what arrived.
    bool read_until(std::string& out, const std::function<bool(const std::string&)>& pred) {
        char buf[4096];
        while (!pred(out)) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            out.append(buf, std::size_t(n));
        }
        return true;
    }

private:
    int fd_;
};

// ---- HTTP/2 frames, by hand ----

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    f += char(payload.size() >> 16);
    f += char(payload.size() >> 8);
    f += char(payload.size());
    f += char(type);
    f += char(flags);
    f += char(stream >> 24);
    f += char(stream >> 16);
    f += char(stream >> 8);
    f += char(stream);
    f += payload;
    return f;
}
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

std::string preface() {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "");
}
// HPACK: :method GET (2) or POST (3), :scheme http (6), :authority "a" and the path as
// literals of names 1 and 4.
std::string request_block(bool post, std::string_view path) {
    std::string b;
    b += char(post ? 0x83 : 0x82);
    b += char(0x86);
    b += "\x01\x01" "a";
    b += char(0x04);
    b += char(path.size());
    b += path;
    return b;
}

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
};
std::vector<Frame> frames(const std::string& bytes) {
    std::vector<Frame> out;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        std::size_t len = (std::uint8_t(bytes[at]) << 16) | (std::uint8_t(bytes[at + 1]) << 8) |
                          std::uint8_t(bytes[at + 2]);
        std::uint32_t stream = ((std::uint8_t(bytes[at + 5]) & 0x7f) << 24) |
                               (std::uint8_t(bytes[at + 6]) << 16) |
                               (std::uint8_t(bytes[at + 7]) << 8) | std::uint8_t(bytes[at + 8]);
        if (at + 9 + len > bytes.size()) break;
        out.push_back({std::uint8_t(bytes[at + 3]), stream});
        at += 9 + len;
    }
    return out;
}
bool has(const std::vector<Frame>& fs, std::uint8_t type, std::uint32_t stream) {
    for (const auto& f : fs)
        if (f.type == type && f.stream == stream) return true;
    return false;
}

std::string h2_get(std::string_view path) {
    return preface() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(false, path));
}

// ---- the table ----

enum class Outcome {
    ClosedWithoutAnswer,  // the connection ends and nothing was answered
    AnsweredThenClosed,   // one answer, then the idle connection ends
    GoawayThenClosed,     // HTTP/2: GOAWAY, then the connection ends
    StreamReset,          // HTTP/2: the stream is reset, the connection stays
    AnsweredAfterWait,    // blocking work outlasting every limit is still answered
};

struct Row {
    const char* name;
    Protocol protocol;
    const char* phase;
    std::string send;  // what the client sends, then it goes quiet
    Outcome expected;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TimeOuts : public testing::TestWithParam<Row> {};

TEST_P(TimeOuts, EachPhaseEndsAsItShould) {
    const Row& row = GetParam();
    log::init("off", "never");
    Limits limits;
    limits.head = limits.keep_alive = limits.body_stall = limits.handshake = kLimit;
    Server server(row.protocol, limits);
    Client client(server.port());
    if (!row.send.empty()) client.send(row.send);
    std::string got;
    switch (row.expected) {
    case Outcome::ClosedWithoutAnswer:
        ASSERT_TRUE(client.read_to_end(got));
        if (row.protocol == Protocol::H1) EXPECT_EQ(got, "");
        else EXPECT_FALSE(has(frames(got), kHeaders, 1));
        break;
    case Outcome::AnsweredThenClosed:
        ASSERT_TRUE(client.read_to_end(got));
        EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u);
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos);
        break;
    case Outcome::GoawayThenClosed:
        ASSERT_TRUE(client.read_to_end(got));
        EXPECT_TRUE(has(frames(got), kGoaway, 0));
        break;
    case Outcome::StreamReset:
        ASSERT_TRUE(client.read_until(got, [](const std::string& b) { return has(frames(b), kRstStream, 3); }));
        EXPECT_FALSE(has(frames(got), kHeaders, 3));
        EXPECT_FALSE(has(frames(got), kGoaway, 0));
        break;
    case Outcome::AnsweredAfterWait: {
        // Several times every limit passes while the work runs; the connection must stay.
        std::this_thread::sleep_for(4 * kLimit);
        server.open_gate();
        bool answered = client.read_until(got, [&](const std::string& b) {
            return row.protocol == Protocol::H1 ? b.find("slow") != std::string::npos
                                                : has(frames(b), kData, 1);
        });
        EXPECT_TRUE(answered) << got.size() << " bytes";
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, TimeOuts,
    testing::Values(
        Row{"h1_first_request", Protocol::H1, "head", "", Outcome::ClosedWithoutAnswer},
        Row{"h1_head", Protocol::H1, "head", "GET / HTTP/1.1\r\nHost: a\r\n", Outcome::ClosedWithoutAnswer},
        Row{"h1_keep_alive", Protocol::H1, "keep-alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
            Outcome::AnsweredThenClosed},
        Row{"h1_body_stall", Protocol::H1, "body",
            "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789",
            Outcome::ClosedWithoutAnswer},
        Row{"h1_blocking_work", Protocol::H1, "waiting for work",
            "GET /blocking HTTP/1.1\r\nHost: a\r\n\r\n", Outcome::AnsweredAfterWait},
        Row{"h2_idle", Protocol::H2, "keep-alive", preface(), Outcome::GoawayThenClosed},
        Row{"h2_head", Protocol::H2, "head",
            preface() + frame(kHeaders, kEndStream, 1, request_block(false, "/")),
            Outcome::ClosedWithoutAnswer},
        // Its only stream stalled: the quiet connection ends with it.
        Row{"h2_body_stall", Protocol::H2, "body",
            preface() + frame(kHeaders, kEndHeaders, 1, request_block(true, "/upload")) +
                frame(kData, 0, 1, "0123456789"),
            Outcome::ClosedWithoutAnswer},
        // Another stream keeps the connection busy: only the stalled one is reset.
        Row{"h2_body_stall_beside_work", Protocol::H2, "body",
            h2_get("/blocking") +
                frame(kHeaders, kEndHeaders, 3, request_block(true, "/upload")) +
                frame(kData, 0, 3, "0123456789"),
            Outcome::StreamReset},
        Row{"h2_blocking_work", Protocol::H2, "waiting for work", h2_get("/blocking"),
            Outcome::AnsweredAfterWait}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webserver::http::detail
