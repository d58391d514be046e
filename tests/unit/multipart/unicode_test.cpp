#include "multipart/unicode.hpp"

#include <gtest/gtest.h>

namespace webserver::multipart {
namespace {

TEST(UnicodeClasses, FromTheGeneratedTables) {
    // Alphabetic: letters of many scripts, including the ranged CJK and Hangul blocks.
    for (char32_t c : {U'A', U'z', U'\u00AA', U'\u00F6', U'\u0416', U'\u05D0', U'\u4E00', U'\u9FFF',
                       U'\uAC00', U'\U00020000', U'\u2160' /* also Nl */})
        EXPECT_TRUE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'0', U' ', U'.', U'_', U'@', U'\u20AC', U'\u00B2', U'\U0010FFFF'})
        EXPECT_FALSE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Numeric: Nd, Nl and No.
    for (char32_t c : {U'0', U'9', U'\u0663', U'\u00B2', U'\u00BD', U'\u2160', U'\U0001D7CE'})
        EXPECT_TRUE(is_numeric(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'a', U'/', U':', U'-', U'+', U'\u4E00', U'\0'})
        EXPECT_FALSE(is_numeric(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace webserver::multipart
