/*
 * Runs HTTP/2 server sessions against an nghttp2 client over loopback TCP and checks three views
 * of each exchange: the client's reply, what the application was given, and the access log. Both
 * ends of a connection live on one worker's io_context, and the tests run that loop themselves
 * through run_until, so a request is only answered while a test waits. FakeApp picks an answer by
 * path, and the client files what comes back by stream id. Log entries reach the fixture through a
 * global pointer, set before the first session starts and cleared last. Blocking answers wait on a
 * gate that must be opened before teardown.
 */
#include "http/detail/h2_session.hpp"

#include "http/detail/blocking_pool.hpp"
#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;

// ---- what the server hands the application and the access log ----

struct LogEntry {
    // Owned strings, because tests read the entries after the stream that logged them has ended
    // and its request may have been reused.
    std::string method;
    std::string target;
    Version version;
    int status;
    std::uint64_t bytes;
};

// Points at the running fixture's log_. It is set before the first connection and nulled only
// after the loop has been drained, since record_access dereferences it unchecked.
std::vector<LogEntry>* g_log = nullptr;

// A free function has no fixture to refer to, hence the global. The vector has no lock, so calls
// must come from the thread that runs the loop and reads the log.
void record_access(const Request& r, int status, std::uint64_t bytes, double) {
    g_log->push_back({std::string(r.method_text()), std::string(r.target()), r.version(), status,
                      bytes});
}

