// Large answers over TLS on real sockets, through both sessions: readers that are slow, that
// leave half-way, and the DATA frames HTTP/2 sends.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/detail/blocking_pool.hpp"
#include "http/detail/h1_session.hpp"
#include "http/detail/h2_session.hpp"
#include "http/detail/tls_context.hpp"
#include "raw_peer.hpp"
#include "tls_test_keys.hpp"

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;

// 1 MiB that repeats nowhere a record or a frame apart, so a byte out of place shows.
const std::string& big_body() {
    static const std::string body = [] {
        std::string s(1 << 20, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = char((i * 131 + i / 4093) & 0xff);
        return s;
    }();
    return body;
}

class App final : public Application {
public:
    Dispatch dispatch(const Request& request) override {
        Dispatch d;
        if (request.path() == "/big")
            d.answer = Response::with_body(200, "application/octet-stream", big_body());
        else if (request.path().starts_with("/echo/"))
            d.answer = Response::with_body(200, "text/plain", std::string(request.path()));
        else
            d.answer = Response::with_body(200, "text/plain", "small");
        return d;
    }
};

// Counts the connections whose session still exists: a session lets go of its place only
// when it is gone.
class CountedPlace final : public Place {
public:
    explicit CountedPlace(std::atomic<int>& live) : live_(live) { ++live_; }
    ~CountedPlace() override { --live_; }
    void completed_request() noexcept override {}
    void transferred(std::size_t) noexcept override {}
    void on_shed(std::function<void()>) override {}

private:
    std::atomic<int>& live_;
};

// A worker on its own thread behind a loopback TLS listener; ALPN picks the session.
// Loopback's large segments let the kernel take megabytes per send; a small send buffer
// makes the server meet a full socket as it would across a network.
class TlsWorker {
public:
    explicit TlsWorker(int send_buffer = 16 * 1024, Limits limits = {})
        : worker_([] { return std::make_unique<App>(); }, blocking_, limits), send_buffer_(send_buffer) {
        Error error;
        context_ = make_tls_context(keys_.settings(), &error);
        EXPECT_NE(context_, nullptr) << error.message;
        EXPECT_TRUE(context_ && add_alpn(*context_));
        accept();
        thread_ = std::thread([this] {
            worker_.io().run();
            ran_out_ = true;
        });
    }
    ~TlsWorker() {
        asio::post(worker_.io(), [this] {
            acceptor_.close();
            guard_.reset();
        });
        // A session that never ends keeps the loop running: that fails a test, never hangs it.
        for (int i = 0; i < 1000 && !ran_out_; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ran_out_) << "a session outlived its connection";
        worker_.io().stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Sessions that still exist.
    std::atomic<int> live{0};

private:
    void accept() {
        acceptor_.async_accept(worker_.io(), [this](error_code ec, Socket socket) {
            if (ec) return;
            socket.set_option(asio::socket_base::send_buffer_size(send_buffer_), ec);
            auto stream = std::make_shared<TlsStream>(std::move(socket), context_->native());
            stream->async_handshake([this, stream](error_code ec) {
                if (ec) return;
                const unsigned char* proto = nullptr;
                unsigned length = 0;
                SSL_get0_alpn_selected(stream->native_handle(), &proto, &length);
                auto place = std::make_shared<CountedPlace>(live);
                if (std::string_view(reinterpret_cast<const char*>(proto), proto ? length : 0) == "h2")
                    start_h2_session(worker_, std::move(*stream), "127.0.0.1", place);
                else
                    start_h1_session(worker_, std::move(*stream), "127.0.0.1", place);
            });
            accept();
        });
    }

    testing_keys::KeyDir keys_;
    std::shared_ptr<TlsContext> context_;
    BlockingPool blocking_;
    Worker worker_;
    int send_buffer_;
    tcp::acceptor acceptor_{worker_.io(), {asio::ip::make_address("127.0.0.1"), 0}};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
        worker_.io().get_executor()};
    std::atomic<bool> ran_out_{false};
    std::thread thread_;
};

// A blocking OpenSSL client. Reads give up after a few seconds, so a server that stops
// sending fails the test instead of hanging it.
class TlsClient {
public:
    // receive_buffer: SO_RCVBUF set before connecting, 0 for the system's.
    TlsClient(unsigned short port, std::string_view protocol, int receive_buffer = 0)
        : fd_(testing_peer::connect_loopback(port, receive_buffer)), context_(SSL_CTX_new(TLS_client_method())) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(context_);
        std::string alpn(1, char(protocol.size()));
        alpn += protocol;
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
        SSL_set_fd(ssl_, fd_);
        EXPECT_EQ(SSL_connect(ssl_), 1);
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }

    void write(std::string_view bytes) {
        std::size_t n = 0;
        EXPECT_EQ(SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n), 1);
    }
    // Up to `size` bytes; 0 at the end, on an error or after the time-out.
    std::size_t read(char* out, std::size_t size) {
        std::size_t n = 0;
        return SSL_read_ex(ssl_, out, size, &n) == 1 ? n : 0;
    }
    // Seals each piece as a record of its own and sends them all at once, so that they
    // arrive together.
    void write_together(const std::vector<std::string>& pieces) {
        BIO* gather = BIO_new(BIO_s_mem());
        BIO* socket = SSL_get_wbio(ssl_);
        BIO_up_ref(socket);
        SSL_set0_wbio(ssl_, gather);
        for (const auto& piece : pieces) write(piece);
        char* sealed = nullptr;
        long size = BIO_get_mem_data(gather, &sealed);
        EXPECT_EQ(::send(fd_, sealed, std::size_t(size), 0), size);
        SSL_set0_wbio(ssl_, socket);
    }
    // Reads and drops until the server's end; true when that end was its close_notify.
    bool read_to_close_notify() {
        char buf[4096];
        std::size_t n = 0;
        int rc;
        while ((rc = SSL_read_ex(ssl_, buf, sizeof buf, &n)) == 1) {}
        return SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN;
    }
    void send_close_notify() { SSL_shutdown(ssl_); }
    // Gone with a reset, the unread answer left behind.
    void abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
};

