/*
 * Runs two functions on authority strings over tables of literal rows: one decides whether a
 * string is well formed, the other whether two strings name the same host and port. Each row goes
 * straight to the function, and a mismatch prints the strings concerned, so a new case needs only
 * a new row. No session or socket takes part.
 */
#include "http/detail/authority.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace webserver::http::detail {
namespace {

TEST(ValidAuthority, TakesHostsAndPortsAndRefusesEverythingElse) {
    struct Row {
        std::string_view authority;
        bool valid;
    };
    for (const Row& row : {
             Row{"", true},
             Row{"example.org", true},
             Row{"10.0.0.2:443", true},
             Row{"[::1]:8080", true},
             Row{"xn--bcher-kva.example", true},
             Row{"user@example.org", false},  // userinfo
             Row{"a/b", false},
             Row{"a b", false},
             Row{"a\tb", false},
             Row{"a?b", false},
             Row{"a#b", false},
             Row{"\xc3\xa9.example", false},
         }) {
        EXPECT_EQ(valid_authority(row.authority), row.valid) << row.authority;
    }
}

TEST(SameAuthority, IgnoresCaseAndTheDefaultPortOnly) {
    struct Row {
        std::string_view a, b;
        // Picks the default port: 443 when true, 80 when false. So "example.org:80" equals
        // "example.org" only in the row where this is false.
        bool secure;
        bool same;
    };
    for (const Row& row : {
             Row{"example.org", "example.org", true, true},
             Row{"Example.ORG", "example.org", true, true},
             Row{"example.org:443", "example.org", true, true},
             Row{"example.org:", "example.org", true, true},
             Row{"example.org:80", "example.org", false, true},
             Row{"example.org:80", "example.org", true, false},
             Row{"example.org:8443", "example.org", true, false},
             Row{"example.org", "example.net", true, false},
             Row{"[::1]:443", "[::1]", true, true},
             Row{"[::1]", "[::2]", true, false},
             Row{"", "", true, true},
             Row{"", "example.org", true, false},
         }) {
        EXPECT_EQ(same_authority(row.a, row.b, row.secure), row.same) << row.a << " / " << row.b;
        // The same pair is asked again with its sides swapped, so that a default port dropped from
        // one side only would show.
        EXPECT_EQ(same_authority(row.b, row.a, row.secure), row.same) << row.b << " / " << row.a;
    }
}

}  // namespace
}  // namespace webserver::http::detail