// Blocking work that runs until the test releases it.
struct Gate {
    // Set through open_gate, which guards against a second set_value, as that would throw.
    std::promise<void> release;
    // Must stay declared after release, because its initializer takes the future from it. Being
    // shared, it lets several blocked handlers wait on one release.
    std::shared_future<void> opened = release.get_future().share();
    // Atomic because the handler counts away from the loop while the test polls the value from it.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// Holds what FakeApp records and the resources it answers from. FakeApp and Reader keep references
// to it, so it has to outlive the worker and its sessions.
struct AppState {
    std::vector<Request> requests;
    // One entry for each on_data call, so a test sees how the body was split and not just its
    // total.
    std::vector<std::size_t> chunk_sizes;
    int ends = 0;
    // Each answer gets a dup of this descriptor, so an answer closing its own leaves this one
    // usable for the next.
    UniqueFd file;  // backs /file
    std::string static_path;  // served by /static as a file that can be opened again
    // Shared with the handler's lambda, so a gate stays alive while work waits on it even if the
    // state is replaced.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// Gathers an upload and answers 201 with its total size. It reports its limit but does not check
// it in on_data, so a body over the limit shows whether the session enforced it.
class Reader final : public BodyReader {
public:
    Reader(AppState& state, std::uint64_t limit) : state_(state), limit_(limit) {}
    std::uint64_t limit() const noexcept override { return limit_; }
    void on_data(std::string_view chunk) override {
        state_.chunk_sizes.push_back(chunk.size());
        received_ += chunk;
    }
    Answer on_end(const Request&) override {
        // Counted so that a test can tell a refused body, where this must stay 0, from one that
        // was completed.
        ++state_.ends;
        return Response::with_body(201, "text/plain", "got " + std::to_string(received_.size()));
    }

private:
    AppState& state_;
    std::uint64_t limit_;
    std::string received_;
};

// Selects the answer by path alone and ignores the method, so HEAD gets the same answer with a
// body as GET and the session has to leave the body out.
class FakeApp final : public Application {
public:
    explicit FakeApp(AppState& state) : state_(state) {}
    Dispatch dispatch(const Request& request) override {
        // Copied before any path is matched, so requests whose handler then throws are recorded as
        // well.
        state_.requests.push_back(request);
        Dispatch d;
        auto path = request.path();
        if (path == "/upload") {
            // Above the largest upload sent here, 20000 bytes, so this limit does not interfere.
            d.body = std::make_unique<Reader>(state_, 100000);
        } else if (path == "/small") {
            d.body = std::make_unique<Reader>(state_, 10);
        } else if (path == "/throw") {
            throw std::runtime_error("handler failed");
        } else if (path == "/throw-int") {
            // Not derived from std::exception, so a handler that catches only that type would let
            // it through.
            throw 42;
        } else if (path == "/blocking") {
            // Captures the gate itself and not the state, so work running off the loop touches
            // nothing else of the fixture.
            d.answer = Answer::blocking([gate = state_.gate](const Request&) {
                ++gate->started;
                gate->opened.wait();
                ++gate->finished;
                return Response::with_body(200, "text/plain", "slow");
            });
        } else if (path == "/blocking-throw") {
            // The return type is spelled out because a lambda that only throws would be deduced to
            // return void.
            d.answer = Answer::blocking([](const Request&) -> Response { throw 7; });
        } else if (path == "/own-frame-policy") {
            Response r = Response::with_body(200, "text/plain", "own");
            // Differs from the DENY that H2AnswerFields configures, so the value the client
            // receives tells which of the two won.
            r.headers().add("X-Frame-Options", "SAMEORIGIN");
            d.answer = std::move(r);
        } else if (path == "/crlf") {
            Response r(200);
            // The one valid field of the three. The next has a line break in its value and the
            // last has one in its name.
            r.headers().add("X-Ok", "fine");
            r.headers().add("X-Evil", "a\r\nset-cookie: x=1");
            r.headers().add("X-Bad\r\nName", "v");
            d.answer = std::move(r);
        } else if (path == "/file") {
            Response r(206);
            r.headers().add("Content-Type", "application/octet-stream");
            // Offset 1000 and length 100000: the answer is file bytes 1000 to 100999, so its first
            // byte is 'a' + 1000 % 23, which is 'l'.
            r.set_file({UniqueFd(::dup(state_.file.get())), 1000, 100000});
            d.answer = std::move(r);
        } else if (path == "/static") {
            // Opened by path on each request, unlike /file, so that the session can open the same
            // path again later.
            auto file = open_file(state_.static_path);
            d.answer = file ? file_response(request, std::move(*file)) : Response(404);
        } else if (path == "/wide-value" || path == "/many-names") {
            // Header blocks that need CONTINUATION frames: one long value, or many names.
            Response r = Response::with_body(200, "text/plain", "wide");
            // Either way the block exceeds the default frame size of 16384 bytes: one value of
            // 20000, or 40 values of 1000 each.
            const bool many = path == "/many-names";
            for (int i = 0; i < (many ? 40 : 1); ++i)
                r.headers().add("X-Field-Number-" + std::to_string(i),
                                std::string(many ? 1000 : 20000, char('a' + i % 26)));
            d.answer = std::move(r);
        } else if (path == "/shrunk" || path == "/shrunk-last") {
            // Promises more than the file holds past the offset, as when it shrinks under us:
            // 50000 bytes then nothing, or 10000 bytes of a body that fits in two frames.
            Response r(200);
            if (path == "/shrunk")
                r.set_file({UniqueFd(::dup(state_.file.get())), 150000, 100000});
            else
                r.set_file({UniqueFd(::dup(state_.file.get())), 190000, 20000});
            d.answer = std::move(r);
        } else {
            Response r = Response::with_body(200, "text/plain", "hello world");
            r.headers().add("X-Custom", "Yes");
            // HTTP/2 forbids this connection-specific field, so the session must remove it before
            // the head leaves.
            r.headers().add("Connection", "close");
            d.answer = std::move(r);
        }
        return d;
    }

private:
    AppState& state_;
};

// ---- a small nghttp2 client driven over the other end of a loopback socket pair ----

struct Reply {
    // Stays 0 until a :status field arrives, which tests use to tell that no head has been
    // received.
    int status = 0;
    // A repeated name keeps only its last value here; fields keeps the repeats.
    std::map<std::string, std::string> headers;
    std::vector<std::pair<std::string, std::string>> fields;  // all of them, in order
    std::string body;
    bool closed = false;
    // Meaningful once closed is true. A stream can close with a complete status and still carry an
    // error here.
    std::uint32_t error_code = 0;
};

// The body of one request. nghttp2 keeps a pointer to it while sending, so it must live until the
// stream has closed.
struct Upload {
    std::string data;
    // The most bytes handed over in one read, and so the most in one DATA frame. The frame size
    // and the flow-control window may lower it further.
    std::size_t chunk = 16384;
    std::size_t offset = 0;
    // While true the body is deferred with the stream left open; Client::resume restarts it.
    bool paused = false;
};

// Pending reads and writes and the nghttp2 session all hold a raw pointer to this object. It must
// stay at one address and must not be destroyed until its last read has ended, which eof reports.
class Client {
public:
    Client(asio::io_context& io, tcp::socket socket) : io_(io), socket_(std::move(socket)) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                   const uint8_t* v, size_t vl, uint8_t, void* u) {
                // The user pointer is the Client given to nghttp2_session_client_new below.
                // Indexing the map creates the reply at the stream's first field.
                auto& reply = static_cast<Client*>(u)->replies[f->hd.stream_id];
                std::string name(reinterpret_cast<const char*>(n), nl);
                std::string value(reinterpret_cast<const char*>(v), vl);
                if (name == ":status") reply.status = std::stoi(value);
                reply.headers[name] = value;
                reply.fields.emplace_back(name, value);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
                static_cast<Client*>(u)->replies[id].body.append(
                    reinterpret_cast<const char*>(d), n);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t id, uint32_t error, void* u) {
                auto& reply = static_cast<Client*>(u)->replies[id];
                // Called for normal ends and resets alike, so closed alone does not mean success.
                reply.closed = true;
                reply.error_code = error;
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
                if (f->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(u)->goaway = true;
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        // The session has copied the callbacks by now, so the table can be freed at once.
        nghttp2_session_callbacks_del(cb);
        // Only queued here. It leaves with the first flush, after the connection preface that
        // nghttp2 puts in front of everything else.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        do_read();
    }
    ~Client() { nghttp2_session_del(session_); }

    using NameValue = std::pair<std::string, std::string>;

    // Queues a request, tries to send it and returns its stream id, the key into replies. Without
    // an upload the request head ends the client's side of the stream; with one the stream stays
    // open until the body is finished.
    std::int32_t request(std::string method, std::string path, std::vector<NameValue> extra = {},
                         Upload* upload = nullptr) {
        std::vector<NameValue> fields = {
            {":method", method}, {":scheme", "https"}, {":authority", "switch.local"},
            {":path", path}};
        // Extra fields go behind the pseudo-header fields, because HTTP/2 requires those to come
        // first.
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        // The entries point into fields, which must not grow from here on. nghttp2 copies names
        // and values on submit, so both vectors may go when this returns.
        for (auto& [n, v] : fields)
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                           reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = upload;
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                    uint32_t* flags, nghttp2_data_source* src,
                                    void*) -> ssize_t {
            auto& up = *static_cast<Upload*>(src->ptr);
            // nghttp2 does not ask again for a deferred body until nghttp2_session_resume_data is
            // called.
            if (up.paused) return NGHTTP2_ERR_DEFERRED;
            // A body of 25 bytes with a chunk of 6 goes out as 6, 6, 6, 6 and 1, given enough room
            // in each frame.
            std::size_t n = std::min({length, up.chunk, up.data.size() - up.offset});
            std::copy_n(up.data.data() + up.offset, n, buf);
            up.offset += n;
            // Set together with the last bytes, so the final DATA frame itself ends the stream and
            // no empty one has to follow.
            if (up.offset == up.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                         upload ? &provider : nullptr, nullptr);
        flush();
        return id;
    }

    // The window every stream gives the server for its answer.
    void answer_window(std::uint32_t size) {
        // A new initial window also adjusts streams that are already open, so going from 0 to
        // 65535 releases an answer that was waiting.
        nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, size};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
        flush();
    }

