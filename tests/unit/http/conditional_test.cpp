/*
 * Tests conditional requests from the parts up to the decision. Dates are turned into seconds
 * since 1970 and back, entity tags are built and compared, and these feed evaluate_preconditions
 * and if_range_holds, which weigh header fields against a tag and a modification time. The cases
 * sit in tables, and SCOPED_TRACE names the row that failed. No state is carried from one test to
 * the next.
 */
#include "http/conditional.hpp"

#include <gtest/gtest.h>

namespace webserver::http {
namespace {

constexpr std::int64_t kNov6_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ParsesAllThreeForms) {
    // The whole text must be a date: one trailing blank spoils it. The form that ends in the year
    // takes its day padded with a blank or a zero, while the comma form insists on two digits. 29
    // February exists in 2000, which 400 divides, but not in 2100. 253402300799 is the last second
    // a four-digit year can express.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6_1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6_1994},
        {"Sun Nov  6 08:49:37 1994", kNov6_1994},
        {"Sun Nov 06 08:49:37 1994", kNov6_1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // not dates
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},  // names are case-sensitive
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // 2100 is no leap year
        {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"\"abc\"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_http_date(text), expected);
    }
}

TEST(HttpDate, FormatsImfFixdateAndRoundTrips) {
    EXPECT_EQ(format_http_date(kNov6_1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
    // Times before 1970 need division that rounds down: -1 is day -1 at second 86399. Rounding
    // toward zero would give day 0 and a negative time of day.
    EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    // 1709251199 and 1709251200 are the two sides of the step from 29 February to 1 March 2024,
    // and 4102444800 is the start of 2100.
    for (std::int64_t t : {std::int64_t{0}, kNov6_1994, std::int64_t{1709251199},
                           std::int64_t{1709251200}, std::int64_t{4102444800}})
        EXPECT_EQ(parse_http_date(format_http_date(t)), t) << t;
}

TEST(EntityTag, StrongAndWeakComparison) {
    // The quotes are part of the tag, so the same characters without them do not match.
    const std::string_view etag = "\"1a-2b-3c-4d\"";
    struct Case {
        std::string_view field;
        bool strong;
        bool weak;
    };
    // A W/ prefix in the field rules out a strong match but not a weak one, and "*" satisfies
    // both. A list matches if one member does, yet a malformed member in front makes the field
    // fail even when the right tag follows.
    const Case cases[] = {
        {"\"1a-2b-3c-4d\"", true, true},
        {"W/\"1a-2b-3c-4d\"", false, true},
        {"*", true, true},
        {" * ", true, true},
        {"\"other\", \"1a-2b-3c-4d\"", true, true},
        {"\"other\",W/\"1a-2b-3c-4d\"", false, true},
        {"\"other\"", false, false},
        {"1a-2b-3c-4d", false, false},     // unquoted is no entity-tag
        {"\"1a-2b-3c-4d", false, false},   // unterminated
        {"w/\"1a-2b-3c-4d\"", false, false},  // the weak prefix is case-sensitive
        {"garbage, \"1a-2b-3c-4d\"", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(etag_matches(c.field, etag, Comparison::Strong), c.strong);
        EXPECT_EQ(etag_matches(c.field, etag, Comparison::Weak), c.weak);
    }
}

TEST(EntityTag, BuiltFromIdentityAndTimeInHex) {
    // The four numbers are joined as lowercase hex without padding: 255 is ff, 1700000000 is
    // 6553f100 and 999999999 is 3b9ac9ff.
    EXPECT_EQ(make_etag(0x1234, 255, 1700000000, 999999999), "\"1234-ff-6553f100-3b9ac9ff\"");
    // A change of the nanoseconds alone is a new representation.
    EXPECT_NE(make_etag(1, 2, 3, 4), make_etag(1, 2, 3, 5));
}

// Fields are added one by one, so a name listed twice is handed over as two field lines; the case
// with If-None-Match in its second line relies on this.
Request request_with(std::string method, std::vector<Field> fields) {
    Headers h;
    for (auto& [n, v] : fields) h.add(n, v);
    return Request(std::move(method), "/f", Version::Http11, std::move(h), "");
}

TEST(Preconditions, EvaluatedInRfcOrder) {
    const std::string etag = "\"e1\"";
    const std::int64_t mtime = kNov6_1994;
    const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
    // One second either side of the modification time, the smallest step an HTTP date can show, so
    // the cases catch a comparison that is off by one.
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct Case {
        std::string name;
        std::string method;
        std::vector<Field> fields;
        Precondition expected;
    };
    // If-Match is decided first and, when present, silences If-Unmodified-Since; If-None-Match
    // does the same to If-Modified-Since. For example, a tag that misses If-None-Match proceeds
    // although the later date alone would give NotModified. An If-None-Match hit means NotModified
    // for GET and HEAD but Failed for POST, and If-Modified-Since has no effect on POST. A date
    // that does not parse is treated as if the field were absent.
    const Case cases[] = {
        {"none", "GET", {}, Precondition::Proceed},
        {"if-match hit", "GET", {{"If-Match", etag}}, Precondition::Proceed},
        {"if-match miss", "GET", {{"If-Match", "\"x\""}}, Precondition::Failed},
        {"if-match weak never matches", "GET", {{"If-Match", "W/" + etag}}, Precondition::Failed},
        {"if-match star", "GET", {{"If-Match", "*"}}, Precondition::Proceed},
        {"if-match over if-unmodified-since", "GET",
         {{"If-Match", etag}, {"If-Unmodified-Since", before}}, Precondition::Proceed},
        {"unmodified since same second", "GET", {{"If-Unmodified-Since", same}},
         Precondition::Proceed},
        {"modified after the date", "GET", {{"If-Unmodified-Since", before}}, Precondition::Failed},
        {"invalid if-unmodified-since ignored", "GET", {{"If-Unmodified-Since", "yesterday"}},
         Precondition::Proceed},
        {"if-none-match hit", "GET", {{"If-None-Match", etag}}, Precondition::NotModified},
        {"if-none-match weak hit", "HEAD", {{"If-None-Match", "W/" + etag}},
         Precondition::NotModified},
        {"if-none-match in second field line", "GET",
         {{"If-None-Match", "\"a\""}, {"If-None-Match", etag}}, Precondition::NotModified},
        {"if-none-match hit on POST", "POST", {{"If-None-Match", "*"}}, Precondition::Failed},
        {"if-none-match miss", "GET", {{"If-None-Match", "\"x\""}}, Precondition::Proceed},
        {"if-none-match miss wins over if-modified-since", "GET",
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}}, Precondition::Proceed},
        {"if-modified-since same second", "GET", {{"If-Modified-Since", same}},
         Precondition::NotModified},
        {"if-modified-since later", "GET", {{"If-Modified-Since", after}},
         Precondition::NotModified},
        {"if-modified-since earlier", "GET", {{"If-Modified-Since", before}},
         Precondition::Proceed},
        {"if-modified-since ignored for POST", "POST", {{"If-Modified-Since", after}},
         Precondition::Proceed},
        {"invalid if-modified-since ignored", "GET", {{"If-Modified-Since", "soon"}},
         Precondition::Proceed},
        {"if-match failure before if-none-match", "GET",
         {{"If-Match", "\"x\""}, {"If-None-Match", etag}}, Precondition::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evaluate_preconditions(request_with(c.method, c.fields), etag, mtime), c.expected);
    }
}

TEST(IfRange, OnlyAStrongMatchOrTheExactDate) {
    const std::string_view etag = "\"e1\"";
    // A range is joined to bytes the client already holds, so the file must be exactly the same: a
    // weak tag is not enough, nor is a list, even with the right tag in it. The date must equal
    // the modification time; a later one fails here, although If-Modified-Since would accept it as
    // unchanged. Blanks around the tag are ignored.
    const std::pair<std::string_view, bool> cases[] = {
        {"\"e1\"", true},
        {" \"e1\" ", true},
        {"W/\"e1\"", false},
        {"\"e2\"", false},
        {"\"e1\", \"e2\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"nonsense", false},
    };
    for (const auto& [field, expected] : cases) {
        SCOPED_TRACE(field);
        EXPECT_EQ(if_range_holds(field, etag, kNov6_1994), expected);
    }
}

}  // namespace
}  // namespace webserver::http
