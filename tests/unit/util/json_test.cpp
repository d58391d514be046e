#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace webserver::util::json {
namespace {

TEST(JsonWriter, PlacesCommasAndNests) {
    Writer w;
    w.begin_object();
    w.key("a").number(1);
    w.key("b").begin_array().number(std::uint64_t{18446744073709551615u}).null().boolean(false).end_array();
    w.key("c").begin_object().end_object();
    w.key("d").begin_array().begin_object().key("x").string("y").end_object().begin_array().end_array().end_array();
    w.key("e").optional(std::optional<int>()).key("f").optional(std::optional<std::string>("z"));
    w.key("g").number(12.5).key("h").number(std::nan("")).key("i").number(-3);
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"a":1,"b":[18446744073709551615,null,false],"c":{},"d":[{"x":"y"},[]],)"
              R"("e":null,"f":"z","g":12.5,"h":null,"i":-3})");
}

TEST(JsonString, EscapesWhatCannotStandInAString) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"a\nb\tc\r", R"("a\nb\tc\r")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"</script>", R"("<\/script>")"},
        {"a/b", R"("a/b")"},
        {"Grüße …", "\"Grüße …\""},
    };
    for (const Row& row : rows) {
        std::string out;
        append_string(out, row.in);
        EXPECT_EQ(out, row.out) << row.in;
    }
}

}  // namespace
}  // namespace webserver::util::json