    // A request and its reset leave in one write, so the server reads both at once.
    std::int32_t request_then_reset(std::string path) {
        // Makes the flush inside request write nothing, so the request cannot go out before the
        // reset is queued behind it.
        raw_mode = true;
        auto id = request("GET", std::move(path));
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        raw_mode = false;
        flush();
        return id;
    }

    void resume(std::int32_t id, Upload& upload) {
        // Cleared first, or the read callback would defer the body again as soon as nghttp2 asked
        // for it.
        upload.paused = false;
        nghttp2_session_resume_data(session_, id);
        flush();
    }

    // Bytes that skip the client session, as a hostile peer would send them.
    void send_raw(std::string bytes) {
        // Kept apart from the session's output; flush puts these bytes ahead of any frames the
        // session has queued.
        raw_ += std::move(bytes);
        flush();
    }

    // Sends everything queued, with one write in flight at a time, because out_ must not change
    // while async_write reads it. A call during a write returns at once, and that write's
    // completion flushes again to pick up what has gathered since.
    void flush() {
        if (writing_ || !socket_.is_open()) return;
        out_ = std::move(raw_);
        // A moved-from string has an unspecified value, so it is emptied explicitly lest the same
        // bytes be sent twice.
        raw_.clear();
        const uint8_t* data;
        ssize_t n;
        // The returned memory is valid only until the next call into the session, so each piece is
        // appended to out_ at once. Zero means nothing is left to send.
        while (!raw_mode && (n = nghttp2_session_mem_send(session_, &data)) > 0)
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        // Ends the chain of completions calling flush; without it each empty write would start
        // another.
        if (out_.empty()) return;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_), [this](boost::system::error_code ec, size_t) {
            writing_ = false;
            if (!ec) flush();
        });
    }

    // Closing cancels the pending read, whose handler still has to run on the loop and then sets
    // eof. The error_code overload keeps a failing close from throwing out of a destructor.
    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    std::map<std::int32_t, Reply> replies;
    bool goaway = false;
    // Set when a read fails for whatever reason, the server closing or this side's own close. No
    // further read is started after that, so the client may then be destroyed.
    bool eof = false;
    bool raw_mode = false;  // stop the client session from writing, after send_raw

private:
    // Keeps one read outstanding, each handler starting the next, until a read fails.
    void do_read() {
        socket_.async_read_some(asio::buffer(in_), [this](boost::system::error_code ec, size_t n) {
            if (ec) {
                eof = true;
                return;
            }
            nghttp2_session_mem_recv(session_, in_.data(), n);
            // Receiving queues replies such as SETTINGS acknowledgements and window updates.
            // Unsent, they would stall an answer larger than the default window of 65535 bytes,
            // such as the 100000 of /file.
            flush();
            do_read();
        });
    }

    asio::io_context& io_;
    tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::array<uint8_t, 16384> in_;
    std::string out_;
    std::string raw_;
    bool writing_ = false;
};

// Provides one worker with a first connection ready. The loop runs on the test's own thread, so
// checks between waits see state that no loop handler is changing.
class H2SessionTest : public ::testing::Test {
protected:
    // The factory lambda refers to state_, which is declared ahead of worker_ and therefore
    // already exists when the worker is built.
    explicit H2SessionTest(Limits limits = {}, std::shared_ptr<const AnswerFields> fields = {})
        : worker_([this] { return std::make_unique<FakeApp>(state_); }, blocking_, limits, std::move(fields)) {
        // Needed before connect, since a session may log as soon as it runs.
        g_log = &log_;
        state_.file = make_file();
        std::tie(session_, client_) = connect();
    }

