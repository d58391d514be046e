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

bool is_alphabetic(char32_t c) noexcept { return in_table(kAlphabetic, c); }

bool is_numeric(char32_t c) noexcept { return in_table(kNumeric, c); }

}  // namespace webserver::multipart
