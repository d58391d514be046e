// A raw peer for the server layer's tests: a worker on its own thread behind a loopback
// listener, a blocking client socket, and HTTP/2 frames written and read by hand.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/detail/blocking_pool.hpp"
#include "http/detail/h1_session.hpp"
#include "http/detail/h2_session.hpp"
#include "http/static_files.hpp"

namespace webserver::http::detail::testing_peer {

using namespace std::chrono_literals;


struct Gate {
    std::promise<void> release;
    std::shared_future<void> opened = release.get_future().share();
};

class App final : public Application {
public:
    explicit App(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    struct Sink final : BodyReader {
        explicit Sink(std::uint64_t limit = 1 << 20) : limit_(limit) {}
        std::uint64_t limit_;
        std::uint64_t limit() const noexcept override { return limit_; }
        void on_data(std::string_view) override {}
        Answer on_end(const Request&) override { return Response::with_body(200, "text/plain", "got"); }
    };
    Dispatch dispatch(const Request& request) override {
        Dispatch d;
        if (request.path() == "/upload") {
            d.body = std::make_unique<Sink>();
        } else if (request.path() == "/file") {
            // Any file with a path will do: the test's own program.
            auto file = open_file("/proc/self/exe");
            d.answer = file ? file_response(request, std::move(*file)) : Response(404);
        } else if (request.path() == "/form") {
            d.body = std::make_unique<Sink>(64 * 1024);
        } else if (request.path() == "/failing-reader") {
            struct Failing final : BodyReader {
                std::uint64_t limit() const noexcept override { return 1 << 20; }
                void on_data(std::string_view) override { throw std::runtime_error("reader failed"); }
                Answer on_end(const Request&) override { return Response(200); }
            };
            d.body = std::make_unique<Failing>();
        } else if (request.path() == "/throw") {
            throw std::runtime_error("handler failed");
        } else if (request.path() == "/huge") {
            // More than any pair of socket buffers holds: a peer that reads nothing stops it.
            d.answer = Response::with_body(200, "text/plain", std::string(32 << 20, 'h'));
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
inline void PrintTo(Protocol p, std::ostream* os) { *os << (p == Protocol::H1 ? "HTTP/1" : "HTTP/2"); }

// A worker with the test's limits and a listener that starts one kind of session.
class Server {
public:
    Server(Protocol protocol, Limits limits, ApplicationFactory app = {})
        : gate_(std::make_shared<Gate>()),
          worker_(app ? std::move(app) : [gate = gate_] { return std::make_unique<App>(gate); },
                  blocking_, limits),
          acceptor_(worker_.io(), {asio::ip::make_address("127.0.0.1"), 0}),
          protocol_(protocol) {
        accept();
        thread_ = std::thread([this] { worker_.io().run(); });
    }
    ~Server() {
        open_gate();
        asio::post(worker_.io(), [this] {
            acceptor_.close();
            worker_.close_files();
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
        acceptor_.async_accept(worker_.io(), [this](boost::system::error_code ec, Socket socket) {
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
    BlockingPool blocking_;
    Worker worker_;
    tcp::acceptor acceptor_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
        worker_.io().get_executor()};
    Protocol protocol_;
    std::thread thread_;
};

// A blocking socket connected to the loopback port; its reads give up after a few seconds. A
// receive buffer, when given, is set before the connection so the window follows it.
inline int connect_loopback(unsigned short port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// A blocking client socket whose reads give up after a few seconds.
class Client {
public:
    // receive_buffer: as for connect_loopback().
    explicit Client(unsigned short port, int receive_buffer = 0) : fd_(connect_loopback(port, receive_buffer)) {}
    ~Client() { ::close(fd_); }
    // From another thread while this one reads; the server may have closed already.
    void send_quietly(std::string_view bytes) {
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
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
    // One read's worth; false when the server closed or nothing came within the read time-out.
    bool read_some(std::string& out) {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out.append(buf, std::size_t(n));
        return true;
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

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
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
constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4,
                       kGoaway = 7, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kPadded = 8;

inline std::string preface() {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "");
}
// HPACK: :method GET (2) or POST (3), :scheme http (6), :authority "a" and the path as
// literals of names 1 and 4.
// A field as a literal with a new name, without indexing (no Huffman coding).
inline std::string literal(std::string_view name, std::string_view value) {
    std::string b(1, '\0');
    b += char(name.size());
    b += name;
    b += char(value.size());
    b += value;
    return b;
}
inline std::string request_block(bool post, std::string_view path) {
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
    std::uint8_t flags;
    std::string payload;
    // GOAWAY and RST_STREAM: the error code.
    std::uint32_t error_code() const {
        std::size_t at = type == 7 ? 4 : 0;
        if (payload.size() < at + 4) return ~0u;
        return (std::uint32_t(std::uint8_t(payload[at])) << 24) | (std::uint8_t(payload[at + 1]) << 16) |
               (std::uint8_t(payload[at + 2]) << 8) | std::uint8_t(payload[at + 3]);
    }
};
inline std::vector<Frame> frames(const std::string& bytes) {
    std::vector<Frame> out;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        std::size_t len = (std::uint8_t(bytes[at]) << 16) | (std::uint8_t(bytes[at + 1]) << 8) |
                          std::uint8_t(bytes[at + 2]);
        std::uint32_t stream = ((std::uint8_t(bytes[at + 5]) & 0x7f) << 24) |
                               (std::uint8_t(bytes[at + 6]) << 16) |
                               (std::uint8_t(bytes[at + 7]) << 8) | std::uint8_t(bytes[at + 8]);
        if (at + 9 + len > bytes.size()) break;
        out.push_back({std::uint8_t(bytes[at + 3]), stream, std::uint8_t(bytes[at + 4]),
                       bytes.substr(at + 9, len)});
        at += 9 + len;
    }
    return out;
}
inline bool has(const std::vector<Frame>& fs, std::uint8_t type, std::uint32_t stream) {
    for (const auto& f : fs)
        if (f.type == type && f.stream == stream) return true;
    return false;
}

inline std::string h2_get(std::string_view path) {
    return preface() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(false, path));
}

}  // namespace webserver::http::detail::testing_peer
