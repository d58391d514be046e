// Content codings a client accepts (Accept-Encoding, RFC 9110 12.5.3).
#pragma once

#include <string_view>

namespace webserver::http {

// Whether an Accept-Encoding field value lets the answer be gzip-coded: "gzip" (or "x-gzip")
// listed with a weight above 0, or "*" above 0 when gzip is not listed. A malformed member is
// skipped; no field at all means identity only here, to keep such clients' bytes as they were.
bool accepts_gzip(std::string_view accept_encoding) noexcept;

}  // namespace webserver::http
