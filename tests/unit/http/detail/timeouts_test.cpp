// Every time-out of both protocols with millisecond limits, over real loopback connections: a
// worker runs on its own thread and the test is a raw client. Each row also says how many
// access-log lines the connection leaves: one for every answer that began, cut off or not.
#include "raw_peer.hpp"

#include "http/log.hpp"

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;
using namespace testing_peer;

constexpr auto kLimit = 100ms;

// ---- the table ----

enum class Outcome {
    ClosedWithoutAnswer,  // the connection ends and nothing was answered
    AnsweredThenClosed,   // one answer, then the idle connection ends
    GoawayThenClosed,     // HTTP/2: GOAWAY, then the connection ends
    StreamReset,          // HTTP/2: the stream is reset, the connection stays
    AnsweredAfterWait,    // blocking work outlasting every limit is still answered
    AnswerCutOff,         // HTTP/1: the peer takes none of a large answer; the connection ends
};

struct Row {
    const char* name;
    Protocol protocol;
    const char* phase;
    std::string send;  // what the client sends first
    Outcome expected;
    int logged;  // access-log lines, all of them status 200
    // Then sent one piece at a time, kLimit / 2 apart, which keeps every stall timer from
    // firing; empty: the client goes quiet.
    std::vector<std::string> trickle = {};
    std::uint32_t stream = 1;  // the stream a StreamReset must hit
    int receive_buffer = 0;    // the client's, when a small one must hold the answer back
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TimeOuts : public testing::TestWithParam<Row> {};

void run(const Row& row) {
    Limits limits;
    limits.head = limits.keep_alive = limits.body_stall = limits.handshake = kLimit;
    limits.form_time = limits.body_grace = 3 * kLimit;
    limits.min_body_rate = 1000;
    Server server(row.protocol, limits);
    Client client(server.port(), row.receive_buffer);
    if (!row.send.empty()) client.send(row.send);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (std::size_t i = 0; !stop && !row.trickle.empty(); i = (i + 1) % row.trickle.size()) {
            std::this_thread::sleep_for(kLimit / 2);
            if (!stop) client.send_quietly(row.trickle[i]);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() { stop = true; t.join(); }
    } join{stop, trickler};
    std::string got;
    switch (row.expected) {
    case Outcome::ClosedWithoutAnswer:
        ASSERT_TRUE(client.read_to_end(got));
        if (row.protocol == Protocol::H1) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_FALSE(has(frames(got), kHeaders, 1));
        }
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
        ASSERT_TRUE(client.read_until(got, [&](const std::string& b) { return has(frames(b), kRstStream, row.stream); }));
        if (row.stream == 3) {
            EXPECT_FALSE(has(frames(got), kHeaders, 3));
        }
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
    case Outcome::AnswerCutOff:
        // Nothing is read while the answer's stall limit passes several times.
        std::this_thread::sleep_for(4 * kLimit);
        ASSERT_TRUE(client.read_to_end(got));
        EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u);
        EXPECT_LT(got.size(), std::size_t(32 << 20));
        break;
    }
}

int count(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_P(TimeOuts, EachPhaseEndsAsItShould) {
    const Row& row = GetParam();
    // The access log alone, so that its lines can be counted once the worker has ended.
    log::init("off,webserver_zq417::access=info", "never");
    testing::internal::CaptureStderr();
    run(row);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "webserver_zq417::access]"), row.logged) << log;
    EXPECT_EQ(count(log, "\" 200 "), row.logged) << log;
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, TimeOuts,
    testing::Values(
        Row{"h1_first_request", Protocol::H1, "head", "", Outcome::ClosedWithoutAnswer, 0},
        Row{"h1_head", Protocol::H1, "head", "GET / HTTP/1.1\r\nHost: a\r\n", Outcome::ClosedWithoutAnswer, 0},
        Row{"h1_keep_alive", Protocol::H1, "keep-alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
            Outcome::AnsweredThenClosed, 1},
        Row{"h1_body_stall", Protocol::H1, "body",
            "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789",
            Outcome::ClosedWithoutAnswer, 0},
        Row{"h1_blocking_work", Protocol::H1, "waiting for work",
            "GET /blocking HTTP/1.1\r\nHost: a\r\n\r\n", Outcome::AnsweredAfterWait, 1},
        Row{"h2_idle", Protocol::H2, "keep-alive", preface(), Outcome::GoawayThenClosed, 0},
        Row{"h2_head", Protocol::H2, "head",
            preface() + frame(kHeaders, kEndStream, 1, request_block(false, "/")),
            Outcome::ClosedWithoutAnswer, 0},
        // Its only stream stalled: the quiet connection ends with it.
        Row{"h2_body_stall", Protocol::H2, "body",
            preface() + frame(kHeaders, kEndHeaders, 1, request_block(true, "/upload")) +
                frame(kData, 0, 1, "0123456789"),
            Outcome::ClosedWithoutAnswer, 0},
        // Another stream keeps the connection busy: only the stalled one is reset.
        Row{"h2_body_stall_beside_work", Protocol::H2, "body",
            h2_get("/blocking") +
                frame(kHeaders, kEndHeaders, 3, request_block(true, "/upload")) +
                frame(kData, 0, 3, "0123456789"),
            Outcome::StreamReset, 1, {}, 3},
        // Bytes that trickle in restart the stall timer; the whole body's deadline still ends it.
        Row{"h1_trickled_form", Protocol::H1, "whole body",
            "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
            Outcome::ClosedWithoutAnswer, 0, {"x"}},
        Row{"h1_trickled_upload", Protocol::H1, "body rate",
            "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
            Outcome::ClosedWithoutAnswer, 0, {"x"}},
        Row{"h2_trickled_upload", Protocol::H2, "body rate",
            preface() + frame(kHeaders, kEndHeaders, 1, request_block(true, "/upload")),
            Outcome::StreamReset, 0, {frame(kData, 0, 1, "x")}},
        // The peer's window stays shut: the answer's stream is reset while pings keep the
        // connection alive.
        Row{"h2_answer_not_taken", Protocol::H2, "sending",
            "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
                frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(false, "/")),
            Outcome::StreamReset, 1, {frame(6, 0, 0, std::string(8, 'p'))}},
        Row{"h2_blocking_work", Protocol::H2, "waiting for work", h2_get("/blocking"),
            Outcome::AnsweredAfterWait, 1},
        // The client reads nothing of a large answer: its connection ends at the stall limit,
        // and the answer is logged once, as HTTP/2 logs the stream it resets for the same.
        Row{"h1_answer_not_taken", Protocol::H1, "sending", "GET /huge HTTP/1.1\r\nHost: a\r\n\r\n",
            Outcome::AnswerCutOff, 1, {}, 1, 4096}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webserver::http::detail
