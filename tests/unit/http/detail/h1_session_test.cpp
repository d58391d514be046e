/*
 * Drives HTTP/1 sessions over in-memory streams and checks the bytes answered, the requests the
 * application saw and the body chunks a reader was given. Most tests set app.answer or call
 * expect_body(), then exchange(), which queues the whole input, ends the peer's side and runs the
 * worker's io context until no work is left. Tests that look at a request halfway append input,
 * call start() and use poll() instead. The application and the body readers belong to the worker
 * and the session, so they record into objects that the test owns.
 */
#include "http/detail/h1_session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/detail/blocking_pool.hpp"
#include "http/log.hpp"

namespace webserver::http::detail {
namespace {

namespace beast = boost::beast;
using testing::HasSubstr;
using testing::Not;

// Records what the session delivered; the limit and the answer are set per test.
struct RecordingReader : BodyReader {
    // Kept outside the reader, which is handed over in the Dispatch and may be gone by the time
    // the test looks at what it recorded.
    struct Log {
        std::vector<std::string> chunks;
        bool ended = false;
    };
    RecordingReader(Log& log, std::uint64_t limit) : log_(log), limit_(limit) {}
    std::uint64_t limit() const noexcept override { return limit_; }
    void on_data(std::string_view chunk) override { log_.chunks.emplace_back(chunk); }
    // Answers with the total size, so chunks of 100 and 200 bytes give "got 300" and the test can
    // tell from the output alone that the whole body came through.
    Answer on_end(const Request&) override {
        log_.ended = true;
        std::string all;
        for (const auto& c : log_.chunks) all += c;
        return Response::with_body(200, "text/plain", "got " + std::to_string(all.size()));
    }
    Log& log_;
    std::uint64_t limit_;
};

// Stands in for the application. Unless a test replaces answer, a request for "/x" gets the eight
// bytes "hello /x", so the output shows which request an answer belongs to.
struct FakeApp {
    std::vector<Request> seen;
    std::function<Dispatch(const Request&)> answer = [](const Request& r) {
        Dispatch d;
        d.answer = Response::with_body(200, "text/plain", "hello " + std::string(r.target()));
        return d;
    };
};

// The worker makes and owns its Application, out of the test's reach, so this one only passes
// calls on to the FakeApp of the test. The request is copied into seen before answer runs, and is
// therefore recorded even when answer throws.
struct Forward : Application {
    explicit Forward(FakeApp& app) : app_(app) {}
    Dispatch dispatch(const Request& r) override {
        app_.seen.push_back(r);
        return app_.answer(r);
    }
    FakeApp& app_;
};

class H1Session : public testing::Test {
protected:
    FakeApp app;
    BlockingPool blocking;
    // The order of these members matters: the worker is built from app and blocking, and the
    // streams from the worker's io context. Each is declared after what it uses, and so is also
    // destroyed before it.
    Worker worker{[this] { return std::make_unique<Forward>(app); }, blocking};
    beast::test::stream server{worker.io()};
    beast::test::stream client{worker.io()};
    RecordingReader::Log body;

    void SetUp() override {
        log::init("info", "never");
        server.connect(client);
    }

    // Moves server into the session, so append(), read_size() and close_remote() must be called on
    // it before this. Input that comes later has to be written through client.
    void start() { start_h1_session_on(worker, std::move(server), "192.0.2.7"); }

    // Feeds the whole input, then the end of the stream, and returns everything answered.
    std::string exchange(std::string_view input) {
        server.append(input);
        server.close_remote();
        start();
        // Returns when no handler is left to wait for, so a session that failed to end would hang
        // the test here. As start() has moved server away, exchange() can be used once per test.
        worker.io().run();
        return client.str();
    }

