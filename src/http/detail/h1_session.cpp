#include "http/detail/h1_session.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <iterator>

namespace webserver::http::detail {

namespace h1 {

Request make_request(const bhttp::request_header<>& head, std::string remote_address) {
    Headers headers;
    // Sized first: growing field by field would move every string several times.
    headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head) headers.add(std::string(f.name_string()), std::string(f.value()));
    Version version = head.version() == 10 ? Version::Http10 : Version::Http11;
    return Request(std::string(head.method_string()), std::string(head.target()), version,
                   std::move(headers), std::move(remote_address));
}

Request unparsed_request(std::string remote_address) {
    return Request("-", "-", Version::Http11, {}, std::move(remote_address));
}

void append_response_head(OutBuffer& out, const Response& response,
                          std::optional<std::uint64_t> content_length, std::string_view date,
                          ConnectionHeader connection) {
    int status = response.status();
    // The fields and the fixed lines, so that the head is built without growing the buffer.
    std::size_t size = 128 + date.size();
    for (const auto& [name, value] : response.headers()) size += name.size() + value.size() + 4;
    out.reserve(out.size() + size);
    out += "HTTP/1.1 ";
    char digits[16];
    out.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
    out += ' ';
    auto known = bhttp::int_to_status(unsigned(status));
    if (known != bhttp::status::unknown) out += bhttp::obsolete_reason(known);
    out += "\r\n";
    for (const auto& [name, value] : response.headers()) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (content_length) {
        out += "Content-Length: ";
        out.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, *content_length).ptr - digits));
        out += "\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\n";
    if (connection == ConnectionHeader::Close) out += "Connection: close\r\n";
    if (connection == ConnectionHeader::KeepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

bool is_protocol_error(const error_code& ec) noexcept {
    if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        return false;
    // The peer going away before or inside a message is an end, not a bad request.
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

namespace {

// RFC 3986 3.2.2 and 3.2.3: reg-name, IPv4, an IP literal in brackets, and a port. Host
// never carries userinfo, a path or blanks.
bool valid_host(std::string_view host) noexcept {
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int refuse_head(const bhttp::request_header<>& head, bool chunked) noexcept {
    // RFC 9112 6.3: a Transfer-Encoding whose last coding is not chunked leaves the body's
    // end unknown; with Content-Length as well the two may disagree. Either way the body
    // could be read as a request of its own.
    if (head.find(bhttp::field::transfer_encoding) != head.end() &&
        (!chunked || head.find(bhttp::field::content_length) != head.end()))
        return 400;
    // RFC 9112 3.2: one Host in HTTP/1.1 (at most one in 1.0), with a valid value.
    auto hosts = head.equal_range(bhttp::field::host);
    std::size_t count = static_cast<std::size_t>(std::distance(hosts.first, hosts.second));
    if (count > 1 || (count == 0 && head.version() >= 11)) return 400;
    if (count == 1 && !valid_host(hosts.first->value())) return 400;
    return 0;
}

bool expects_continue(const bhttp::request_header<>& head) noexcept {
    if (head.version() < 11) return false;
    auto it = head.find(bhttp::field::expect);
    return it != head.end() && iequals(it->value(), "100-continue");
}

}  // namespace h1

void start_h1_session(Worker& worker, Socket socket, std::string remote_address,
                      std::shared_ptr<void> place) {
    start_h1_session_on(worker, std::move(socket), std::move(remote_address), std::move(place));
}

void start_h1_session(Worker& worker, TlsStream stream, std::string remote_address,
                      std::shared_ptr<void> place) {
    start_h1_session_on(worker, std::move(stream), std::move(remote_address), std::move(place));
}

}  // namespace webserver::http::detail