    // A further connection to the same worker.
    std::pair<std::shared_ptr<H2Session<tcp::socket>>, std::unique_ptr<Client>> connect() {
        // Port 0 lets the system choose a free port, so test processes running side by side do not
        // collide.
        tcp::acceptor acceptor(worker_.io(), {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client_socket(worker_.io());
        // Completes before accept is called because the listening socket's backlog takes the
        // connection, so both blocking calls work from one thread.
        client_socket.connect(acceptor.local_endpoint());
        tcp::socket server_socket = acceptor.accept();
        auto session = std::make_shared<H2Session<tcp::socket>>(worker_, std::move(server_socket),
                                                                "127.0.0.1", &record_access);
        session->start();
        return {session, std::make_unique<Client>(worker_.io(), std::move(client_socket))};
    }

    ~H2SessionTest() override {
        // Blocking work still waiting must end before the state it uses goes.
        open_gate();
        // The client and session are closed first, then the loop runs until the worker has no
        // pending work, while the objects those handlers refer to still exist.
        client_->close();
        session_->stop_now();
        run_until([&] { return !worker_.has_pending_work(); });
        // Runs handlers that are ready but that the wait above did not need, such as the client's
        // cancelled read, before client_ and log_ are destroyed.
        worker_.io().poll();
        g_log = nullptr;
    }

    void open_gate() {
        // Tests may open the gate themselves and the destructor calls this again; the flag keeps
        // set_value from being called twice, which would throw.
        if (!gate_opened_) state_.gate->release.set_value();
        gate_opened_ = true;
    }
    bool gate_opened_ = false;

    // Makes 200000 bytes in an anonymous memory file, byte i being 'a' + i % 23. As 23 shares no
    // factor with 1000 or 16384, content read from an offset that is wrong by such an amount does
    // not match.
    static UniqueFd make_file() {
        UniqueFd fd(::memfd_create("h2-file", 0));
        std::string content(200000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
        EXPECT_EQ(::write(fd.get(), content.data(), content.size()), ssize_t(content.size()));
        return fd;
    }

    // Runs the worker's loop until the condition holds; the bound only keeps a broken
    // session from hanging the suite.
    bool run_until(const std::function<bool()>& done) {
        auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            // An io_context that ran out of work is stopped, and run_one_for would then return at
            // once without running anything until it is restarted.
            if (worker_.io().stopped()) worker_.io().restart();
            // The wait is short because a condition can change off the loop, as the gate's
            // counters do, without any handler waking it. The condition is looked at again at
            // least about every 50 ms.
            worker_.io().run_one_for(50ms);
        }
        return true;
    }

    // True once the stream has ended, whether completed or reset; false if it did not end in time.
    // Asking for an unknown id creates an empty reply.
    bool closed(std::int32_t id) {
        return run_until([&] { return client_->replies[id].closed; });
    }

    // The order matters: members are destroyed from the last up, so the client and session go
    // before the worker whose loop their sockets use, and the worker before the pool and state it
    // was built with.
    AppState state_;
    BlockingPool blocking_;
    Worker worker_;
    std::vector<LogEntry> log_;
    std::shared_ptr<H2Session<tcp::socket>> session_;
    std::unique_ptr<Client> client_;
};

TEST_F(H2SessionTest, GetAndHeadCarryHeadersAndLength) {
    struct Case {
        const char* method;
        const char* body;
        // Body bytes only: HEAD logs 0 although its content-length is still 11.
        std::uint64_t logged_bytes;
    };
    for (auto c : {Case{"GET", "hello world", 11}, Case{"HEAD", "", 0}}) {
        SCOPED_TRACE(c.method);
        log_.clear();
        auto id = client_->request(c.method, "/hello");
        ASSERT_TRUE(closed(id));
        const auto& reply = client_->replies[id];
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers.at("content-length"), "11");
        EXPECT_EQ(reply.headers.at("content-type"), "text/plain");
        EXPECT_EQ(reply.headers.at("x-custom"), "Yes");
        EXPECT_TRUE(reply.headers.contains("date"));
        // The application did set Connection on this answer, so its absence shows that the session
        // took it out.
        EXPECT_FALSE(reply.headers.contains("connection"));
        EXPECT_EQ(reply.error_code, NGHTTP2_NO_ERROR);

        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0].method, c.method);
        EXPECT_EQ(log_[0].target, "/hello");
        EXPECT_EQ(to_string(log_[0].version), "HTTP/2.0");
        EXPECT_EQ(log_[0].status, 200);
        EXPECT_EQ(log_[0].bytes, c.logged_bytes);
    }
}

