// The Unicode character classes the form checks need (decoding is util/utf8).
#pragma once

namespace webserver::multipart {

// The Alphabetic property.
bool is_alphabetic(char32_t c) noexcept;
// General category Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;

}  // namespace webserver::multipart
