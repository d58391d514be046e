/*
 * Pins both directions between JSON text and values. Writing must give compact text that keeps the
 * order of the members and stays valid whatever bytes a string holds. Reading must accept a single
 * object within a nesting limit and refuse everything else with an empty result.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace webserver::util::json {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonDump, CompactInTheOrderTheMembersWereAdded) {
    Json v;
    // The names are added out of alphabetical order, so sorted output would fail.
    v["z"] = 1;
    // The largest 64-bit unsigned value would change if it went through a signed integer or a
    // double.
    v["b"] = {std::uint64_t{18446744073709551615u}, nullptr, false};
    v["c"] = Json::object();
    v["d"] = {Json{{"x", "y"}}, Json::array()};
    v["e"] = nullptr;
    v["a"] = "z";
    v["g"] = 12.5;
    // JSON has no way to write NaN or infinity, so both come out as null.
    v["h"] = std::nan("");
    v["i"] = -3;
    v["j"] = std::numeric_limits<double>::infinity();
    v["k"] = 0.1;
    EXPECT_EQ(dump(v),
              R"({"z":1,"b":[18446744073709551615,null,false],"c":{},"d":[{"x":"y"},[]],)"
              R"("e":null,"a":"z","g":12.5,"h":null,"i":-3,"j":null,"k":0.1})");
}

TEST(JsonDump, EscapesWhatCannotStandInAString) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {"\b\f", R"("\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("\0", 1), R"("\u0000")"},
        {"</script>", R"("<\/script>")"},
        {"<</</", R"("<<\/<\/")"},
        {"a/b", R"("a/b")"},
        {"Grüße …", "\"Grüße …\""},
        // Not UTF-8: each bad sequence becomes U+FFFD instead of breaking the answer.
        {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(dump(Json(row.in)), row.out) << row.in;
        // Member names are strings too.
        EXPECT_EQ(dump(Json{{row.in, 1}}), "{" + row.out + ":1}") << row.in;
    }
}

TEST(JsonParseObject, TakesOnlyOneObjectWithinTheBounds) {
    struct Row {
        const char* name;
        std::string body;
        std::size_t max_depth;
        bool taken;
    };
    const Row rows[] = {
        {"an object", R"({"name":"x","ports":[1,2],"on":true,"n":null})", 2, true},
        {"blanks around it", " \n{ \"a\" : 1 }\t", 1, true},
        {"the empty object", "{}", 1, true},
        {"an escaped name", R"({"\u00fc":"\ud83d\ude00"})", 1, true},
        {"the same name in two objects", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", 3, true},
        {"nested as deep as allowed", R"({"a":{"b":[1]}})", 3, true},
        {"nested one deeper", R"({"a":{"b":[1]}})", 2, false},
        {"an array in an array too deep", R"({"a":[[[]]]})", 3, false},
        {"depth 0", "{}", 0, false},
        {"a name twice", R"({"a":1,"b":2,"a":3})", 1, false},
        {"a name twice, the same text escaped", R"({"a":1,"\u0061":1})", 1, false},
        {"a name twice in an inner object", R"({"x":[{"a":1,"a":1}]})", 3, false},
        {"an array", "[1]", 1, false},
        {"a string", R"("{}")", 1, false},
        {"a number", "1", 1, false},
        {"null", "null", 1, false},
        {"nothing", "", 1, false},
        {"only blanks", "  ", 1, false},
        {"text after the object", R"({"a":1} x)", 1, false},
        {"a second object", R"({"a":1}{})", 1, false},
        {"cut short", R"({"a":1)", 1, false},
        {"a trailing comma", R"({"a":1,})", 1, false},
        {"a comment", "{/* c */}", 1, false},
        {"single quotes", "{'a':1}", 1, false},
        {"a bad escape", R"({"a":"\x"})", 1, false},
        {"a lone surrogate", R"({"a":"\ud800"})", 1, false},
        {"a raw control character", "{\"a\":\"\x01\"}", 1, false},
        {"a byte that is not UTF-8", "{\"a\":\"\xff\"}", 1, false},
        {"an overlong encoding", "{\"a\":\"\xc0\xaf\"}", 1, false},
        {"a NUL byte after the object", std::string("{}\0", 3), 1, false},
        {"text after a NUL byte", std::string("{}\0{\"a\":1}", 10), 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A refusal does not say which rule was broken, so each row needs a limit that leaves only
        // the rule it is about: the inner object with a name twice sits at depth 3 and gets 3.
        const auto value = parse_object(row.body, row.max_depth);
        EXPECT_EQ(value.has_value(), row.taken);
        if (value) {
            EXPECT_TRUE(value->is_object());
        }
    }
    // What is taken reads as it was written.
    const auto value = parse_object(R"({"name":"vlan 100","ports":[3,4],"id":18446744073709551615})", 2);
    // Stops the test here, since the lines below read through the optional.
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at("name"), "vlan 100");
    EXPECT_EQ(value->at("ports"), nlohmann::json::array({3, 4}));
    EXPECT_EQ(value->at("id").get<std::uint64_t>(), 18446744073709551615u);
}

}  // namespace
}  // namespace webserver::util::json