TEST_F(H2SessionTest, RequestHeadReachesTheApplication) {
    auto id = client_->request("GET", "/echo?x=1",
                               {{"cookie", "a=1"}, {"cookie", "login_token=t0k"},
                                {"user-agent", "test"}});
    ASSERT_TRUE(closed(id));
    ASSERT_EQ(state_.requests.size(), 1u);
    const auto& r = state_.requests[0];
    EXPECT_EQ(r.method(), Method::Get);
    EXPECT_EQ(r.target(), "/echo?x=1");
    EXPECT_EQ(r.path(), "/echo");
    EXPECT_EQ(r.version(), Version::Http20);
    EXPECT_EQ(r.remote_address(), "127.0.0.1");
    // The client sent no host field; this value comes from :authority.
    EXPECT_EQ(r.header("host"), "switch.local");
    EXPECT_EQ(r.header("user-agent"), "test");
    // Both cookie fields survive, so a cookie in the second one is found.
    EXPECT_EQ(r.cookie("a"), "1");
    EXPECT_EQ(r.cookie("login_token"), "t0k");
}

// Streams reuse ended exchanges and their requests' blocks: a later stream holds only its own
// fields, and a Host of its own that names the same server is kept over :authority.
TEST_F(H2SessionTest, EachStreamHoldsOnlyItsOwnHead) {
    std::vector<Client::NameValue> many;
    for (int i = 0; i < 12; ++i) many.emplace_back("x-field-" + std::to_string(i), std::string(30, 'v'));
    auto first = client_->request("POST", "/first/a/rather/long/target?with=query", many);
    ASSERT_TRUE(closed(first));
    // Differs from the :authority switch.local only in letter case and in naming 443, the default
    // https port, so it counts as the same server.
    auto second = client_->request("GET", "/s", {{"host", "Switch.Local:443"}});
    ASSERT_TRUE(closed(second));
    ASSERT_EQ(state_.requests.size(), 2u);
    // The twelve x-field entries and the host taken from :authority.
    EXPECT_EQ(state_.requests[0].headers().size(), 13u);
    const Request& r = state_.requests[1];
    EXPECT_EQ(r.method(), Method::Get);
    EXPECT_EQ(r.target(), "/s");
    EXPECT_EQ(r.version(), Version::Http20);
    EXPECT_EQ(r.remote_address(), "127.0.0.1");
    // Comparing the whole list rules out both leftovers from the first request and a second host
    // made from :authority.
    EXPECT_EQ(std::vector<Field>(r.headers().begin(), r.headers().end()),
              (std::vector<Field>{{"host", "Switch.Local:443"}}));
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[1].target, "/s");
}

TEST_F(H2SessionTest, BodyArrivesChunkByChunkAndIsAnsweredAtTheEnd) {
    Upload upload{std::string(15000, 'x'), 5000};
    auto id = client_->request("POST", "/upload", {}, &upload);
    ASSERT_TRUE(closed(id));
    // Each 5000-byte DATA frame reaches the reader as its own chunk, neither merged nor split.
    EXPECT_EQ(state_.chunk_sizes, (std::vector<std::size_t>{5000, 5000, 5000}));
    EXPECT_EQ(state_.ends, 1);
    EXPECT_EQ(client_->replies[id].status, 201);
    EXPECT_EQ(client_->replies[id].body, "got 15000");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].status, 201);
    // The length of "got 15000".
    EXPECT_EQ(log_[0].bytes, 9u);
}

TEST_F(H2SessionTest, BodyOverTheLimitIs413) {
    struct Case {
        const char* name;
        std::vector<Client::NameValue> fields;
        // With 25 the body comes in one frame. With 6 and no declared length, the first frame fits
        // the limit and the second brings the total to 12, so only then can the excess be known.
        std::size_t chunk;
    };
    // /small allows 10 bytes; the body is 25.
    for (const auto& c : {Case{"declared", {{"content-length", "25"}}, 25},
                          Case{"streamed", {}, 6}}) {
        SCOPED_TRACE(c.name);
        // Fresh counters for each case. This also drops the shared file, which /small does not
        // use.
        state_ = {};
        log_.clear();
        Upload upload{std::string(25, 'y'), c.chunk};
        auto id = client_->request("POST", "/small", c.fields, &upload);
        ASSERT_TRUE(closed(id));
        EXPECT_EQ(client_->replies[id].status, 413);
        EXPECT_EQ(state_.ends, 0);
        std::size_t delivered = 0;
        for (auto n : state_.chunk_sizes) delivered += n;
        // Bytes within the limit may have been delivered before the refusal, but none beyond it.
        EXPECT_LE(delivered, 10u);
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0].status, 413);
    }
}

TEST_F(H2SessionTest, StreamsProceedIndependently) {
    Upload upload{std::string(20000, 'z'), 4000};
    // Paused before the request is submitted, so the head goes out without any body byte.
    upload.paused = true;
    auto post = client_->request("POST", "/upload", {}, &upload);
    auto get = client_->request("GET", "/hello");
    // The GET is answered while the POST still waits for its body.
    ASSERT_TRUE(closed(get));
    EXPECT_EQ(client_->replies[get].body, "hello world");
    EXPECT_FALSE(client_->replies[post].closed);
    client_->resume(post, upload);
    ASSERT_TRUE(closed(post));
    EXPECT_EQ(client_->replies[post].body, "got 20000");
    ASSERT_EQ(log_.size(), 2u);
    // Entries are logged as answers finish, so the GET comes first although the POST was sent
    // before it.
    EXPECT_EQ(log_[0].target, "/hello");
    EXPECT_EQ(log_[1].target, "/upload");
}

