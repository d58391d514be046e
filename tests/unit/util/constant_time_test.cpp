/*
 * Pins the answer of the comparison and not its running time, over rows that differ at either end
 * or in length.
 */
#include "util/constant_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webserver::util {
namespace {

TEST(EqualConstantTime, SameBytesOnly) {
    const struct {
        // Strings with a given length: from the bare literals, "a\0b" and "a\0c" would both end as
        // "a" and compare equal.
        std::string a, b;
        bool equal;
    } rows[] = {
        {"", "", true},
        {"token", "token", true},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"token", "Token", false},   // first byte
        {"token", "tokem", false},   // last byte
        {"token", "toke", false},    // a prefix
        {"toke", "token", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a zero byte
    };
    for (const auto& row : rows)
        EXPECT_EQ(equal_constant_time(row.a, row.b), row.equal) << row.a << " / " << row.b;
}

}  // namespace
}  // namespace webserver::util
