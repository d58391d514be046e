/*
 * Tests the reading of a Range header against a file size, and the merging of ranges. parse_range
 * has three outcomes: the ranges to send, Unsatisfiable when the header is valid but nothing in it
 * can be served, and Whole when the header is ignored. coalesce takes a list of such ranges.
 * Positions count from zero and both ends are inclusive.
 */
#include "http/range.hpp"

#include <gtest/gtest.h>

namespace webserver::http {
namespace {

struct RangeCase {
    std::string_view header;
    std::uint64_t size;
    RangeRequest expected;
};

// Text for failure messages. std::get throws if the variant holds another alternative, so the
// other two are ruled out first.
std::string describe(const RangeRequest& r) {
    if (std::holds_alternative<Whole>(r)) return "whole";
    if (std::holds_alternative<Unsatisfiable>(r)) return "unsatisfiable";
    std::string s;
    for (const auto& b : std::get<Ranges>(r))
        s += std::to_string(b.first) + "-" + std::to_string(b.last) + " ";
    return s;
}

// One malformed member spoils the whole list ("0-1, garbage" gives Whole), while a member beyond
// the end is only dropped. A suffix longer than the file is cut to it: "-500" of 100 bytes is
// 0-99, still a range and not Whole. On an empty file "0-" is Unsatisfiable but "-5" is Whole.
TEST(ParseRange, Table) {
    const RangeCase cases[] = {
        // int-range, open and closed
        {"bytes=0-0", 100, Ranges{{0, 0}}},
        {"bytes=0-99", 100, Ranges{{0, 99}}},
        {"bytes=10-", 100, Ranges{{10, 99}}},
        {"bytes=90-200", 100, Ranges{{90, 99}}},  // last-pos clipped to the size
        {"bytes=99-99", 100, Ranges{{99, 99}}},
        {"BYTES=1-2", 100, Ranges{{1, 2}}},  // unit is case-insensitive
        // suffix-range
        {"bytes=-10", 100, Ranges{{90, 99}}},
        {"bytes=-100", 100, Ranges{{0, 99}}},
        {"bytes=-500", 100, Ranges{{0, 99}}},
        // lists, with blanks and empty elements
        {"bytes=0-1, 5-6", 100, Ranges{{0, 1}, {5, 6}}},
        {"bytes= 0-1 ,, 5-6 ,", 100, Ranges{{0, 1}, {5, 6}}},
        {"bytes=200-300, 5-6", 100, Ranges{{5, 6}}},  // unsatisfiable members are dropped
        // unsatisfiable
        {"bytes=100-", 100, Unsatisfiable{}},
        {"bytes=100-200", 100, Unsatisfiable{}},
        {"bytes=-0", 100, Unsatisfiable{}},
        {"bytes=0-", 0, Unsatisfiable{}},
        {"bytes=18446744073709551616-", 100, Unsatisfiable{}},  // beyond 64 bits
        // ignored: the whole file
        {"", 100, Whole{}},
        {"bytes=", 100, Whole{}},
        {"items=0-1", 100, Whole{}},
        {"bytes=5-1", 100, Whole{}},  // last-pos before first-pos: invalid
        {"bytes=a-b", 100, Whole{}},
        {"bytes=1-2;3-4", 100, Whole{}},
        {"bytes=0-1, garbage", 100, Whole{}},
        {"bytes=--1", 100, Whole{}},
        {"bytes 0-1", 100, Whole{}},
        {"bytes=-5", 0, Whole{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " / " + std::to_string(c.size));
        auto got = parse_range(c.header, c.size);
        EXPECT_EQ(got, c.expected) << describe(got);
    }
}

// As ends are inclusive, 0-9 and 10-20 touch and become 0-20, while 0-4 and 10-20 keep their gap.
// In the last row 0-99 swallows both the range before it and the one after it.
TEST(CoalesceRanges, MergesOverlappingAndAdjacentOnly) {
    const std::pair<Ranges, Ranges> cases[] = {
        {{{0, 9}}, {{0, 9}}},
        {{{0, 9}, {5, 20}}, {{0, 20}}},
        {{{10, 20}, {0, 9}}, {{0, 20}}},     // adjacent after sorting
        {{{0, 4}, {10, 20}}, {{0, 4}, {10, 20}}},
        {{{50, 60}, {0, 99}, {10, 20}}, {{0, 99}}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(coalesce(in), out);
}

}  // namespace
}  // namespace webserver::http
