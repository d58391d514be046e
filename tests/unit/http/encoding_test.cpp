/*
 * Runs accepts_gzip over a table of Accept-Encoding values, each paired with whether a gzip answer
 * is allowed.
 */
#include "http/encoding.hpp"

#include <gtest/gtest.h>

namespace webserver::http {
namespace {

TEST(Encoding, GzipAcceptedOrNot) {
    // An explicit gzip member outweighs * in either order, so "*, gzip;q=0" and "gzip;q=0, *" both
    // refuse, while a weight as low as 0.001 still accepts.
    const std::pair<std::string_view, bool> cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"identity", false},
        {"br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.001", true},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"deflate, *;q=0.1", true},
        // Malformed members are skipped, not taken as gzip.
        {"gzip;q=2", false},
        {"gzip;q=1.5", false},
        {"gzip;q=", false},
        {"gzip;level", false},
        {"gzip;q=0.0000", false},
        {"gzipx", false},
        {" gzip \t;\tq=0.5 ", true},
        {",,gzip,,", true},
    };
    // A mismatch does not stop the loop, so the quoted field is what tells which row failed.
    for (auto [field, expected] : cases) EXPECT_EQ(accepts_gzip(field), expected) << '"' << field << '"';
}

}  // namespace
}  // namespace webserver::http
