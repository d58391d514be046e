// UTF-8: validation, decoding (strict, or with U+FFFD in place of what is not UTF-8) and
// encoding. Well-formed means the sequences of Unicode table 3-7: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace webserver::util::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True when all of text is well-formed UTF-8. Reads in place.
bool is_valid(std::string_view text) noexcept;

// The code point at text[pos], pos advanced past it; nullopt (pos unchanged) when the bytes
// there are not well-formed UTF-8 or pos is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The code point at text[pos] (pos < text.size()), pos advanced past it. Where the bytes are
// not well-formed, U+FFFD stands for their maximal subpart (the lead byte and each following
// byte that still fits the sequence it begins; a byte that begins none is one subpart), and
// pos moves past that subpart.
char32_t next_code_point_lossy(std::string_view text, std::size_t& pos) noexcept;

// Valid UTF-8 unchanged; each maximal invalid subpart becomes U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the encoding of c (at most U+10FFFF; a surrogate is encoded as it is).
void append(std::string& out, char32_t c);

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

}  // namespace webserver::util::utf8