// Reads like a busy or distant client: pieces of varying size, with pauses between them.
class Sipper {
public:
    explicit Sipper(bool slow) : slow_(slow) {}
    std::size_t operator()(TlsClient& client, char* out, std::size_t size) {
        if (!slow_) return client.read(out, size);
        ++sips_;
        if (sips_ % 16 == 0) std::this_thread::sleep_for(1ms);
        return client.read(out, std::min(size, 300 + sips_ * 389 % 2500));
    }

private:
    bool slow_;
    std::size_t sips_ = 0;
};

struct Answer {
    std::string head;  // HTTP/1.1 only
    std::string body;
    std::vector<std::size_t> data_frames;  // HTTP/2 only: each DATA frame's length
    bool complete = false;
};

// GET over HTTP/1.1; stops once `stop_after` body bytes have arrived.
Answer get_h1(TlsClient& client, std::string_view path, Sipper sip,
              std::size_t stop_after = SIZE_MAX, std::string_view fields = "") {
    Answer a;
    client.write("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n");
    std::string in;
    char buf[16384];
    std::size_t length = 0;
    for (;;) {
        if (a.head.empty()) {
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                a.head = in.substr(0, end + 4);
                a.body = in.substr(end + 4);
                auto at = a.head.find("Content-Length: ");
                if (at == std::string::npos) return a;
                length = std::stoul(a.head.substr(at + 16));
            }
        }
        if (!a.head.empty() && (a.body.size() >= length || a.body.size() >= stop_after)) break;
        std::size_t n = sip(client, buf, sizeof buf);
        if (n == 0) return a;
        (a.head.empty() ? in : a.body).append(buf, n);
    }
    a.complete = a.body.size() == length;
    return a;
}

// The header fields of a GET for nghttp2's client session; they point into `path`.
std::array<nghttp2_nv, 4> get_request(std::string_view path) {
    auto nv = [](std::string_view n, std::string_view v) {
        auto bytes = [](std::string_view s) { return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())); };
        return nghttp2_nv{bytes(n), bytes(v), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    return {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "h"), nv(":path", path)};
}

// GET over HTTP/2 with nghttp2's client session, windows wide open so that only the socket
// holds the answer back; stops once `stop_after` body bytes have arrived.
Answer get_h2(TlsClient& client, std::string_view path, Sipper sip,
              std::size_t stop_after = SIZE_MAX) {
    Answer a;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* u) {
            static_cast<Answer*>(u)->body.append(reinterpret_cast<const char*>(d), n);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            auto& answer = *static_cast<Answer*>(u);
            if (f->hd.type == NGHTTP2_DATA && f->hd.stream_id == 1) {
                answer.data_frames.push_back(f->hd.length);
                if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) answer.complete = true;
            }
            return 0;
        });
    nghttp2_session* session;
    nghttp2_session_client_new(&session, cb, &a);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    const auto request = get_request(path);
    nghttp2_submit_request(session, nullptr, request.data(), request.size(), nullptr, nullptr);
    char buf[16384];
    while (!a.complete && a.body.size() < stop_after) {
        const uint8_t* out;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &out)) > 0)
            client.write({reinterpret_cast<const char*>(out), std::size_t(n)});
        std::size_t got = sip(client, buf, sizeof buf);
        if (got == 0 || nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), got) < 0) break;
    }
    nghttp2_session_del(session);
    return a;
}

