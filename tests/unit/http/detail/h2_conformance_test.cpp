// Frames a peer may not send, also on a stream whose answer is already known: each is a
// stream or connection error of the kind RFC 9113 names, never silently ignored.
#include "raw_peer.hpp"

#include "http/log.hpp"

#include <filesystem>

namespace webserver::http::detail {
namespace {

using namespace testing_peer;

constexpr std::uint32_t kProtocolError = 1, kFlowControlError = 3, kStreamClosed = 5;

std::string u32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// GET / is answered from its head alone; without END_STREAM its stream stays open.
std::string open_get() { return frame(kHeaders, kEndHeaders, 1, request_block(false, "/")); }

struct Case {
    const char* name;
    std::string frames;          // after the preface
    std::string after_answer;    // sent once stream 1 has been answered in full
    std::uint32_t code;
    bool connection;             // GOAWAY required; otherwise a reset of stream 1 also does
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class H2Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(H2Conformance, BadFrameIsAnError) {
    const Case& c = GetParam();
    log::init("off", "never");
    Server server(Protocol::H2, Limits{});
    Client client(server.port());
    client.send(preface() + c.frames);
    std::string got;
    if (!c.after_answer.empty()) {
        ASSERT_TRUE(client.read_until(got, [](const std::string& b) {
            for (const auto& f : frames(b))
                if (f.stream == 1 && (f.flags & kEndStream)) return true;
            return false;
        }));
        client.send(c.after_answer);
    }
    auto error_seen = [&](const std::string& b) {
        for (const auto& f : frames(b))
            if (f.type == kGoaway || (!c.connection && f.type == kRstStream && f.stream == 1))
                return true;
        return false;
    };
    ASSERT_TRUE(client.read_until(got, error_seen)) << "no error for " << c.name;
    for (const auto& f : frames(got)) {
        if (f.type == kGoaway) {
            EXPECT_EQ(f.error_code(), c.code);
            return;
        }
        if (!c.connection && f.type == kRstStream && f.stream == 1) {
            EXPECT_EQ(f.error_code(), c.code);
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, H2Conformance,
    ::testing::Values(
        Case{"pad_length_beyond_payload",
             open_get() + frame(kData, kPadded | kEndStream, 1, std::string("\x06", 1) + "abc"), "",
             kProtocolError, true},
        Case{"second_headers_without_end_stream",
             open_get() + frame(kHeaders, kEndHeaders, 1, literal("x-trailer", "1")), "",
             kProtocolError, false},
        Case{"pseudo_header_in_trailers",
             open_get() + frame(kHeaders, kEndHeaders | kEndStream, 1, std::string("\x82", 1)), "",
             kProtocolError, false},
        Case{"content_length_not_the_body",
             frame(kHeaders, kEndHeaders, 1, request_block(true, "/upload") + literal("content-length", "10")) +
                 frame(kData, kEndStream, 1, "abc"),
             "", kProtocolError, false},
        Case{"window_update_of_zero",
             open_get() + frame(kWindowUpdate, 0, 1, u32(0)), "", kProtocolError, false},
        Case{"stream_window_overflow",
             open_get() + frame(kWindowUpdate, 0, 1, u32(0x7fffffff)) +
                 frame(kWindowUpdate, 0, 1, u32(0x7fffffff)),
             "", kFlowControlError, false},
        Case{"priority_on_stream_zero", frame(kPriority, 0, 0, u32(1) + "\x10"), "", kProtocolError, true},
        Case{"priority_on_itself", frame(kPriority, 0, 1, u32(1) + "\x10"), "", kProtocolError, false},
        Case{"stream_identifier_below_an_earlier_one",
             frame(kHeaders, kEndHeaders | kEndStream, 5, request_block(false, "/")) +
                 frame(kHeaders, kEndHeaders | kEndStream, 3, request_block(false, "/")),
             "", kProtocolError, true},
        Case{"data_after_the_stream_closed",
             frame(kHeaders, kEndHeaders | kEndStream, 1, request_block(false, "/")),
             frame(kData, kEndStream, 1, "late"), kStreamClosed, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A peer that keeps its window shut holds answers back, never the server's descriptors: each
// answer's file is opened when its bytes are about to be sent.
TEST(H2Files, AnswersWaitingForTheWindowHoldNoFile) {
    log::init("off", "never");
    Server server(Protocol::H2, Limits{});
    Client client(server.port());
    constexpr int kStreams = 50;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                      frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
    for (int i = 0; i < kStreams; ++i)
        out += frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * i, request_block(false, "/file"));
    const std::size_t before = open_descriptors();
    client.send(out);
    std::string got;
    ASSERT_TRUE(client.read_until(got, [](const std::string& b) {
        int heads = 0;
        for (const auto& f : frames(b)) heads += f.type == kHeaders;
        return heads == kStreams;
    }));
    EXPECT_LT(open_descriptors(), before + 10);  // the connection's own, not one per answer

    // Opening stream 1's window lets its bytes go, read from the file opened again.
    client.send(frame(kWindowUpdate, 0, 1, u32(1000)));
    ASSERT_TRUE(client.read_until(got, [](const std::string& b) { return has(frames(b), kData, 1); }));
}

}  // namespace
}  // namespace webserver::http::detail
