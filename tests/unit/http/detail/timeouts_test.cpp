// Every time-out of both protocols with millisecond limits, over real loopback connections: a
// worker runs on its own thread and the test is a raw client.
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
};

struct Row {
    const char* name;
    Protocol protocol;
    const char* phase;
    std::string send;  // what the client sends first
    Outcome expected;
    // Then sent one piece at a time, kLimit / 2 apart, which keeps every stall timer from
    // firing; empty: the client goes quiet.
    std::vector<std::string> trickle = {};
    std::uint32_t stream = 1;  // the stream a StreamReset must hit
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TimeOuts : public testing::TestWithParam<Row> {};

TEST_P(TimeOuts, EachPhaseEndsAsItShould) {
    const Row& row = GetParam();
    log::init("off", "never");
    Limits limits;
    limits.head = limits.keep_alive = limits.body_stall = limits.handshake = kLimit;
    limits.form_time = limits.body_grace = 3 * kLimit;
    limits.min_body_rate = 1000;
    Server server(row.protocol, limits);
    Client client(server.port());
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
            Outcome::StreamReset, {}, 3},
        // Bytes that trickle in restart the stall timer; the whole body's deadline still ends it.
        Row{"h1_trickled_form", Protocol::H1, "whole body",
            "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
            Outcome::ClosedWithoutAnswer, {"x"}},
        Row{"h1_trickled_upload", Protocol::H1, "body rate",
            "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
            Outcome::ClosedWithoutAnswer, {"x"}},
        Row{"h2_trickled_upload", Protocol::H2, "body rate",
            preface() + frame(kHeaders, kEndHeaders, 1, request_block(true, "/upload")),
            Outcome::StreamReset, {frame(kData, 0, 1, "x")}},
        // The peer's window stays shut: the answer's stream is reset while pings keep the
        // connection alive.
        Row{"h2_answer_not_taken", Protocol::H2, "sending",
            "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) +
                frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(false, "/")),
            Outcome::StreamReset, {frame(6, 0, 0, std::string(8, 'p'))}},
        Row{"h2_blocking_work", Protocol::H2, "waiting for work", h2_get("/blocking"),
            Outcome::AnsweredAfterWait}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webserver::http::detail
