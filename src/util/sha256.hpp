// SHA-256 of a text in memory, computed by libcrypto: checksums of small files, not a
// security primitive for secrets.
#pragma once

#include <string>
#include <string_view>

namespace webserver::util {

// The digest as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace webserver::util
