#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace webserver::http {
namespace {

std::vector<Field> fields_of(const Headers& h) { return {h.begin(), h.end()}; }

TEST(Headers, KeepsOrderDuplicatesAndFindsNamesInAnyCase) {
    Headers h;
    h.add("Host", "a");
    h.add("X-One", "1");
    h.add("x-one", "2");
    h.add("Empty", "");
    EXPECT_EQ(fields_of(h), (std::vector<Field>{{"Host", "a"}, {"X-One", "1"}, {"x-one", "2"}, {"Empty", ""}}));
    EXPECT_EQ(h.get("X-ONE"), "1");
    EXPECT_EQ(h.get("empty"), "");
    EXPECT_FALSE(h.get("X-On").has_value());
    EXPECT_FALSE(h.get("X-One-More").has_value());
}

// Names and values share one buffer: adding a field that is a view into that buffer must not
// read it after it moved, however often it grows.
TEST(Headers, AddingAFieldsOwnTextSurvivesGrowth) {
    Headers h;
    h.add("Seed", std::string(200, 's'));
    for (int i = 0; i < 40; ++i) {
        std::string_view last_value = (*std::next(h.begin(), i)).second;
        std::string_view last_name = (*std::next(h.begin(), i)).first;
        h.add(last_name, last_value);
    }
    ASSERT_EQ(h.size(), 41u);
    for (const auto& [name, value] : h) {
        EXPECT_EQ(name, "Seed");
        EXPECT_EQ(value, std::string(200, 's'));
    }
}

TEST(Headers, SetReplacesEveryFieldOfTheNameEvenWithItsOwnValue) {
    Headers h;
    h.add("Cache-Control", "private");
    h.add("Vary", "Cookie");
    h.add("cache-control", "max-age=60");
    h.set("CACHE-CONTROL", *h.get("cache-control"));
    EXPECT_EQ(fields_of(h), (std::vector<Field>{{"Vary", "Cookie"}, {"CACHE-CONTROL", "private"}}));
    h.erase("vary");
    h.add("Vary", "Accept");
    EXPECT_EQ(fields_of(h), (std::vector<Field>{{"CACHE-CONTROL", "private"}, {"Vary", "Accept"}}));
}

// Whatever room the fields happen to fill, a set that must grow keeps its own value.
TEST(Headers, SetWithItsOwnValueAtEveryFill) {
    for (int n = 1; n <= 20; ++n) {
        Headers h;
        auto name = [](int i) { return std::string("F").append(std::to_string(i)); };
        for (int i = 0; i < n; ++i) h.add(name(i), std::string(20, char('a' + i)));
        h.set("f0", *h.get(name(n - 1)));
        ASSERT_EQ(h.size(), std::size_t(n)) << n;
        EXPECT_EQ((*std::next(h.begin(), n - 1)).first, "f0") << n;
        EXPECT_EQ(*h.get("F0"), std::string(20, char('a' + n - 1))) << n;
        Headers copy = h;
        EXPECT_EQ(fields_of(copy), fields_of(h)) << n;
    }
}

TEST(Headers, CopiesAndMovesAreIndependent) {
    Headers h;
    h.add("A", "1");
    Headers copy = h;
    copy.add("B", std::string(300, 'b'));
    h.set("A", "2");
    Headers moved = std::move(copy);
    EXPECT_EQ(fields_of(h), (std::vector<Field>{{"A", "2"}}));
    EXPECT_EQ(fields_of(moved), (std::vector<Field>{{"A", "1"}, {"B", std::string(300, 'b')}}));
    // What was moved from is empty and can be filled again.
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
    copy.add("C", "3");
    EXPECT_EQ(fields_of(copy), (std::vector<Field>{{"C", "3"}}));
    h = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    moved.add("D", "4");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(fields_of(moved), (std::vector<Field>{{"D", "4"}}));
}

// A session builds each request in place, in the block the request before it used: the text
// it keeps must survive the block growing under it (a view into the block included), and a
// reset must leave nothing of the last request behind.
TEST(Request, BuiltInPlaceAndReusedHoldsOnlyItsOwnHead) {
    Request r;
    r.reset("2001:db8::1234:5678:9abc", true);
    r.set_method("POST");
    const Request::Kept authority = r.keep("switch.example.net");
    for (int i = 0; i < 50; ++i) r.add_header("X-Field-" + std::to_string(i), std::string(100, char('a' + i % 26)));
    r.set_target(r.kept(authority));
    r.add_header("host", r.kept(authority));
    r.set_version(Version::Http20);
    EXPECT_EQ(r.method(), Method::Post);
    EXPECT_EQ(r.method_text(), "POST");
    EXPECT_EQ(r.target(), "switch.example.net");
    EXPECT_EQ(r.remote_address(), "2001:db8::1234:5678:9abc");
    EXPECT_EQ(r.scheme(), "https");
    EXPECT_EQ(r.headers().size(), 51u);
    EXPECT_EQ(r.header("x-field-49"), std::string(100, 'x'));
    EXPECT_EQ(r.header("Host"), "switch.example.net");
    const Request copy = r;
    EXPECT_EQ(copy.target(), "switch.example.net");
    EXPECT_EQ(copy.remote_address(), r.remote_address());

    r.reset("192.0.2.1", false);
    EXPECT_EQ(r.method_text(), "GET");
    EXPECT_EQ(r.target(), "/");
    EXPECT_EQ(r.version(), Version::Http11);
    EXPECT_EQ(r.scheme(), "http");
    EXPECT_TRUE(r.headers().empty());
    r.set_target("/next?q=1");
    r.add_header("Host", "h");
    EXPECT_EQ(r.path(), "/next");
    EXPECT_EQ(r.query(), "q=1");
    EXPECT_EQ(r.remote_address(), "192.0.2.1");
    EXPECT_EQ(fields_of(r.headers()), (std::vector<Field>{{"Host", "h"}}));
}

}  // namespace
}  // namespace webserver::http
