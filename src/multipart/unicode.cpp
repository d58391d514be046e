#include "multipart/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace webserver::multipart {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) noexcept {
    // First range whose end is not below c; the tables are sorted and disjoint.
    const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                      [](const CodePointRange& r, char32_t v) { return r.last < v; });
    return it != std::end(table) && it->first <= c;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    // Unicode 15, table 3-7: the well-formed byte sequences. The range of the second byte
    // depends on the first, which excludes overlong forms, surrogates and values past U+10FFFF.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if (b < lo || b > hi) return std::nullopt;
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
    }
    pos += len;
    return c;
}

bool is_valid_utf8(std::string_view text) noexcept {
    return all_code_points(text, [](char32_t) { return true; });
}

bool is_alphabetic(char32_t c) noexcept { return in_table(kAlphabetic, c); }

bool is_numeric(char32_t c) noexcept { return in_table(kNumeric, c); }

}  // namespace webserver::multipart
