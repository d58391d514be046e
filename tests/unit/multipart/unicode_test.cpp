#include "multipart/unicode.hpp"

#include <gtest/gtest.h>

namespace webserver::multipart {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"J\xC3\xB6rg", true},
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xC3", false},                 // truncated
        {"\xE2\x82", false},
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong
        {"\xF0\x80\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},         // surrogate U+D800
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                 // lone continuation
        {"\xFF", false},
        {"ab\xC3(", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

TEST(Utf8, DecodesCodePoints) {
    const std::string text = "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::size_t pos = 0;
    std::u32string out;
    while (auto c = next_code_point(text, pos)) out += *c;
    EXPECT_EQ(out, U"a\u00F6\u20AC\U0001F600");
    EXPECT_EQ(pos, text.size());
}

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