// The worker's sessions are all gone within `within`.
bool sessions_gone(const TlsWorker& server, std::chrono::milliseconds within) {
    auto give_up = std::chrono::steady_clock::now() + within;
    while (server.live != 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

enum class Protocol { H1, H2 };

void PrintTo(Protocol p, std::ostream* out) { *out << (p == Protocol::H1 ? "HTTP/1.1" : "HTTP/2"); }

Answer get(Protocol protocol, TlsClient& client, std::string_view path, Sipper sip,
           std::size_t stop_after = SIZE_MAX) {
    return protocol == Protocol::H1 ? get_h1(client, path, sip, stop_after)
                                    : get_h2(client, path, sip, stop_after);
}

class TlsSessions : public testing::TestWithParam<Protocol> {
protected:
    std::string_view alpn() const { return GetParam() == Protocol::H2 ? "h2" : "http/1.1"; }

    bool all_closed() { return sessions_gone(server, 10s); }

    TlsWorker server;
};

// The socket fills up and drains many times over; every byte arrives once and in order.
TEST_P(TlsSessions, SlowReaderGetsTheWholeAnswer) {
    {
        TlsClient client(server.port(), alpn(), 4096);
        Answer a = get(GetParam(), client, "/big", Sipper(true));
        EXPECT_TRUE(a.complete);
        ASSERT_EQ(a.body.size(), big_body().size());
        EXPECT_TRUE(a.body == big_body()) << "bytes out of place";
    }
    EXPECT_TRUE(all_closed());
}

// A reader that leaves half-way costs its connection only: the session ends, and the worker
// answers the next connection in full.
TEST_P(TlsSessions, ReaderLeavingHalfWayEndsOnlyItsConnection) {
    {
        TlsClient client(server.port(), alpn(), 4096);
        Answer a = get(GetParam(), client, "/big", Sipper(true), 100 * 1024);
        ASSERT_GE(a.body.size(), 100u * 1024);
        ASSERT_FALSE(a.complete);
        client.abort();
        EXPECT_TRUE(all_closed());
    }
    TlsClient next(server.port(), alpn());
    Answer a = get(GetParam(), next, "/big", Sipper(false));
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.body == big_body());
}

// A client that asked for the end gets the whole answer and our close_notify, and its
// connection ends at once: the server does not wait for a close the client may never send.
TEST(TlsH1Close, ClientThatAskedToCloseIsNotWaitedFor) {
    TlsWorker server;
    TlsClient client(server.port(), "http/1.1", 4096);
    Answer a = get_h1(client, "/big", Sipper(true), SIZE_MAX, "Connection: close\r\n");
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.body == big_body()) << "bytes out of place";
    EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos);
    char c;
    EXPECT_EQ(client.read(&c, 1), 0u) << "no close_notify";
    // Well within the two seconds a lingering close would wait for the client.
    EXPECT_TRUE(sessions_gone(server, 1s));
}

// A connection the server ends on its own (here at its idle time-out) ends the same way on
// both protocols: our close_notify, then the client's end is awaited, two seconds at most.
class TlsEnd : public testing::TestWithParam<Protocol> {
protected:
    static Limits idle_soon() {
        Limits limits;
        limits.keep_alive = 100ms;
        return limits;
    }
    std::string_view alpn() const { return GetParam() == Protocol::H2 ? "h2" : "http/1.1"; }

    TlsWorker server{16 * 1024, idle_soon()};
};

TEST_P(TlsEnd, CloseNotifyThenTheClientsEnd) {
    TlsClient client(server.port(), alpn());
    EXPECT_TRUE(get(GetParam(), client, "/echo/a", Sipper(false)).complete);
    EXPECT_TRUE(client.read_to_close_notify());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.live, 1) << "the server did not wait for the client's end";
    client.send_close_notify();
    EXPECT_TRUE(sessions_gone(server, 1s));
}

