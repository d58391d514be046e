// The rule for the request's authority, the same for HTTP/1's Host and HTTP/2's :authority.
#pragma once

#include <string_view>

namespace webserver::http::detail {

// RFC 3986 3.2.2 and 3.2.3: reg-name, IPv4, an IP literal in brackets, and a port. An
// authority here never carries userinfo (RFC 9110 4.2.4, RFC 9113 8.3.1), a path or blanks.
// Empty is valid: a request whose target has no authority sends an empty Host.
bool valid_authority(std::string_view authority) noexcept;

// RFC 9113 8.3.1: whether a Host field names the same origin server as :authority, once both
// are normalised (RFC 3986 6.2.2 and 6.2.3): the host's letter case, and an empty or the
// scheme's default port, do not count.
bool same_authority(std::string_view a, std::string_view b, bool secure) noexcept;

}  // namespace webserver::http::detail
