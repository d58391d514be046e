// Scans of text eight bytes at a time, for checks that run over every field of every message:
// only a word that may hold a byte of interest is looked at byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace webserver::http::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = kOnes * 0x80;

// Whether some byte of the word lies below n (n <= 0x80).
constexpr bool has_below(std::uint64_t w, std::uint8_t n) noexcept {
    return ((w - kOnes * n) & ~w & kHigh) != 0;
}
// Whether some byte of the word is b.
constexpr bool has_byte(std::uint64_t w, std::uint8_t b) noexcept { return has_below(w ^ (kOnes * b), 1); }

inline std::uint64_t word_at(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The index of the first byte c of s with bad(c), else s.size(). `suspect(word)` must hold for
// every word that holds such a byte; the words it clears are skipped whole.
template <class Suspect, class Bad>
std::size_t find_first(std::string_view s, Suspect suspect, Bad bad) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    auto first_in = [&](std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j)
            if (bad(p[j])) return j;
        return n;
    };
    if (n < 8) return first_in(0, n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!suspect(word_at(p + i))) continue;
        if (std::size_t at = first_in(i, i + 8); at != n) return at;
    }
    // The last bytes as one word that overlaps the one before.
    if (i < n && suspect(word_at(p + n - 8))) return first_in(i, n);
    return n;
}

// Whether some byte c of s has bad(c); see find_first.
template <class Suspect, class Bad>
bool any_byte(std::string_view s, Suspect suspect, Bad bad) noexcept {
    return find_first(s, suspect, bad) != s.size();
}

}  // namespace webserver::http::word_scan
