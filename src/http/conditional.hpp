// Validators and conditional requests (RFC 9110 8.8, 13): entity tags, HTTP dates and the
// order in which preconditions are evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace webserver::http {

// A strong entity tag, quotes included, from the file identity and its modification time.
std::string make_etag(std::uint64_t inode, std::uint64_t size, std::int64_t mtime_sec,
                      std::int64_t mtime_nsec);
// The same, written into `out`: every file answer carries one.
using EtagBuffer = char[72];
std::string_view make_etag(EtagBuffer& out, std::uint64_t inode, std::uint64_t size,
                           std::int64_t mtime_sec, std::int64_t mtime_nsec) noexcept;

enum class Comparison { Strong, Weak };

// Whether the field value ("*" or a list of entity-tags) matches `etag` (a strong tag with its
// quotes). RFC 9110 8.8.3.2: strong comparison needs both tags strong; weak ignores W/.
bool etag_matches(std::string_view field, std::string_view etag, Comparison comparison);

// Seconds since the epoch from any of the three HTTP-date forms (RFC 9110 5.6.7): IMF-fixdate,
// rfc850-date and asctime-date; nullopt when the text is none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// IMF-fixdate, for example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t seconds);
// The same, written into `out`.
using HttpDateBuffer = char[64];
std::string_view format_http_date(HttpDateBuffer& out, std::int64_t seconds) noexcept;

enum class Precondition {
    Proceed,      // answer normally (Range may still apply)
    NotModified,  // 304
    Failed,       // 412
};

// RFC 9110 13.2.2: If-Match, then If-Unmodified-Since, then If-None-Match, then
// If-Modified-Since. `last_modified` is the representation's time in whole seconds.
Precondition evaluate_preconditions(const Request& request, std::string_view etag,
                                    std::int64_t last_modified);

// RFC 9110 13.1.5: whether an If-Range value selects the current representation, so that the
// Range applies. Only a strong match of the entity tag or the exact Last-Modified date does.
bool if_range_holds(std::string_view field, std::string_view etag, std::int64_t last_modified);

}  // namespace webserver::http