    // Each request gets a reader of its own, but they share the one body log, so the chunks of two
    // requests would run together. The limit is captured by value because the lambda is called
    // after this function has returned.
    void expect_body(std::uint64_t limit) {
        app.answer = [this, limit](const Request&) {
            Dispatch d;
            d.body = std::make_unique<RecordingReader>(body, limit);
            return d;
        };
    }
};

// Goes on one character after each match, so overlapping ones count too: "aa" is found twice in
// "aaa".
int count(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST_F(H1Session, BuildsTheRequestFromTheHead) {
    exchange("GET /a/b?x=1 HTTP/1.0\r\nHost: h\r\nX-One: 1\r\nX-One: 2\r\n\r\n");
    ASSERT_EQ(app.seen.size(), 1u);
    const Request& r = app.seen[0];
    EXPECT_EQ(r.method(), Method::Get);
    EXPECT_EQ(r.target(), "/a/b?x=1");
    EXPECT_EQ(r.version(), Version::Http10);
    EXPECT_EQ(r.remote_address(), "192.0.2.7");
    // Host and both X-One lines: a repeated field stays as separate entries in the order received,
    // and is not joined into one.
    ASSERT_EQ(r.headers().size(), 3u);
    std::vector<Field> fields(r.headers().begin(), r.headers().end());
    EXPECT_EQ(fields[1], (Field{"X-One", "1"}));
    EXPECT_EQ(fields[2], (Field{"X-One", "2"}));
}

// Requests on one connection reuse one exchange and its request's block: the second and third
// must hold only their own heads, after a larger one and after one too large to keep.
TEST_F(H1Session, EachRequestOfAConnectionHoldsOnlyItsOwnHead) {
    std::string large = "POST /first/a/rather/long/target/name?with=a&query=string HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 12; ++i) large += "X-Field-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    large += "Content-Length: 0\r\n\r\n";
    // Big enough that its block is not kept for reuse, yet well below the 17 KiB field that the
    // oversize_head case expects to be refused.
    std::string huge = "GET /huge HTTP/1.1\r\nHost: h3\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n";
    exchange(large + "GET /s HTTP/1.1\r\nHost: h2\r\n\r\n" + huge + "HEAD /t HTTP/1.0\r\nHost: h4\r\n\r\n");
    ASSERT_EQ(app.seen.size(), 4u);
    // Host, twelve X-Field lines and Content-Length make fourteen.
    EXPECT_EQ(app.seen[0].headers().size(), 14u);
    const Request& second = app.seen[1];
    EXPECT_EQ(second.method(), Method::Get);
    EXPECT_EQ(second.target(), "/s");
    EXPECT_EQ(second.remote_address(), "192.0.2.7");
    // Compares the whole list and not just Host, so that a field left behind by the larger first
    // request would show.
    EXPECT_EQ(std::vector<Field>(second.headers().begin(), second.headers().end()),
              (std::vector<Field>{{"Host", "h2"}}));
    EXPECT_EQ(app.seen[2].header("X-Big"), std::string(8000, 'b'));
    const Request& fourth = app.seen[3];
    EXPECT_EQ(fourth.method_text(), "HEAD");
    EXPECT_EQ(fourth.target(), "/t");
    EXPECT_EQ(fourth.version(), Version::Http10);
    EXPECT_EQ(std::vector<Field>(fourth.headers().begin(), fourth.headers().end()),
              (std::vector<Field>{{"Host", "h4"}}));
}

struct KeepAliveCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::string first_head_extra;
    const char* version;
    // Expected number of 200 answers and of requests dispatched. With 1, the second request was
    // already in the input but must be left alone.
    int answers;
    const char* connection_header;  // in the first answer, or nullptr for none
};

class H1KeepAlive : public H1Session, public testing::WithParamInterface<KeepAliveCase> {};

TEST_P(H1KeepAlive, FollowsTheVersionRules) {
    const auto& c = GetParam();
    std::string first = std::string("GET /1 ") + c.version + "\r\nHost: h\r\n" + c.first_head_extra + "\r\n";
    std::string second = std::string("GET /2 ") + c.version + "\r\nHost: h\r\n\r\n";
    std::string out = exchange(first + second);
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), c.answers) << out;
    EXPECT_EQ(int(app.seen.size()), c.answers);
    // Cut off at the first body, so that a Connection field in the second answer cannot decide the
    // check. In the http10_keep_alive case the second request does not ask for keep-alive, and its
    // answer may differ from the first.
    std::string first_answer = out.substr(0, out.find("hello /1"));
    if (c.connection_header)
        EXPECT_THAT(first_answer, HasSubstr(std::string("Connection: ") + c.connection_header + "\r\n"));
    else
        EXPECT_THAT(first_answer, Not(HasSubstr("Connection:")));
}

