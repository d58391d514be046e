/*
 * Checks UTF-8 validation, encoding, and strict and lossy decoding against fixed byte strings. The
 * decoders take the text and a position that they move past what they read, so repeated calls walk
 * the whole text. The lossy table ties the parts together: whole-text and stepwise replacement
 * must agree, and validation must accept just the rows that replacement leaves unchanged.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webserver::util::utf8 {
namespace {

using namespace std::string_literals;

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
    // PrintToString escapes the malformed bytes, which keeps the failure message readable.
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid(text), valid) << ::testing::PrintToString(text);
}

TEST(Utf8, DecodesCodePoints) {
    const std::string text = "a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::size_t pos = 0;
    std::u32string out;
    while (auto c = next_code_point(text, pos)) out += *c;
    EXPECT_EQ(out, U"a\u00F6\u20AC\U0001F600");
    // The loop ends on an empty result, so the position has to show that the whole text was read:
    // 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(pos, text.size());
}

// Each length boundary, encoded and decoded back.
TEST(Utf8, EncodesWhatItDecodes) {
    // The rows pair the last code point of one length with the first of the next: 0x7F takes one
    // byte, 0x80 takes two. NUL is built by count, since a plain literal would end at it and give
    // an empty string.
    const std::pair<char32_t, std::string> rows[] = {
        {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},           {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [c, bytes] : rows) {
        // The leading "x" shows that append adds to the string and does not overwrite it.
        std::string out = "x";
        append(out, c);
        EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<std::uint32_t>(c);
        std::size_t pos = 0;
        // Compared as a result that may be empty, so U+0000 must come back as a value and not as
        // the end of the text.
        EXPECT_EQ(next_code_point(bytes, pos), c);
        EXPECT_EQ(pos, bytes.size());
    }
}

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

// The expected text for n replaced subparts, three bytes each: r(2) is six bytes.
std::string r(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kR;
    return s;
}

struct LossyRow {
    const char* name;
    std::string in;
    std::string out;
};

// The substitution decoded code point by code point is the same as the whole text's.
std::string lossy_by_code_point(std::string_view bytes) {
    std::string out;
    // The loop has no step of its own: each call must move pos by at least one byte, malformed
    // input included, or it would never end.
    for (std::size_t pos = 0; pos < bytes.size();) append(out, next_code_point_lossy(bytes, pos));
    return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    // A maximal subpart is the longest start of a sequence that could still have become valid, or
    // else one byte. E2 82 before "A" is such a start and gives one replacement. In E0 80 80 the
    // second byte cannot follow E0, so each of the three bytes is replaced alone.
    const LossyRow rows[] = {
        {"empty", "", ""},
        {"ascii", "plain text\n", "plain text\n"},
        {"two-byte", "h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"below surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone FF between text", "a\xFF" "b", "a"s + r(1) + "b"},
        {"lone continuation", "\x80", r(1)},
        {"two continuations", "\x80\xBF", r(2)},
        {"overlong C0", "\xC0\xAF", r(2)},
        {"overlong C1", "\xC1\xBF", r(2)},
        {"overlong E0 80", "\xE0\x80\x80", r(3)},
        {"overlong E0 9F", "\xE0\x9F\xBF", r(3)},
        {"overlong F0 80", "\xF0\x80\x80\x80", r(4)},
        {"F0 then bad second", "\xF0\x80", r(2)},
        {"surrogate ED A0", "\xED\xA0\x80", r(3)},
        {"surrogate ED BF", "\xED\xBF\xBF", r(3)},
        {"above U+10FFFF F4 90", "\xF4\x90\x80\x80", r(4)},
        {"F5 lead", "\xF5\x80", r(2)},
        {"truncated three then ASCII", "\xE2\x82" "A", r(1) + "A"},
        {"truncated four then ASCII", "\xF0\x9F\x98" "A", r(1) + "A"},
        {"truncated two at end", "ok\xC3", "ok"s + r(1)},
        {"truncated three at end", "\xE2\x82", r(1)},
        {"truncated four at end", "\xF0\x9F\x98", r(1)},
        {"truncated then valid", "\xE2\x82\xC3\xA9", r(1) + "\xC3\xA9"},
        // The Unicode Standard's own example of maximal subparts.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a"s + r(3) + "b" + r(1) + "c" + r(2) + "d"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lossy(row.in), row.out);
        EXPECT_EQ(lossy_by_code_point(row.in), row.out);
        // Malformed input always gains a replacement, so output equal to the input means the input
        // was valid.
        EXPECT_EQ(is_valid(row.in), row.in == row.out);
    }
}

}  // namespace
}  // namespace webserver::util::utf8
