#include "http/word_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webserver::http::word_scan {
namespace {

std::size_t first_line_break(std::string_view s) {
    return find_first(s, [](std::uint64_t w) { return has_byte(w, '\n'); }, [](char c) { return c == '\n'; });
}

// Every length around the word size, the byte at every place: whole words, the overlapping
// last word and the short texts must all find the first one.
TEST(WordScan, FindsTheFirstByteWhereverItLies) {
    for (char filler : {'a', '\xFF', '\x0B' /* one above LF */}) {
        for (std::size_t n = 0; n <= 24; ++n) {
            const std::string plain(n, filler);
            EXPECT_EQ(first_line_break(plain), n) << n;
            for (std::size_t at = 0; at < n; ++at) {
                std::string s = plain;
                s[at] = '\n';
                if (at + 3 < n) s[at + 3] = '\n';
                EXPECT_EQ(first_line_break(s), at) << "length " << n << " at " << at;
            }
        }
    }
}

TEST(WordScan, WordTests) {
    const std::uint64_t word = word_at("abc\x1F" "defg");
    EXPECT_TRUE(has_below(word, 0x20));
    EXPECT_FALSE(has_below(word, 0x1F));
    EXPECT_TRUE(has_byte(word, 'g'));
    EXPECT_FALSE(has_byte(word, 'h'));
    EXPECT_FALSE(has_below(word_at("\x80\x90\xA0\xFF\x80\x90\xA0\xFF"), 0x80));
}

}  // namespace
}  // namespace webserver::http::word_scan
