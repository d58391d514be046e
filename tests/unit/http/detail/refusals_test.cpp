// What the server answers on its own (a head or a body too large, a missing or bad authority, a
// handler or a body reader that fails, a body not worth reading) is the same status and body
// over HTTP/1 and HTTP/2, and the same one access-log line.
// Real loopback connections: a worker runs on its own thread and the test is the client.
#include "raw_peer.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>

#include "http/log.hpp"

namespace webserver::http::detail {
namespace {

using namespace testing_peer;

struct Answered {
    int status = 0;
    std::string content_type;
    std::string body;
    std::uint32_t reset = 0;  // HTTP/2: the error code of a stream reset instead of an answer
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Sent {
    std::string method;
    std::string path;
    Fields fields;       // names in lower case
    std::string body;
    bool declared;       // Content-Length; without it HTTP/1 sends the body chunked
    bool head_only;      // the body is never sent: the answer must not wait for it
    // HTTP/1's Host, HTTP/2's :authority; none when empty.
    std::optional<std::string> authority = "a";
};

// ---- HTTP/1 by hand ----

std::string h1_request(const Sent& r) {
    std::string out = r.method + " " + r.path + " HTTP/1.1\r\n";
    if (r.authority) out += "Host: " + *r.authority + "\r\n";
    for (const auto& [name, value] : r.fields) out += name + ": " + value + "\r\n";
    if (r.declared) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (!r.declared && !r.body.empty()) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (r.head_only) return out;
    if (r.declared || r.body.empty()) return out + r.body;
    for (std::size_t at = 0; at < r.body.size(); at += 16384) {
        std::size_t n = std::min<std::size_t>(16384, r.body.size() - at);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + r.body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::optional<Answered> over_h1(unsigned short port, const Sent& r) {
    Client client(port);
    client.send_quietly(h1_request(r));
    std::string got;
    auto head_end = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
    if (!client.read_until(got, head_end)) return std::nullopt;
    std::size_t end = got.find("\r\n\r\n");
    std::string head = got.substr(0, end);
    Answered a;
    a.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (line.starts_with("Content-Type: ")) a.content_type = line.substr(14);
        if (line.starts_with("Content-Length: ")) length = std::stoul(line.substr(16));
        at = next;
    }
    if (!client.read_until(got, [&](const std::string& b) { return b.size() >= end + 4 + length; }))
        return std::nullopt;
    a.body = got.substr(end + 4, length);
    return a;
}

// ---- HTTP/2 through an nghttp2 client session on a blocking socket ----

class H2Client {
public:
    explicit H2Client(unsigned short port) : client_(port) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl,
                   const uint8_t* v, size_t vl, uint8_t, void* u) {
                auto& self = *static_cast<H2Client*>(u);
                std::string_view name(reinterpret_cast<const char*>(n), nl);
                std::string value(reinterpret_cast<const char*>(v), vl);
                if (name == ":status") self.answer_.status = std::stoi(value);
                if (name == "content-type") self.answer_.content_type = value;
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* u) {
                static_cast<H2Client*>(u)->answer_.body.append(reinterpret_cast<const char*>(d), n);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t, uint32_t error_code, void* u) {
                auto& self = *static_cast<H2Client*>(u);
                self.closed_ = true;
                if (self.answer_.status == 0) self.answer_.reset = error_code;
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session_); }

    std::optional<Answered> exchange(const Sent& r) {
        Fields fields = {{":method", r.method}, {":scheme", "https"}};
        if (r.authority) fields.emplace_back(":authority", *r.authority);
        fields.emplace_back(":path", r.path);
        fields.insert(fields.end(), r.fields.begin(), r.fields.end());
        if (r.declared) fields.emplace_back("content-length", std::to_string(r.body.size()));
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields)
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        sent_ = &r;
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                    uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
            auto& self = *static_cast<H2Client*>(u);
            if (self.sent_->head_only) return NGHTTP2_ERR_DEFERRED;
            std::size_t n = std::min(length, self.sent_->body.size() - self.offset_);
            std::copy_n(self.sent_->body.data() + self.offset_, n, buf);
            self.offset_ += n;
            if (self.offset_ == self.sent_->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return ssize_t(n);
        };
        bool with_body = r.head_only || !r.body.empty();
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr,
                               nullptr);
        while (!closed_) {
            const uint8_t* data;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
                client_.send_quietly({reinterpret_cast<const char*>(data), std::size_t(n)});
            std::string in;
            if (!client_.read_some(in)) return std::nullopt;
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
        }
        return answer_;
    }

private:
    Client client_;
    nghttp2_session* session_ = nullptr;
    const Sent* sent_ = nullptr;
    std::size_t offset_ = 0;
    Answered answer_;
    bool closed_ = false;
};