TEST_F(H2SessionTest, FileRangeIsStreamedFromTheDescriptor) {
    auto id = client_->request("GET", "/file");
    ASSERT_TRUE(closed(id));
    const auto& reply = client_->replies[id];
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.headers.at("content-length"), "100000");
    // More than the default window of 65535 bytes, so the session has to stop partway and go on
    // after window updates.
    ASSERT_EQ(reply.body.size(), 100000u);
    for (std::size_t i = 0; i < reply.body.size(); ++i)
        ASSERT_EQ(reply.body[i], char('a' + (1000 + i) % 23)) << "at " << i;
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].bytes, 100000u);
}

// A body that cannot be completed costs its stream, never the connection nor a wrong byte:
// not even in the answer whose frames share its writes. The file runs short in the middle of a
// write, or in the frame that would have ended the answer.
TEST_F(H2SessionTest, FileThatRunsShortResetsOnlyItsStream) {
    struct Case {
        const char* path;
        std::size_t offset;
        // What the file still holds past the offset: 200000 - 150000 = 50000, and 200000 - 190000
        // = 10000.
        std::size_t available;
    };
    for (auto [path, offset, available] :
         {Case{"/shrunk", 150000, 50000}, Case{"/shrunk-last", 190000, 10000}}) {
        SCOPED_TRACE(path);
        log_.clear();
        // Asked for in one write, answered together: their frames alternate.
        client_->raw_mode = true;
        auto id = client_->request("GET", path);
        auto other = client_->request("GET", "/file");
        client_->raw_mode = false;
        client_->flush();
        ASSERT_TRUE(closed(id));
        ASSERT_TRUE(closed(other));

        const auto& reply = client_->replies[id];
        // The head left before the shortfall was met, so the status stays 200 and only the reset
        // can report the failure.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.error_code, std::uint32_t(NGHTTP2_INTERNAL_ERROR));
        // The reset may come before all readable bytes were delivered, so fewer are accepted. The
        // loop below then checks that each byte received is the right one.
        EXPECT_LE(reply.body.size(), available);
        for (std::size_t i = 0; i < reply.body.size(); ++i)
            ASSERT_EQ(reply.body[i], char('a' + (offset + i) % 23)) << "at " << i;

        const auto& whole = client_->replies[other];
        EXPECT_EQ(whole.error_code, 0u);
        ASSERT_EQ(whole.body.size(), 100000u);
        for (std::size_t i = 0; i < whole.body.size(); ++i)
            ASSERT_EQ(whole.body[i], char('a' + (1000 + i) % 23)) << "at " << i;

        ASSERT_EQ(log_.size(), 2u);
        // The order in which the two streams end is not fixed, so entries are matched by target.
        // The one cut short must log exactly the bytes the client received.
        for (const auto& entry : log_)
            EXPECT_EQ(entry.bytes, entry.target == path ? reply.body.size() : 100000u);
    }
}

// An answer that waits for the peer's window holds no descriptor: its file is opened again for
// the first byte, and must still be the file its head described.
TEST_F(H2SessionTest, FileChangedBetweenItsHeadAndItsFirstByteIsRefused) {
    const std::string before(20000, 'o');
    const std::string after(20000, 'n');  // the same size: only the file's identity tells
    auto set_mtime = [](const std::string& path, timespec t) {
        // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
        // modification time to set.
        timespec times[2] = {{0, UTIME_OMIT}, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    auto write = [](const std::string& path, const std::string& content) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path, timespec mtime)> change;
        bool served;
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&, timespec) {}, true},
        {"replaced by another file with the same time",
         [&](const std::string& path, timespec mtime) {
             write(path + ".new", after);
             set_mtime(path + ".new", mtime);
             // The rename puts a different file under the same path with equal size and
             // modification time, so a check of those two alone would not notice.
             std::filesystem::rename(path + ".new", path);
         },
         false},
        {"rewritten in place",
         [&](const std::string& path, timespec mtime) {
             // Opened without O_TRUNC, so the file keeps its identity and its size of 20000 bytes,
             // and the modification time is what gives the change away.
             UniqueFd fd(::open(path.c_str(), O_WRONLY));
             ASSERT_EQ(::pwrite(fd.get(), after.data(), after.size(), 0), ssize_t(after.size()));
             // Moved on by a whole second, so the difference does not depend on how finely the
             // file system keeps time.
             set_mtime(path, {mtime.tv_sec + 1, mtime.tv_nsec});
         },
         false},
    };
    const auto dir = std::filesystem::temp_directory_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id keeps test processes running at the same time from sharing the path.
        state_.static_path = (dir / ("h2-reopen-" + std::to_string(::getpid()))).string();
        write(state_.static_path, before);
        struct stat st {};
        ASSERT_EQ(::stat(state_.static_path.c_str(), &st), 0);

        // The head goes out; the body waits for a window the client has not given yet.
        auto [session, client] = connect();
        // Sent ahead of the request, so the stream opens with no window and only the head can
        // leave.
        client->answer_window(0);
        auto id = client->request("GET", "/static");
        // A status means the head has arrived, so the file was opened and described before the
        // change that follows.
        ASSERT_TRUE(run_until([&] { return client->replies[id].status != 0; }));
        c.change(state_.static_path, st.st_mtim);
        client->answer_window(65535);
        ASSERT_TRUE(run_until([&] { return client->replies[id].closed; }));

        const auto& reply = client->replies[id];
        // The head went out before the file changed, so a refusal can only show as a reset with an
        // empty body.
        EXPECT_EQ(reply.status, 200);
        if (c.served) {
            EXPECT_EQ(reply.body, before);
            EXPECT_EQ(reply.error_code, 0u);
        } else {
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.error_code, std::uint32_t(NGHTTP2_INTERNAL_ERROR));
        }
        client->close();
        session->stop_now();
        // The client's pending read refers to it and must end before it goes out of scope at the
        // end of this pass.
        ASSERT_TRUE(run_until([&] { return client->eof; }));
        std::filesystem::remove(state_.static_path);
    }
}

