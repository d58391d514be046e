#include "http/detail/h1_session.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http/detail/authority.hpp"

namespace webserver::http::detail {

namespace h1 {

namespace {

// RFC 9110 5.6.1: list elements separated by commas with optional blanks, empty ones ignored;
// RFC 9112 7: each element a coding name, perhaps with parameters after ';'.
template <class F>
void for_each_coding(std::string_view list, F f) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        element = element.substr(0, element.find(';'));
        auto first = element.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        f(element.substr(first, element.find_last_not_of(" \t") + 1 - first));
    }
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, error_code&) {
    // Beast calls this once the whole head is buffered, so the bytes from here to the end of
    // what was put bound the head's text (a body may follow it, hence the cap); about one
    // field per 32 bytes of head.
    constexpr std::size_t kMostReserved = 2048;
    std::size_t bound = buffered_end_ > method.data() ? std::size_t(buffered_end_ - method.data()) : 0;
    bound = std::min(bound, kMostReserved);
    request_->reserve(bound, bound / 32 + 4);
    request_->set_method(std::string_view(method.data(), method.size()));
    request_->set_target(std::string_view(target.data(), target.size()));
    // Beast accepts only HTTP/1.0 and 1.1.
    request_->set_version(version == 10 ? Version::Http10 : Version::Http11);
    version_ = version;
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_text,
                                  beast::string_view value, error_code&) {
    // Trailer fields: the request went to the application with its head; they are dropped.
    if (is_header_done()) return;
    std::string_view text(value.data(), value.size());
    switch (name) {
    case bhttp::field::host:
        ++hosts_;
        bad_host_ = bad_host_ || !valid_authority(text);
        break;
    case bhttp::field::transfer_encoding:
        transfer_encoding_ = true;
        for_each_coding(text, [this](std::string_view coding) {
            chunked_last_ = iequals(coding, "chunked");
            if (chunked_last_)
                ++chunked_codings_;
            else
                other_coding_ = true;
        });
        break;
    case bhttp::field::content_length: content_length_ = true; break;
    case bhttp::field::expect:
        // The first Expect decides.
        if (!expect_seen_) continue_ = iequals(text, "100-continue");
        expect_seen_ = true;
        break;
    default: break;
    }
    request_->add_header(std::string_view(name_text.data(), name_text.size()), text);
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), room_size_);
    if (n > 0) std::memcpy(room_, body.data(), n);
    room_ += n;
    room_size_ -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
}

int RequestParser::refusal() const noexcept {
    // RFC 9112 6.3: a Transfer-Encoding whose last coding is not chunked leaves the body's
    // end unknown; with Content-Length as well the two may disagree. Either way the body
    // could be read as a request of its own.
    // RFC 9112 7: chunked is applied once at most.
    if (transfer_encoding_ && (!chunked_last_ || content_length_ || chunked_codings_ > 1))
        return 400;
    // RFC 9112 3.2: one Host in HTTP/1.1 (at most one in 1.0), with a valid value.
    if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11) || bad_host_) return 400;
    // RFC 9112 6.1: a coding we do not implement under chunked ("gzip, chunked") would reach
    // the application still encoded.
    if (other_coding_) return 501;
    // Beast frames the body by its own reading of the field; where that differs from ours,
    // neither is trusted.
    if (transfer_encoding_ && !chunked()) return 400;
    return 0;
}

void make_unparsed(Request& request, std::string_view remote_address) {
    request.reset(remote_address, false);
    request.set_method("-");
    request.set_target("-");
}

void append_response_head(OutBuffer& out, const Response& response, std::string_view fixed_lines,
                          std::optional<std::uint64_t> content_length, std::string_view date,
                          ConnectionHeader connection) {
    const int status = response.status();
    const auto known = bhttp::int_to_status(unsigned(status));
    const std::string_view reason = known != bhttp::status::unknown ? bhttp::obsolete_reason(known) : "";
    // Written in place, in room for the fields and the longest fixed lines (status digits,
    // length, date, connection) made once.
    const Headers& fields = response.headers();
    char* const begin = out.prepare(128 + reason.size() + date.size() + fields.all_text().size() +
                                    4 * fields.size() + fixed_lines.size());
    char* p = begin;
    auto put = [&p](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put("HTTP/1.1 ");
    p = std::to_chars(p, p + 16, status).ptr;
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (const auto& [name, value] : fields) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    put(fixed_lines);
    if (content_length) {
        put("Content-Length: ");
        p = std::to_chars(p, p + 24, *content_length).ptr;
        put("\r\n");
    }
    put("Date: ");
    put(date);
    put("\r\n");
    if (connection == ConnectionHeader::Close) put("Connection: close\r\n");
    if (connection == ConnectionHeader::KeepAlive) put("Connection: keep-alive\r\n");
    put("\r\n");
    out.commit(std::size_t(p - begin));
}

bool is_protocol_error(const error_code& ec) noexcept {
    if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        return false;
    // The peer going away before or inside a message is an end, not a bad request.
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

}  // namespace h1

void start_h1_session(Worker& worker, Socket socket, std::string remote_address,
                      std::shared_ptr<Place> place) {
    start_h1_session_on(worker, std::move(socket), std::move(remote_address), std::move(place));
}

void start_h1_session(Worker& worker, TlsStream stream, std::string remote_address,
                      std::shared_ptr<Place> place) {
    start_h1_session_on(worker, std::move(stream), std::move(remote_address), std::move(place));
}

}  // namespace webserver::http::detail