// ---- the table ----

struct Row {
    const char* name;
    Sent sent;
    Answered expected;
    // HTTP/2 refuses it otherwise: nghttp2 finds the request malformed before the server sees
    // it and resets the stream with PROTOCOL_ERROR, RFC 9113 8.1.1's refusal. Nothing is
    // answered and nothing logged.
    bool h2_reset = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr const char* kPlain = "text/plain; charset=utf-8";

const Row kRows[] = {
    {"head_too_large", {"GET", "/", {{"x-big", std::string(17 * 1024, 'h')}}, "", false, false}, {431, "", ""}},
    {"body_declared_too_large", {"POST", "/form", {}, std::string(70000, 'b'), true, true},
     {413, kPlain, "Request body too large."}},
    {"body_grown_too_large", {"POST", "/form", {}, std::string(70000, 'b'), false, false},
     {413, kPlain, "Request body too large."}},
    {"handler_throws", {"GET", "/throw", {}, "", false, false}, {500, "", ""}},
    {"body_reader_throws", {"POST", "/failing-reader", {}, "abc", true, false}, {500, "", ""}},
    // Nobody wants the body and it is too large to drop: answered without waiting for it.
    {"unwanted_body_too_large_to_drop", {"POST", "/", {}, std::string(100000, 'u'), true, true},
     {200, "text/plain", "hello"}},
    // One rule for the authority, whichever protocol carries it.
    {"authority_missing", {"GET", "/", {}, "", false, false, std::nullopt}, {400, "", ""}, true},
    {"authority_with_userinfo", {"GET", "/", {}, "", false, false, "user@a"}, {400, "", ""}},
    {"authority_with_a_blank", {"GET", "/", {}, "", false, false, "a b"}, {400, "", ""}, true},
    // HTTP/1 takes an empty Host (a target without an authority); HTTP/2 sends no :authority
    // then, and an empty one is malformed.
    {"authority_empty", {"GET", "/", {}, "", false, false, ""}, {200, "text/plain", "hello"}, true},
    // HTTP/1 takes one Host; HTTP/2 takes a Host beside :authority only when both name the same
    // server.
    {"host_names_another_server", {"GET", "/", {{"host", "b"}}, "", false, false}, {400, "", ""}},
};

class Refusals : public testing::TestWithParam<std::tuple<Row, Protocol>> {};

int count(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_P(Refusals, SameStatusAndBodyOnBothProtocols) {
    const auto& [row, protocol] = GetParam();
    // The access log alone, read once the worker has ended.
    log::init("off,webserver_zq417::access=info", "never");
    testing::internal::CaptureStderr();
    std::optional<Answered> got;
    {
        Server server(protocol, Limits{});
        got = protocol == Protocol::H1 ? over_h1(server.port(), row.sent)
                                       : H2Client(server.port()).exchange(row.sent);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << "no answer";
    if (protocol == Protocol::H2 && row.h2_reset) {
        EXPECT_EQ(got->status, 0);
        EXPECT_EQ(got->reset, std::uint32_t(NGHTTP2_PROTOCOL_ERROR));
        EXPECT_EQ(count(log, "webserver_zq417::access]"), 0) << log;
        return;
    }
    EXPECT_EQ(got->status, row.expected.status);
    EXPECT_EQ(got->content_type, row.expected.content_type);
    EXPECT_EQ(got->body, row.expected.body);
    EXPECT_EQ(count(log, "webserver_zq417::access]"), 1) << log;
    EXPECT_EQ(count(log, "\" " + std::to_string(row.expected.status) + " "), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, Refusals, testing::Combine(testing::ValuesIn(kRows), testing::Values(Protocol::H1, Protocol::H2)),
    [](const auto& info) {
        return std::string(std::get<1>(info.param) == Protocol::H1 ? "h1_" : "h2_") +
               std::get<0>(info.param).name;
    });

}  // namespace
}  // namespace webserver::http::detail