TEST_F(H2SessionTest, FailuresBecomeAnswers) {
    struct Case {
        const char* path;
        std::vector<Client::NameValue> fields;
        int status;
    };
    for (const auto& c : {Case{"/throw", {}, 500}, Case{"/throw-int", {}, 500},
                          Case{"/blocking-throw", {}, 500},
                          Case{"/hello", {{"x-big", std::string(17 * 1024, 'h')}}, 431}}) {
        SCOPED_TRACE(c.path);
        log_.clear();
        auto id = client_->request("GET", c.path, c.fields);
        ASSERT_TRUE(closed(id));
        EXPECT_EQ(client_->replies[id].status, c.status);
        // A failure must leave exactly one entry, also where the handler threw or the head was
        // refused.
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0].status, c.status);
    }
    // The connection still serves.
    auto id = client_->request("GET", "/hello");
    ASSERT_TRUE(closed(id));
    EXPECT_EQ(client_->replies[id].status, 200);
}

// Fields every answer carries come with the application's answers and with the session's own
// refusals alike, once each: an answer's own field of such a name gives way.
class H2AnswerFields : public H2SessionTest {
protected:
    // Hands the fields to the worker through the base fixture; all sessions of that worker share
    // this one constant object.
    H2AnswerFields()
        : H2SessionTest({}, std::make_shared<const AnswerFields>(std::vector<Field>{
                                {"X-Frame-Options", "DENY"}, {"Referrer-Policy", "same-origin"}})) {}
};

TEST_F(H2AnswerFields, EveryAnswerCarriesThemOnce) {
    struct Case {
        const char* path;
        std::vector<Client::NameValue> fields;
        int status;
    };
    for (const auto& c : {Case{"/hello", {}, 200}, Case{"/own-frame-policy", {}, 200},
                          Case{"/throw", {}, 500}, Case{"/nothing", {{"x-big", std::string(17 * 1024, 'h')}}, 431},
                          Case{"/small", {{"content-length", "25"}}, 413}}) {
        SCOPED_TRACE(c.path);
        // The /small case declares 25 bytes against a limit of 10, so it needs a real body to go
        // with its content-length.
        const bool post = c.path == std::string_view("/small");
        Upload upload{std::string(25, 'y')};
        auto id = client_->request(post ? "POST" : "GET", c.path, c.fields, post ? &upload : nullptr);
        ASSERT_TRUE(closed(id));
        const Reply& reply = client_->replies[id];
        EXPECT_EQ(reply.status, c.status);
        // Collects every value of a name from the ordered list, because the map would hide a field
        // that was sent twice.
        auto all = [&](std::string_view name) {
            std::vector<std::string> values;
            for (const auto& [n, v] : reply.fields)
                if (n == name) values.push_back(v);
            return values;
        };
        EXPECT_EQ(all("x-frame-options"), std::vector<std::string>{"DENY"});
        EXPECT_EQ(all("referrer-policy"), std::vector<std::string>{"same-origin"});
    }
}

// The header block is handed to nghttp2 without copies; it must arrive whole when it spans
// CONTINUATION frames, whether it fits the stream's own room or not.
TEST_F(H2SessionTest, LargeHeaderBlocksArriveWhole) {
    for (const char* path : {"/wide-value", "/many-names"}) {
        SCOPED_TRACE(path);
        auto id = client_->request("GET", path);
        ASSERT_TRUE(closed(id));
        const auto& reply = client_->replies[id];
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "wide");
        // Counts, sizes and letters here have to match what FakeApp builds for the same paths.
        const bool many = std::string_view(path) == "/many-names";
        for (int i = 0; i < (many ? 40 : 1); ++i) {
            auto field = reply.headers.find("x-field-number-" + std::to_string(i));
            ASSERT_NE(field, reply.headers.end()) << i;
            EXPECT_EQ(field->second, std::string(many ? 1000 : 20000, char('a' + i % 26))) << i;
        }
        EXPECT_EQ(reply.headers.at("content-length"), "4");
        // An HTTP date in its fixed form is 29 characters long, so a cut value would show.
        EXPECT_EQ(reply.headers.at("date").size(), 29u);
    }
}

