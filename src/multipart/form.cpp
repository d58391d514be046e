/*
 * Supplies the form readers with their answer to a malformed body and a strictly parsed body
 * length.
 */
#include "multipart/form.hpp"

#include <charconv>
#include <string>

namespace webserver::multipart {

http::Response stream_error_response(StreamError error) {
    return http::Response::with_body(400, "text/plain; charset=utf-8", std::string(error.message));
}

std::optional<std::uint64_t> content_length(const http::Request& request) noexcept {
    const auto value = request.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // from_chars succeeds on a numeric prefix, so comparing end is what refuses "12abc".
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

}  // namespace webserver::multipart