// HTTP/1.1 keeps the connection by default, and the answer need not say so. HTTP/1.0 closes by
// default, so a client that asks for keep-alive must see it confirmed in the answer before it can
// send more.
INSTANTIATE_TEST_SUITE_P(
    Cases, H1KeepAlive,
    testing::Values(KeepAliveCase{"http11_default", "", "HTTP/1.1", 2, nullptr},
                    KeepAliveCase{"http11_close", "Connection: close\r\n", "HTTP/1.1", 1, "close"},
                    KeepAliveCase{"http10_default", "", "HTTP/1.0", 1, "close"},
                    KeepAliveCase{"http10_keep_alive", "Connection: keep-alive\r\n", "HTTP/1.0", 2,
                                  "keep-alive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(H1Session, AnswersWithLengthDateAndReason) {
    std::string out = exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("Content-Type: text/plain\r\n"));
    // "hello /x" is eight bytes long.
    EXPECT_THAT(out, HasSubstr("Content-Length: 8\r\n"));
    EXPECT_THAT(out, testing::ContainsRegex("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"));
    EXPECT_THAT(out, testing::EndsWith("\r\n\r\nhello /x"));
}

TEST_F(H1Session, HeadGetsTheLengthButNoBody) {
    std::string out = exchange("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    // The GET after it is parsed right only if the HEAD answer carried no body bytes.
    EXPECT_EQ(out.find("hello /x"), std::string::npos);
    EXPECT_THAT(out, HasSubstr("Content-Length: 8\r\n"));
    EXPECT_THAT(out, testing::EndsWith("\r\n\r\nhello /y"));
}

TEST_F(H1Session, ResponseFieldsCannotSplitTheHead) {
    // Bad bytes at the front, inside, and in the last bytes of names and values, short and
    // long: the checks read eight bytes at a time. Each goes in an answer of its own, beside
    // fields that are fine, so no other bad field can give it away.
    const std::vector<std::pair<std::string, std::string>> dropped{
        {"X-Evil", "a\r\nSet-Cookie: x=1"},
        {"X-Tail-Lf", "0123456789\n"},
        {"X-Short-Nul", std::string("ab\0c", 4)},
        {"X-Mid-Cr", "0123456789abcdef\r0123456789abcdef"},
        {"X-Long-Name-With:Colon", "v"},
        {"Sp ce", "v"},
        {"X-Name-Ending-In-Cr\r", "v"},
        {"", "v"},
        {"Content-Length", "999"},
        {"transfer-encoding", "chunked"},
    };
    // These must come through unchanged: a tab, bytes above 0x7f and 0x7f itself are allowed in a
    // value, and the eight-byte value ends exactly where one step of the check does, with no tail
    // left over.
    const std::vector<std::pair<std::string, std::string>> kept{
        {"X-Ok", "fine"},
        {"X-Tab-And-Utf8", "a\tb \xc3\xa9\x7f 0123456789"},
        {"X-Exactly-Eight", "12345678"},
    };
    app.answer = [&](const Request& r) {
        Dispatch d;
        d.answer = Response(200);
        Headers& fields = d.answer->response().headers();
        for (const auto& [name, value] : kept) fields.add(name, value);
        // "/erased": a bad field the handler took out again; its bytes stay in the block.
        if (r.target() == "/erased") {
            fields.add("X-Gone", "a\r\nb");
            fields.erase("X-Gone");
        } else {
            // The target carries the row to use: "/3" gives 3, the X-Mid-Cr row. at() throws on a
            // number past the table, which would turn a wrong request into a 500 and fail the
            // count of 200 answers.
            const auto& [name, value] = dropped.at(std::stoul(std::string(r.target().substr(1))));
            fields.add(name, value);
        }
        return d;
    };
    std::string requests;
    for (std::size_t i = 0; i < dropped.size(); ++i) requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    requests += "GET /erased HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    std::string out = exchange(requests);
    // Ten rows and "/erased" make eleven answers. A bad field costs only itself: the answer around
    // it still goes out, and the connection goes on to the next request.
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), int(dropped.size()) + 1);
    for (const auto& [name, value] : kept)
        EXPECT_EQ(count(out, name + ": " + value + "\r\n"), int(dropped.size()) + 1) << name;
    EXPECT_THAT(out, Not(HasSubstr("Set-Cookie")));
    EXPECT_THAT(out, Not(HasSubstr("999")));
    // Four rows pair a bad name with the value "v", and no other field has that value, so this one
    // pattern covers them.
    EXPECT_THAT(out, Not(HasSubstr(": v\r\n")));
    EXPECT_THAT(out, Not(HasSubstr("0123456789\n")));
    EXPECT_THAT(out, Not(HasSubstr("X-Short-Nul")));
    EXPECT_THAT(out, Not(HasSubstr("X-Mid-Cr")));
    EXPECT_THAT(out, Not(HasSubstr("chunked")));
    EXPECT_THAT(out, Not(HasSubstr("X-Gone")));
    // The answers have no body, so the session writes a length of 0 in each of them. The 999 set
    // by the handler must neither replace that line nor stand beside it.
    EXPECT_EQ(count(out, "Content-Length: 0\r\n"), int(dropped.size()) + 1);
}