// A stream reset right after its answer was queued is gone before nghttp2 would encode the
// answer's header block: the block is dropped unread and the connection goes on.
TEST_F(H2SessionTest, StreamResetBeforeItsAnswerLeaves) {
    auto reset = client_->request_then_reset("/hello");
    auto next = client_->request("GET", "/hello");
    ASSERT_TRUE(closed(next));
    // No head of the reset stream ever reached the client.
    EXPECT_EQ(client_->replies[reset].status, 0);
    EXPECT_EQ(client_->replies[next].status, 200);
    EXPECT_EQ(client_->replies[next].headers.at("x-custom"), "Yes");
    EXPECT_EQ(client_->replies[next].body, "hello world");
}

TEST_F(H2SessionTest, FieldsThatCouldSplitTheHeadAreDropped) {
    auto id = client_->request("GET", "/crlf");
    ASSERT_TRUE(closed(id));
    const auto& reply = client_->replies[id];
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("x-ok"), "fine");
    EXPECT_FALSE(reply.headers.contains("x-evil"));
    EXPECT_FALSE(reply.headers.contains("set-cookie"));
    // The exact count also rules out the field with the line break in its name, under whatever
    // name it might have arrived.
    EXPECT_EQ(reply.headers.size(), 4u);  // :status, x-ok, content-length, date
}

// Blocking work holds up neither the other streams of its connection nor other connections.
TEST_F(H2SessionTest, BlockingWorkRunsOffTheLoop) {
    auto slow = client_->request("GET", "/blocking");
    // Makes sure the work is really running and blocked before the other requests are sent;
    // otherwise they might simply have been served first.
    ASSERT_TRUE(run_until([&] { return state_.gate->started == 1; }));

    auto same_connection = client_->request("GET", "/hello");
    ASSERT_TRUE(closed(same_connection));
    EXPECT_EQ(client_->replies[same_connection].body, "hello world");

    auto [other_session, other_client] = connect();
    auto other = other_client->request("GET", "/hello");
    ASSERT_TRUE(run_until([&] { return other_client->replies[other].closed; }));
    EXPECT_EQ(other_client->replies[other].body, "hello world");

    EXPECT_FALSE(client_->replies[slow].closed);
    // Checked with the gate still shut, so the answers above cannot have waited for the blocked
    // work.
    EXPECT_EQ(state_.gate->finished, 0);
    open_gate();
    ASSERT_TRUE(closed(slow));
    EXPECT_EQ(client_->replies[slow].body, "slow");
    other_client->close();
    other_session->stop_now();
    // The client's read must end before the client goes.
    ASSERT_TRUE(run_until([&] { return other_client->eof; }));
}

TEST_F(H2SessionTest, ClientThatLeavesDoesNotCutTheWorkShort) {
    client_->request("GET", "/blocking");
    ASSERT_TRUE(run_until([&] { return state_.gate->started == 1; }));
    client_->close();
    // Both ends are closed while the work still waits, so by the time it finishes there is nobody
    // to send its answer to.
    session_->stop_now();
    open_gate();
    // The work completes; its answer is dropped and logged.
    ASSERT_TRUE(run_until([&] { return state_.gate->finished == 1 && !log_.empty(); }));
    EXPECT_EQ(log_[0].target, "/blocking");
    // The status is the one the handler produced, while the byte count is 0 because nothing was
    // sent.
    EXPECT_EQ(log_[0].status, 200);
    EXPECT_EQ(log_[0].bytes, 0u);
}

TEST_F(H2SessionTest, GracefulStopFinishesOpenStreamsThenCloses) {
    Upload upload{std::string(8000, 'z'), 4000};
    upload.paused = true;
    auto post = client_->request("POST", "/upload", {}, &upload);
    // The stream must have reached the server before the stop, or it would not count among the
    // open ones that are allowed to finish.
    ASSERT_TRUE(run_until([&] { return state_.requests.size() == 1; }));
    session_->stop_gracefully();
    // The announcement has to arrive while the upload is still paused, so it does not wait for
    // open streams to end.
    ASSERT_TRUE(run_until([&] { return client_->goaway; }));
    client_->resume(post, upload);
    ASSERT_TRUE(closed(post));
    EXPECT_EQ(client_->replies[post].body, "got 8000");
    // Once the last stream has ended, the server closes the connection by itself.
    ASSERT_TRUE(run_until([&] { return client_->eof; }));
}

TEST_F(H2SessionTest, GarbageEndsTheConnection) {
    // Keeps the client's own preface and settings from being written, so the server sees only the
    // bytes built here.
    client_->raw_mode = true;
    std::string garbage(NGHTTP2_CLIENT_MAGIC);
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // C-string append would stop.
    garbage.append("\x00\x00\x04\x09\x00\x00\x00\x00\x07junk", 14).append(100, '\xff');
    client_->send_raw(garbage);
    ASSERT_TRUE(run_until([&] { return client_->eof; }));
    // No request was ever formed, so there is nothing to log.
    EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace webserver::http::detail
