/*
 * Drives form_route the way a server would: a request selects a body reader, chunks are fed to it,
 * and the end of the body yields the response. The serve helper runs that sequence and counts
 * handler calls, so a test can tell an answer made by the handler from one made by the route
 * itself. Further tests look at the body limit chosen per record type and at how Content-Length is
 * parsed.
 */
#include "multipart/form.hpp"

#include <gtest/gtest.h>

#include "form_body.hpp"

namespace webserver::multipart {
namespace {

using testing::form_body;

// A nullopt argument leaves its header out altogether, which differs from a header with an empty
// value.
http::Request post(std::optional<std::string> content_type, std::optional<std::string> length = {}) {
    http::Headers h;
    if (content_type) h.add("Content-Type", *content_type);
    if (length) h.add("Content-Length", *length);
    return http::Request("POST", "/config/vlan_post", http::Version::Http11, std::move(h), "127.0.0.1");
}

// The count separates a handler that ran from an error answered before it, even if both produced a
// response.
struct Answer {
    http::Response response;
    int handler_calls = 0;
};

// Runs a form route over a body given in chunks.
template <class Record>
Answer serve(const http::Request& request, const std::vector<std::string>& chunks,
             std::function<void(const Record&)> inspect = {}) {
    // The handler below captures this object by reference, so it has to exist before the route and
    // outlive the reader.
    Answer a;
    http::BodyHandler route = form_route<Record>([&](const http::Request& req, Record record) {
        ++a.handler_calls;
        EXPECT_EQ(req.target(), "/config/vlan_post");
        if (inspect) inspect(record);
        return http::Response::with_body(200, "text/html", "done");
    });
    // The reader is taken out of the temporary that route(request) returns and then driven by
    // hand: on_data for each chunk, then on_end once.
    std::unique_ptr<http::BodyReader> reader = route(request).body;
    for (const auto& c : chunks) reader->on_data(c);
    a.response = http::resolve(reader->on_end(request), request);
    return a;
}

TEST(FormRoute, LimitsPerRecord) {
    // The handlers are empty because just the limit is read here; no body is fed, so none is
    // called.
    const auto request = post(testing::kContentType);
    EXPECT_EQ(form_route<MultipartRequestVLAN>({})(request).body->limit(), 64u * 1024);
    EXPECT_EQ(form_route<MultipartRequestLogin>({})(request).body->limit(), 64u * 1024);
    EXPECT_EQ(form_route<MultipartRequestWithFile>({})(request).body->limit(), 128u * 1024 * 1024);
}

TEST(FormRoute, HandlerGetsTheRecord) {
    // Cutting at byte 10 falls inside the first delimiter line, so the route has to carry its
    // parsing state from one chunk to the next.
    const std::string body = form_body({{"vlanadd", "100"}, {"ports", "4"}});
    auto a = serve<MultipartRequestVLAN>(post(testing::kContentType), {body.substr(0, 10), body.substr(10)},
                                         [](const MultipartRequestVLAN& r) {
                                             EXPECT_EQ(r.vlan, 100);
                                             // The record holds the entered port plus two: 4
                                             // becomes 6.
                                             EXPECT_EQ(r.port, 6);
                                         });
    EXPECT_EQ(a.handler_calls, 1);
    EXPECT_EQ(a.response.status(), 200);
    EXPECT_EQ(a.response.text(), "done");
}

TEST(FormRoute, ErrorsAreAnsweredWithoutTheHandler) {
    const struct {
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {testing::kContentType, form_body({{"ipaddr", "1.2.3"}}), 500, "Invalid Ip Address."},
        {std::nullopt, form_body({{"ipaddr", "1.2.3.4"}}), 400, "No Content-Type header found"},
        {"multipart/form-data; boundary=\"x", "", 400, "Can not parse Content-Type header"},
        {testing::kContentType, form_body({{"ipaddr", "1.2.3.4"}}).substr(0, 100), 400,
         "Multipart stream is incomplete"},
    };
    for (const auto& c : cases) {
        auto a = serve<MultipartRequestIpAddr>(post(c.content_type), {c.body});
        EXPECT_EQ(a.handler_calls, 0) << c.text;
        EXPECT_EQ(a.response.status(), c.status) << c.text;
        EXPECT_EQ(a.response.text(), c.text);
        EXPECT_EQ(a.response.headers().get("Content-Type"), "text/plain; charset=utf-8");
    }
}

// A header that is absent, empty, signed or followed by other characters counts as no length at
// all; "12x" does not yield 12.
TEST(FormRoute, ContentLengthParsing) {
    EXPECT_EQ(content_length(post(std::nullopt, "123")), 123u);
    EXPECT_EQ(content_length(post(std::nullopt)), std::nullopt);
    EXPECT_EQ(content_length(post(std::nullopt, "12x")), std::nullopt);
    EXPECT_EQ(content_length(post(std::nullopt, "-1")), std::nullopt);
    EXPECT_EQ(content_length(post(std::nullopt, "")), std::nullopt);
}

}  // namespace
}  // namespace webserver::multipart