TEST_F(H1Session, ChunkedBodyReachesTheReaderInPieces) {
    expect_body(1000);
    std::string payload(300, 'p');
    // Chunk sizes are in hex: 64 is 100 bytes and c8 is 200, together the 300 of the payload.
    std::string input = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "64\r\n" + payload.substr(0, 100) + "\r\n"
                        "c8\r\n" + payload.substr(100) + "\r\n0\r\n"
                        // Trailer fields come after the request has gone to the application.
                        "X-Trailer: " + std::string(40, 't') + "\r\nHost: other\r\n\r\n";
    // Hands the session at most 64 bytes per read, so the 300 byte body cannot arrive in one
    // piece. It has to be set before exchange() moves the stream away.
    server.read_size(64);
    std::string out = exchange(input);
    EXPECT_TRUE(body.ended);
    EXPECT_GT(body.chunks.size(), 1u);
    std::string all;
    for (const auto& c : body.chunks) all += c;
    // Only the joined bytes are compared, because where the chunks are cut depends on the reads
    // and is not promised.
    EXPECT_EQ(all, payload);
    EXPECT_THAT(out, HasSubstr("got 300"));
}

TEST_F(H1Session, ContinueIsSentBeforeTheBodyIsRead) {
    expect_body(1000);
    server.append("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    start();
    // Runs what is ready and returns while the session waits for the body. With run() the test
    // would block here, since the body is written further down.
    worker.io().poll();
    EXPECT_EQ(client.str(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(body.chunks.empty());

    boost::asio::write(client, boost::asio::buffer(std::string_view("abcde")));
    // The connection would otherwise be kept for another request; the end of the stream lets the
    // session finish and run() return.
    client.close();
    worker.io().run();
    EXPECT_TRUE(body.ended);
    EXPECT_THAT(client.str(), HasSubstr("got 5"));
}

TEST_F(H1Session, DeclaredLengthOverTheLimitIsRefusedUnread) {
    expect_body(10);
    // One byte more than the limit of 10, so the head alone is enough to refuse the request.
    server.append("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
    start();
    worker.io().run();  // ends: the session closes without waiting for the body
    std::string out = client.str();
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 413 "));
    // An interim 100 would invite the client to send the very body that is being refused.
    EXPECT_THAT(out, Not(HasSubstr("100 Continue")));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(out, HasSubstr("Request body too large."));
    EXPECT_TRUE(body.chunks.empty());
    EXPECT_FALSE(body.ended);
}

TEST_F(H1Session, ChunkedBodyOverTheLimitStopsAtTheLimit) {
    // The first chunk of 100 bytes fits; the second would bring the total to 200 and crosses the
    // limit halfway.
    expect_body(150);
    std::string input = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "64\r\n" + std::string(100, 'a') + "\r\n64\r\n" + std::string(100, 'b') +
                        "\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    server.read_size(100);
    std::string out = exchange(input);
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 413 "));
    // The rest of the body still stands before the next request, so the connection ends here and
    // "/next" is never answered.
    EXPECT_THAT(out, Not(HasSubstr("/next")));
    std::size_t delivered = 0;
    for (const auto& c : body.chunks) delivered += c.size();
    // The reader may get part of the second chunk, but no byte past the limit, and on_end() is not
    // called for a body that was cut off.
    EXPECT_LE(delivered, 150u);
    EXPECT_FALSE(body.ended);
}

TEST_F(H1Session, SmallBodyOfAnAnsweredRequestIsSkipped) {
    // A route that takes no body: the body is drained and the connection kept.
    std::string out = exchange("POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd"
                               "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    // Had the four body bytes been left in the buffer, the next request line would read "abcdGET
    // /next" and the second answer would not be a 200.
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 2);
    EXPECT_THAT(out, HasSubstr("hello /next"));
}

TEST_F(H1Session, LargeBodyOfAnAnsweredRequestCostsTheConnection) {
    // Just 4 of the 10000000 declared bytes are sent. The request still gets its answer, but
    // reading the rest to reach a next request is not worth it, so the connection is given up.
    std::string out = exchange("POST /none HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\nabcd");
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
}

struct BadInput {
    const char* name;
    std::string input;
    int status;
    // True where the head is sound and the fault lies in the body: the application has been asked
    // by the time the fault shows.
    bool reaches_app;
};

class H1BadInput : public H1Session, public testing::WithParamInterface<BadInput> {};

TEST_P(H1BadInput, IsAnsweredAndTheConnectionCloses) {
    const auto& c = GetParam();
    // A limit of 1 MiB, far above these bodies, so that none of them is refused for its size
    // instead of its fault.
    expect_body(1 << 20);
    // A sound request follows each bad one. If the session read on after the fault, this one would
    // reach the application and be counted in seen.
    std::string out = exchange(c.input + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << out;
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    // The Date is not compared with the clock: a slow run (emulation) may cross a second.
    EXPECT_THAT(out, testing::MatchesRegex(".*Content-Length: 0\r\nDate: [A-Z][a-z]{2}, [0-9]{2} "
                                           "[A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n"
                                           "Connection: close\r\n\r\n"));
    // Also shows that a GET placed where the body would be was not taken for a request of its own.
    EXPECT_EQ(app.seen.size(), c.reaches_app ? 1u : 0u);
    EXPECT_FALSE(body.ended);
}

// The status tells the causes apart: 400 for a message that cannot be parsed or delimited, 431 for
// a head that is too large, and 501 for a transfer coding that is well formed but not undone here.
INSTANTIATE_TEST_SUITE_P(
    Cases, H1BadInput,
    testing::Values(
        BadInput{"bad_field", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, false},
        BadInput{"bad_request_line", "GET\r\n\r\n", 400, false},
        BadInput{"oversize_head",
                 "GET / HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'x') + "\r\n\r\n", 431, false},
        BadInput{"bad_chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
        // RFC 9112 6.1, 6.3: a body whose framing is not chunked-last cannot be delimited; read
        // as the next request it would be smuggled past whatever checked this one.
        BadInput{"te_chunked_not_last",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                 "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
        BadInput{"te_xchunked",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n"
                 "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
        BadInput{"te_identity",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n"
                 "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},
        BadInput{"te_chunked_twice",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                 "0\r\n\r\n", 400, false},
        // RFC 9112 6.1: a coding under chunked that we would not undo is not implemented,
        // whether it comes in the same field or in an earlier one, with parameters or not.
        BadInput{"te_gzip_then_chunked",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n", 501, false},
        BadInput{"te_gzip_field_then_chunked_field",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501, false},
        BadInput{"te_coding_with_parameter",
                 "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x-pack ; level=1 ,Chunked\r\n\r\n"
                 "0\r\n\r\n", 501, false},
        BadInput{"te_and_length",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc",
                 400, false},
        // RFC 9112 3.2: exactly one valid Host in HTTP/1.1.
        BadInput{"no_host", "GET / HTTP/1.1\r\n\r\n", 400, false},
        BadInput{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
        BadInput{"bad_host", "GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400, false},
        BadInput{"two_hosts_http10", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
        BadInput{"length_and_chunked",
                 "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false},
        BadInput{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(H1Session, ApplicationExceptionsBecome500) {
    app.answer = [](const Request& r) -> Dispatch {
        if (r.target() == "/throw") throw std::runtime_error("boom");
        // An int is not a std::exception, so a handler that catches only those would let it escape
        // from the session.
        if (r.target() == "/throw-int") throw 42;
        Dispatch d;
        if (r.target() == "/blocking-throw")
            d.answer = Answer::blocking([](const Request&) -> Response { throw 7; });
        else
            d.answer = Response(204);
        return d;
    };
    // Each failure costs only its request: the connection goes on to the next one.
    std::string out = exchange(
        "GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /throw-int HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /blocking-throw HTTP/1.1\r\nHost: h\r\n\r\nGET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    // One each for "/throw", "/throw-int" and "/blocking-throw". The last throws inside the
    // blocking function, after dispatch() has returned normally, and must end in the same answer.
    EXPECT_EQ(count(out, "HTTP/1.1 500 Internal Server Error\r\n"), 3);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 204 No Content\r\n"));
}

class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // mkstemp() writes the name it chose over the X characters, so this must be an array that
        // can be changed, and path_ is set only after the call.
        char name[] = "/tmp/h1_session_test_XXXXXX";
        int fd = ::mkstemp(name);
        path_ = name;
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_F(H1Session, FileBodyRangeIsStreamed) {
    std::string content;
    // Multiplying by 7 alone would repeat every 26 bytes; i / 251 shifts the letters by one after
    // each 251 bytes. Byte 251 is therefore 'q' and not 'p', and a piece sent from a slightly
    // wrong place does not match.
    for (int i = 0; i < 200000; ++i) content += char('a' + (i * 7 + i / 251) % 26);
    TempFile file(content);
    // The range runs from 1000 to 151000 in a file of 200000 bytes, so starting at the front or
    // reading on to the end of the file would both show.
    constexpr std::uint64_t kOffset = 1000, kLength = 150000;  // more than one read of the file
    app.answer = [&](const Request&) {
        Dispatch d;
        d.answer = Response(206);
        // The descriptor passes to the response through UniqueFd, so the test does not close it.
        d.answer->response().set_file(FileBody{UniqueFd(::open(file.path().c_str(), O_RDONLY)), kOffset, kLength});
        return d;
    };
    std::string out = exchange("GET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(out, HasSubstr("Content-Length: 150000\r\n"));
    auto body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // The 4 skips the blank line after the head, and npos takes in the rest of the output, so
    // bytes sent after the range fail as well. Compared inside EXPECT_TRUE, a failure does not
    // print 150000 characters.
    EXPECT_TRUE(out.compare(body_at + 4, std::string::npos, content, kOffset, kLength) == 0);
}

// Fields every answer carries follow the answer's own, on the application's answers and the
// session's own refusals alike, once each: an answer's own field of such a name gives way.
TEST(H1AnswerFields, EveryAnswerCarriesThemOnce) {
    FakeApp app;
    app.answer = [](const Request& r) {
        Dispatch d;
        Response response = Response::with_body(200, "text/plain", "x");
        // Written in lower case, so that the name has to be matched without regard to case for the
        // DENY of the worker's fields to win.
        if (r.target() == "/own") response.headers().add("x-frame-options", "SAMEORIGIN");
        d.answer = std::move(response);
        return d;
    };
    BlockingPool blocking;
    // Built here because the fixture's worker is given no such fields.
    Worker worker{[&app] { return std::make_unique<Forward>(app); }, blocking, Limits{},
                  std::make_shared<const AnswerFields>(std::vector<Field>{
                      {"X-Frame-Options", "DENY"}, {"Referrer-Policy", "same-origin"}})};
    beast::test::stream server{worker.io()};
    beast::test::stream client{worker.io()};
    server.connect(client);
    log::init("off", "never");
    server.append("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /own HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /b HTTP/1.1\r\n\r\n");  // no Host: refused by the session
    server.close_remote();
    start_h1_session_on(worker, std::move(server), "192.0.2.7");
    worker.io().run();
    const std::string out = client.str();
    EXPECT_EQ(count(out, "HTTP/1.1 "), 3) << out;
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(count(out, "X-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"), 3) << out;
    EXPECT_EQ(count(out, "-Options"), 3) << out;
    // Fixes the order in the head: the answer's own fields, then the ones common to all answers,
    // then the length and date that the session adds.
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                               "X-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"
                               "Content-Length: 1\r\nDate: "));
}

TEST(H1AnswerFields, OnlyFieldsFitForAHeaderBlockAreTaken) {
    // The first six rows are malformed, by name or by value. The last three are well formed but
    // name fields that the session writes itself, and would then stand in the head twice; "date"
    // shows that case makes no difference.
    for (const Field& unfit : std::vector<Field>{{"", "x"},
                                                 {"Two Words", "x"},
                                                 {"X-Colon:", "x"},
                                                 {"X-Split", "a\r\nSet-Cookie: x=1"},
                                                 {"X-Nul", std::string("a\0b", 3)},
                                                 {"X-Padded", " x"},
                                                 {"Content-Length", "1"},
                                                 {"date", "today"},
                                                 {"Connection", "close"}}) {
        EXPECT_THROW(AnswerFields({unfit}), std::invalid_argument) << unfit.first;
    }
    AnswerFields fine({{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Empty", ""}});
    // The lines come ready to be copied into a head, in the order given. An empty value is allowed
    // and keeps the space after its colon.
    EXPECT_EQ(fine.h1_lines(), "Content-Security-Policy: frame-ancestors 'none'\r\nX-Empty: \r\n");
    EXPECT_TRUE(fine.covers("content-security-policy"));
    // Names are compared whole: one that merely begins with a covered name is not covered.
    EXPECT_FALSE(fine.covers("Content-Security-Policy-Report-Only"));
}

TEST_F(H1Session, EveryAnsweredRequestIsLoggedOnce) {
    app.answer = [](const Request& r) {
        Dispatch d;
        d.answer = r.target() == "/missing" ? Response(404)
                                              : Response::with_body(200, "text/plain", "12345");
        return d;
    };
    // Has to start before exchange(), since the log lines are written to stderr while the requests
    // run.
    testing::internal::CaptureStderr();
    exchange("GET /a HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\n\r\n"
             "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /missing HTTP/1.1\r\nHost: h\r\nReferer: /r\r\n\r\n"
             "GET / HTTP/1.1\r\nBad\r\n\r\n");
    std::string log = testing::internal::GetCapturedStderr();
    // One line per request, and the fourth counts too, although the session refused it before the
    // application saw it.
    EXPECT_EQ(count(log, "\n"), 4) << log;
    EXPECT_THAT(log, HasSubstr("] 192.0.2.7 \"GET /a HTTP/1.1\" 200 5 \"-\" \"t/1\" "));
    // The size logged is that of the body sent: 0 for HEAD, though the same answer to a GET has 5
    // bytes. A missing Referer or User-Agent is logged as "-".
    EXPECT_THAT(log, HasSubstr("] 192.0.2.7 \"HEAD /a HTTP/1.1\" 200 0 \"-\" \"-\" "));
    EXPECT_THAT(log, HasSubstr("] 192.0.2.7 \"GET /missing HTTP/1.1\" 404 0 \"/r\" \"-\" "));
    EXPECT_THAT(log, HasSubstr("\" 400 0 "));
}

TEST_F(H1Session, PeerLeavingMidBodyEndsTheRequestSilently) {
    expect_body(1000);
    testing::internal::CaptureStderr();
    // Nine of the 100 declared bytes arrive before the stream ends. Nobody is left to answer, so
    // nothing is written and no line is logged.
    std::string out = exchange("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly part");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(log, "");
    EXPECT_FALSE(body.ended);
}

TEST_F(H1Session, GracefulStopClosesIdleAndFinishesRunningRequests) {
    using Session = h1::Session<beast::test::stream>;
    expect_body(1000);
    beast::test::stream idle_server{worker.io()}, idle_client{worker.io()};
    idle_server.connect(idle_client);
    // Made directly and not through start_h1_session_on(), because the test needs a handle on
    // which to call stop_gracefully().
    auto idle = std::make_shared<Session>(worker, std::move(idle_server), "192.0.2.8");
    idle->start();
    server.append("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na");
    auto busy = std::make_shared<Session>(worker, std::move(server), "192.0.2.7");
    busy->start();
    // Lets the idle session begin to wait for a request and the busy one take in its head and the
    // first body byte, so the stop finds them in these two states.
    worker.io().poll();

    idle->stop_gracefully();
    busy->stop_gracefully();
    // Drops the test's own references, so that from here on a session must be kept alive by its
    // own pending work.
    idle.reset();
    busy.reset();
    char byte;
    boost::system::error_code idle_end;
    idle_client.async_read_some(boost::asio::buffer(&byte, 1),
                                [&](boost::system::error_code ec, std::size_t) { idle_end = ec; });
    worker.io().poll();
    // The end of the stream at the client shows that the idle session has closed its side without
    // being sent anything.
    EXPECT_EQ(idle_end, boost::asio::error::eof);
    // The busy session is still waiting for two of its three body bytes, so the stop has neither
    // answered nor refused its request.
    EXPECT_EQ(client.str(), "");

    boost::asio::write(client, boost::asio::buffer(std::string_view("bc")));
    // The client never closes here, so run() can return only because the session ends the
    // connection itself once it has answered.
    worker.io().run();
    EXPECT_TRUE(body.ended);
    EXPECT_THAT(client.str(), HasSubstr("got 3"));
    EXPECT_THAT(client.str(), HasSubstr("Connection: close\r\n"));
}

}  // namespace
}  // namespace webserver::http::detail