TEST_P(TlsEnd, ClientThatNeverEndsIsWaitedForTwoSecondsAtMost) {
    TlsClient client(server.port(), alpn());
    EXPECT_TRUE(get(GetParam(), client, "/echo/a", Sipper(false)).complete);
    EXPECT_TRUE(client.read_to_close_notify());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.live, 1);
    EXPECT_TRUE(sessions_gone(server, 3s));
}

INSTANTIATE_TEST_SUITE_P(OverTls, TlsSessions, testing::Values(Protocol::H1, Protocol::H2),
                         [](const auto& info) { return info.param == Protocol::H1 ? "H1" : "H2"; });
INSTANTIATE_TEST_SUITE_P(OverTls, TlsEnd, testing::Values(Protocol::H1, Protocol::H2),
                         [](const auto& info) { return info.param == Protocol::H1 ? "H1" : "H2"; });

// Frame head and payload fill one TLS record each: 16375 bytes of data per frame.
TEST(TlsH2Frames, DataFramesFillWholeRecords) {
    TlsWorker server;
    TlsClient client(server.port(), "h2");
    Answer a = get_h2(client, "/big", Sipper(false));
    ASSERT_TRUE(a.complete);
    ASSERT_EQ(a.body.size(), big_body().size());
    ASSERT_FALSE(a.data_frames.empty());
    for (std::size_t i = 0; i + 1 < a.data_frames.size(); ++i)
        ASSERT_EQ(a.data_frames[i], 16384u - 9) << "frame " << i;
    EXPECT_EQ(a.data_frames.back(), big_body().size() % (16384 - 9));
}

// Requests in records that arrive together are all taken in one turn and all answered.
TEST(TlsH2Frames, RecordsArrivingTogetherAreAllAnswered) {
    TlsWorker server;
    TlsClient client(server.port(), "h2");
    struct Bodies {
        std::map<std::int32_t, std::string> by_stream;
        int closed = 0;
    } bodies;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
            static_cast<Bodies*>(u)->by_stream[id].append(reinterpret_cast<const char*>(d), n);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t, void* u) {
            ++static_cast<Bodies*>(u)->closed;
            return 0;
        });
    nghttp2_session* session;
    nghttp2_session_client_new(&session, cb, &bodies);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    const auto request = get_request("/small");
    constexpr int kRequests = 40;
    std::vector<std::string> records;
    const uint8_t* out;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;)
        records.emplace_back(reinterpret_cast<const char*>(out), std::size_t(n));
    for (int i = 0; i < kRequests; ++i) {
        nghttp2_submit_request(session, nullptr, request.data(), request.size(), nullptr, nullptr);
        for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;)
            records.emplace_back(reinterpret_cast<const char*>(out), std::size_t(n));
    }
    client.write_together(records);
    char buf[16384];
    while (bodies.closed < kRequests) {
        std::size_t got = client.read(buf, sizeof buf);
        if (got == 0 || nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), got) < 0) break;
        for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;)
            client.write({reinterpret_cast<const char*>(out), std::size_t(n)});
    }
    nghttp2_session_del(session);
    ASSERT_EQ(bodies.by_stream.size(), std::size_t(kRequests));
    for (const auto& [id, body] : bodies.by_stream) EXPECT_EQ(body, "small") << "stream " << id;
}

// Pipelined heads cut across small records that arrive together: each answered once, in order.
TEST(TlsH1, PipelinedHeadsAcrossRecordsAreAllAnswered) {
    TlsWorker server;
    TlsClient client(server.port(), "http/1.1");
    constexpr int kRequests = 30;
    std::string stream;
    for (int i = 0; i < kRequests; ++i)
        stream += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n" +
                  (i + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
    std::vector<std::string> records;
    for (std::size_t at = 0; at < stream.size(); at += 7) records.push_back(stream.substr(at, 7));
    client.write_together(records);
    std::string in;
    char buf[16384];
    for (std::size_t n; (n = client.read(buf, sizeof buf)) > 0;) in.append(buf, n);
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < in.size();) {
        auto end = in.find("\r\n\r\n", at);
        auto length_at = in.find("Content-Length: ", at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_LT(length_at, end);
        std::size_t length = std::stoul(in.substr(length_at + 16));
        bodies.push_back(in.substr(end + 4, length));
        at = end + 4 + length;
    }
    ASSERT_EQ(bodies.size(), std::size_t(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "/echo/" + std::to_string(i));
}

}  // namespace
}  // namespace webserver::http::detail
