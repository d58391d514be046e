/*
 * Feeds bytes to Stream and compares the events it sends to its Sink. Transcript turns each event
 * into a short string, so a whole run can be compared as a list, and it fails the test if anything
 * arrives after the end or an error. The framing cases run both in one chunk and byte by byte,
 * since chunking may change how data is divided but nothing else. The remaining tests cover error
 * messages, limits, and when data is released or held back.
 */
#include "multipart/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webserver::multipart {
namespace {

const std::string kType = "multipart/form-data; boundary=B0undary";
// Ends right after "name=" so that each case can choose its own quoting.
const std::string kCd = "Content-Disposition: form-data; name=";

// Writes the events as one line each: "<name|filename|type", "=data", ">", "end", "!error".
class Transcript final : public Sink {
public:
    std::vector<std::string> events;
    // Set by on_end and on_error alike: either one has to be the last event.
    bool closed = false;

    void on_part_begin(const PartHead& p) override {
        add("<" + p.name + "|" + p.filename.value_or("-") + "|" + p.content_type);
    }
    void on_part_data(std::string_view d) override {
        // The stream must not report an empty piece; a part without data goes straight from its
        // begin to its end.
        EXPECT_FALSE(d.empty());
        add(std::string("=").append(d));
    }
    void on_part_end() override { add(">"); }
    void on_end() override {
        add("end");
        closed = true;
    }
    void on_error(StreamError e) override {
        add(std::string("!").append(e.message));
        closed = true;
    }

private:
    // Every event passes through here, so the check for late events covers them all. on_end and
    // on_error set closed only after calling it, or they would trip over themselves.
    void add(std::string e) {
        EXPECT_FALSE(closed) << "event after the end: " << e;
        events.push_back(std::move(e));
    }
};

// finish is called even if feeding already ended in an error, so a second report from it would
// show up in Transcript.
std::vector<std::string> run(const std::vector<std::string>& chunks,
                             std::optional<std::string_view> type = kType) {
    Transcript t;
    Stream s(type, t);
    for (const auto& c : chunks) s.feed(c);
    s.finish();
    return t.events;
}

using Events = std::vector<std::string>;

struct FramingCase {
    const char* what;
    std::string body;
    Events expected;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, OneChunk) { EXPECT_EQ(run({GetParam().body}), GetParam().expected); }

// The same events, whatever the chunking: data pieces joined per part.
TEST_P(Framing, ByteAtATime) {
    std::vector<std::string> bytes;
    // Makes a one-character string for each byte, so every token of the body is split at every
    // point.
    for (char c : GetParam().body) bytes.emplace_back(1, c);
    Events joined;
    for (auto& e : run(bytes)) {
        // Only neighbouring data events are merged. Data of different parts stays separate because
        // the end of one part and the head of the next lie between them.
        if (e[0] == '=' && !joined.empty() && joined.back()[0] == '=') joined.back() += e.substr(1);
        else joined.push_back(e);
    }
    EXPECT_EQ(joined, GetParam().expected);
}

// A delimiter inside a part needs its own CRLF in front. In the near-delimiters case the first
// "--B0undary" directly follows the head's blank line, whose CRLF is already used up, so it is
// data, and "--B0undar" lacks the last letter. In quoted values a backslash stays unless it
// precedes a quote, so the path in the quoting case keeps its backslashes. Unquoted values lose
// the trailing space but keep the inner one.
INSTANTIATE_TEST_SUITE_P(
    Stream, Framing,
    ::testing::Values(
        FramingCase{"two parts",
                    "--B0undary\r\n" + kCd + "\"a\"\r\n\r\nx\r\n--B0undary\r\n" + kCd +
                        "\"b\"; filename=\"f.bin\"\r\nContent-Type: image/png\r\n\r\n\x01\x02\r\n"
                        "--B0undary--\r\n",
                    {"<a|-|", "=x", ">", "<b|f.bin|image/png", "=\x01\x02", ">", "end"}},
        FramingCase{"preamble, padding and epilogue are ignored",
                    "ignore me\r\n--B0undary \t\r\n" + kCd + "a\r\n\r\nx\r\n--B0undary--  junk\r\n--B0undary\r\n",
                    {"<a|-|", "=x", ">", "end"}},
        FramingCase{"no parts", "--B0undary--", {"end"}},
        FramingCase{"empty data", "--B0undary\r\n" + kCd + "a\r\n\r\n\r\n--B0undary--", {"<a|-|", ">", "end"}},
        FramingCase{"near-delimiters are data",
                    "--B0undary\r\n" + kCd + "a\r\n\r\n--B0undary\r\n-\r\n--B0und\r\r\n--B0undar\r\n--B0undary--",
                    {"<a|-|", "=--B0undary\r\n-\r\n--B0und\r\r\n--B0undar", ">", "end"}},
        FramingCase{"header names and disposition type in any case",
                    "--B0undary\r\ncontent-DISPOSITION: Form-Data; NAME=\"Na me\"\r\ncontent-type: "
                    "text/plain\r\nX-Other: 1\r\n\r\nv\r\n--B0undary--",
                    {"<Na me|-|text/plain", "=v", ">", "end"}},
        FramingCase{"quoting as browsers write it",
                    "--B0undary\r\n" + kCd + "\"a;b\"; filename=\"C:\\dir\\x \\\"q\\\".txt\"\r\n\r\n\r\n--B0undary--",
                    {"<a;b|C:\\dir\\x \"q\".txt|", ">", "end"}},
        FramingCase{"unquoted values and UTF-8 file names",
                    "--B0undary\r\n" + kCd + "file; filename=J\xC3\xB6rg pkg.deb \r\n\r\n\r\n--B0undary--",
                    {"<file|J\xC3\xB6rg pkg.deb|", ">", "end"}},
        FramingCase{"empty file name is kept as empty",
                    "--B0undary\r\n" + kCd + "\"file\"; filename=\"\"\r\n\r\n\r\n--B0undary--",
                    {"<file||", ">", "end"}}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "two parts"
        // becomes "two_parts". Descriptions must stay distinct after this replacement.
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// A content_type of nullopt stands for a missing header; message is given without the "!" that
// Transcript puts in front.
struct ErrorCase {
    std::optional<std::string> content_type;
    std::string body;
    std::string message;
};

TEST(StreamErrors, EndTheStreamWithTheirMessage) {
    const std::string part = "--B0undary\r\n" + kCd + "a\r\n\r\n";
    // What follows the boundary decides the kind of error. A single "-" at the end of input could
    // still become "--", so the body is incomplete; "-x" cannot, so the delimiter is malformed.
    // Folded header lines and bare line feeds are refused as malformed headers. The size limit
    // also covers padding after a delimiter: one space more than kMaxHeaderBytes is too many, even
    // though no header has begun.
    const ErrorCase cases[] = {
        {std::nullopt, "--B0undary--", "No Content-Type header found"},
        {"multipart/form-data; boundary=\"B0undary", "", "Can not parse Content-Type header"},
        {"multipart/form-data; boundary=B0und\xC3\xA4ry", "", "Can not parse Content-Type header"},
        {"form-data; boundary=B0undary", "", "Can not parse Content-Type header"},
        {"multipart/form-data boundary=B0undary", "", "Can not parse Content-Type header"},
        {"multipart/form-data", "--B0undary--", "Multipart boundary is not found"},
        {"multipart/form-data; charset=utf-8", "", "Multipart boundary is not found"},
        {"multipart/form-data; boundary=\"\"", "", "Multipart boundary is not found"},
        {"multipart/form-data; boundary=" + std::string(71, 'x'), "", "Multipart boundary is not found"},
        {kType, "--B0undary\r\nContent-Type: text/plain\r\n\r\nx\r\n--B0undary--", "No Content-Disposition `form-data` header"},
        {kType, "--B0undary\r\nContent-Disposition: attachment; name=a\r\n\r\n", "No Content-Disposition `form-data` header"},
        {kType, "--B0undary\r\nContent-Disposition: form-data; filename=a\r\n\r\n", "No Content-Disposition `form-data` header"},
        {kType, "--B0undary\r\nContent-Disposition: form-data; name=\"a\r\n\r\n", "No Content-Disposition `form-data` header"},
        {kType, "--B0undary\r\n" + kCd + "a\r\nContent-Type: Multipart/Mixed; boundary=x\r\n\r\n", "Nested multipart is not supported"},
        {kType, "", "Multipart stream is incomplete"},
        {kType, "no delimiter at all", "Multipart stream is incomplete"},
        {kType, part, "Multipart stream is incomplete"},
        {kType, part + "half of the dat", "Multipart stream is incomplete"},
        {kType, part + "x\r\n--B0undary", "Multipart stream is incomplete"},
        {kType, part + "x\r\n--B0undary-", "Multipart stream is incomplete"},
        {kType, "--B0undary\r\n" + kCd + "a", "Multipart stream is incomplete"},
        {kType, part + "x\r\n--B0undaryX\r\n", "Malformed multipart delimiter"},
        {kType, part + "x\r\n--B0undary-x", "Malformed multipart delimiter"},
        {kType, part + "x\r\n--B0undary \rx", "Malformed multipart delimiter"},
        {kType, "--B0undary\r\nno colon\r\n\r\n", "Malformed part header"},
        {kType, "--B0undary\r\n: empty name\r\n\r\n", "Malformed part header"},
        {kType, "--B0undary\r\n" + kCd + "a\n\r\n", "Malformed part header"},
        {kType, "--B0undary\r\n" + kCd + "a\r\n folded\r\n\r\n", "Malformed part header"},
        {kType, "--B0undary\r\nX: " + std::string(Stream::kMaxHeaderBytes, 'y') + "\r\n\r\n", "Part header is too large"},
        {kType, "--B0undary" + std::string(Stream::kMaxHeaderBytes + 1, ' ') + "\r\n", "Part header is too large"},
    };
    for (const auto& c : cases) {
        const Events events = run({c.body}, c.content_type);
        ASSERT_FALSE(events.empty());
        // Just the last event is compared, because a body may deliver a part's head and data
        // before its fault is reached.
        EXPECT_EQ(events.back(), "!" + c.message) << c.body;
    }
}

TEST(StreamErrors, ContentTypeFaultIsTheFirstEvent) {
    Transcript t;
    Stream s(std::nullopt, t);
    // The constructor reports nothing, even though the missing header is already known; the error
    // comes with the first feed. Later calls to feed and finish must add no second event.
    EXPECT_TRUE(t.events.empty());
    s.feed("--B0undary--");
    s.feed("more");
    s.finish();
    EXPECT_EQ(t.events, Events{"!No Content-Type header found"});
}

TEST(StreamErrors, PartCountIsBounded) {
    std::string body;
    // Each round adds a complete part with empty data: its last CRLF belongs to the delimiter that
    // comes next.
    for (std::size_t i = 0; i < Stream::kMaxParts; ++i) body += "--B0undary\r\n" + kCd + "a\r\n\r\n\r\n";
    // Exactly kMaxParts parts are accepted; one more is refused.
    EXPECT_EQ(run({body + "--B0undary--"}).back(), "end");
    EXPECT_EQ(run({body + "--B0undary\r\n" + kCd + "a\r\n\r\n\r\n--B0undary--"}).back(), "!Too many parts");
}

TEST(StreamChunks, DataIsDeliveredAsItArrivesAndOnlyADelimiterPrefixIsHeld) {
    Transcript t;
    Stream s(kType, t);
    s.feed("--B0undary\r\n" + kCd + "a\r\n\r\nhello");
    EXPECT_EQ(t.events, (Events{"<a|-|", "=hello"}));
    // " world" can be released at once, but "\r\n--B0und" may be the start of a delimiter and has
    // to wait.
    s.feed(" world\r\n--B0und");
    EXPECT_EQ(t.events.back(), "= world");
    s.feed("ar");  // still undecided
    EXPECT_EQ(t.events.size(), 3u);
    s.feed("X");  // decided: the held bytes were data
    // Two events are added: the held "\r\n--B0undar", now known to be data, and then the "X" that
    // settled it.
    EXPECT_EQ(t.events.size(), 5u);
    // This CR is held in turn, and the next chunk completes the delimiter, so neither byte of the
    // CRLF turns up as data.
    s.feed("\r");
    s.feed("\n--B0undary--");
    s.finish();
    EXPECT_EQ(t.events, (Events{"<a|-|", "=hello", "= world", "=\r\n--B0undar", "=X", ">", "end"}));
}

TEST(StreamChunks, DelimiterSplitAcrossChunksAtEveryPosition) {
    // The second part's data is a single CR directly before the delimiter's CRLF. The first CR
    // looks like the start of a delimiter; when the next byte breaks the match, the search must
    // start again at that second CR or the delimiter would be missed.
    const std::string body = "--B0undary\r\n" + kCd + "a\r\n\r\nvalue\r\n--B0undary\r\n" + kCd +
                             "b\r\n\r\n\r\r\n--B0undary--";
    const Events expected{"<a|-|", "=value", ">", "<b|-|", "=\r", ">", "end"};
    for (std::size_t i = 0; i <= body.size(); ++i) {
        // The second cut starts at the first, which makes the middle chunk empty, and then moves
        // on in steps of 7, while the first cut visits every position.
        for (std::size_t j = i; j <= body.size(); j += 7) {
            Events got;
            for (auto& e : run({body.substr(0, i), body.substr(i, j - i), body.substr(j)})) {
                if (e[0] == '=' && !got.empty() && got.back()[0] == '=') got.back() += e.substr(1);
                else got.push_back(e);
            }
            ASSERT_EQ(got, expected) << "cut at " << i << " and " << j;
        }
    }
}

}  // namespace
}  // namespace webserver::multipart
