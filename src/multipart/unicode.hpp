// UTF-8 decoding and the Unicode character classes the form checks need.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace webserver::multipart {

// True when text is well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the code point at text[pos] and advances pos past it; nullopt (pos unchanged) when
// the bytes there are not well-formed UTF-8 or pos is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The Alphabetic property.
bool is_alphabetic(char32_t c) noexcept;
// General category Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;

// Calls pred on every code point; false if text is not well-formed UTF-8 or pred says so once.
template <class Pred>
bool all_code_points(std::string_view text, Pred pred) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = next_code_point(text, pos);
        if (!c || !pred(*c)) return false;
    }
    return true;
}

}  // namespace webserver::multipart
