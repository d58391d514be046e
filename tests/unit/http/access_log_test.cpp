/*
 * Checks the access line in two stages. The first test formats hand-made records and compares the
 * whole text, including escaping, rounding and the widest values. The second sends a Request
 * through log_access and reads what the logger puts on stderr, so it also covers how headers and
 * address reach the line and how the log filter treats its target. That filter is state shared
 * through log::init, which is why the second test sets it again at its end.
 */
#include "http/access_log.hpp"

#include <gtest/gtest.h>

#include "http/log.hpp"

namespace webserver::http {
namespace {

TEST(AccessLine, ExactLayout) {
    // Empty address, referer and user agent each print as "-", the latter two inside their quotes.
    // Seconds have six decimals, so 0.0000004 becomes 0.000000.
    const std::pair<AccessRecord, std::string_view> cases[] = {
        {{"192.0.2.7", "GET", "/config?x=1", Version::Http11, 200, 1234, "https://10.0.0.2/",
          "Mozilla/5.0 (X11)", 0.000412},
         R"x(192.0.2.7 "GET /config?x=1 HTTP/1.1" 200 1234 "https://10.0.0.2/" "Mozilla/5.0 (X11)" 0.000412)x"},
        {{"", "POST", "/login", Version::Http20, 404, 0, "", "", 1.5},
         R"x(- "POST /login HTTP/2.0" 404 0 "-" "-" 1.500000)x"},
        {{"::1", "HEAD", "/", Version::Http10, 304, 0, "", "curl/7.88", 0.0000004},
         R"x(::1 "HEAD / HTTP/1.0" 304 0 "-" "curl/7.88" 0.000000)x"},
        // Bytes from 0x80 up stay as they are; DEL and a tab deep inside long texts do not.
        {{"::1", "GET", "/caf\xc3\xa9/long-name-of-a-file\x7f.html", Version::Http11, 200, 0, "",
          "Mozilla/5.0 (X11; Linux)\tEvil", 0.5},
         "::1 \"GET /caf\xc3\xa9/long-name-of-a-file\\x7f.html HTTP/1.1\" 200 0 \"-\" "
         "\"Mozilla/5.0 (X11; Linux)\\x09Evil\" 0.500000"},
        // Rounded to the microsecond, a carry reaching the whole seconds.
        {{"::1", "GET", "/", Version::Http11, 200, 0, "", "", 0.0123456789},
         R"x(::1 "GET / HTTP/1.1" 200 0 "-" "-" 0.012346)x"},
        {{"::1", "GET", "/", Version::Http11, 200, 0, "", "", 9.9999996},
         R"x(::1 "GET / HTTP/1.1" 200 0 "-" "-" 10.000000)x"},
        // Client text cannot break out of its quotes or its line.
        {{"10.0.0.9", "GET", "/a\"b", Version::Http11, 200, 5, "x\\y", "evil\"\n1.2.3.4 \"GET",
          12.25},
         R"x(10.0.0.9 "GET /a\"b HTTP/1.1" 200 5 "x\\y" "evil\"\x0a1.2.3.4 \"GET" 12.250000)x"},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(format_access_line(record), expected);

    // Every byte of every client text escaped to four, the widest numbers: the line is written
    // in room sized beforehand.
    const std::string controls(300, '\x1f');
    // Each byte 0x1f turns into the four characters \x1f, so 300 bytes become 1200, and the five
    // text fields together 6000.
    std::string escaped;
    for (int i = 0; i < 300; ++i) escaped += "\\x1f";
    // The smallest int is written as a difference because 2147483648 itself does not fit an int.
    // The seconds stay just under the half microsecond that would round up to 1000000000.000000.
    const AccessRecord widest{controls, controls, controls, Version::Http11, -2147483647 - 1,
                              18446744073709551615ull, controls, controls, 999999999.9999994};
    EXPECT_EQ(format_access_line(widest), escaped + " \"" + escaped + " " + escaped +
                                              " HTTP/1.1\" -2147483648 18446744073709551615 \"" +
                                              escaped + "\" \"" + escaped + "\" 999999999.999999");
}

TEST(AccessLog, OneInfoRecordUnderTheAccessTarget) {
    Headers h;
    // The headers go in with User-Agent first, while the line expects the referer first: the
    // layout sets the order, not the request.
    h.add("User-Agent", "test-agent");
    h.add("Referer", "https://10.0.0.2/config");
    Request request("GET", "/config/vlan?x=1", Version::Http11, std::move(h), "192.0.2.1");

    log::init("info", "never");
    ::testing::internal::CaptureStderr();
    log_access(request, 200, 512, 0.25);
    std::string out = ::testing::internal::GetCapturedStderr();
    const std::string line =
        R"x(192.0.2.1 "GET /config/vlan?x=1 HTTP/1.1" 200 512 "https://10.0.0.2/config" "test-agent" 0.250000)x";
    // Only the end of the record is compared exactly; what precedes the target is left open, and
    // the level is looked for separately below.
    EXPECT_TRUE(out.ends_with(" webserver_zq417::access] " + line + "\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_NE(out.find(" INFO  "), std::string::npos) << out;

    // The directive for the access target overrides the general info level. The record is written
    // at info, below warn, so nothing may come out.
    log::init("info,webserver_zq417::access=warn", "never");
    ::testing::internal::CaptureStderr();
    log_access(request, 200, 512, 0.25);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Puts the plain filter back so that tests running later in the same process do not inherit
    // the silenced target.
    log::init("info", "never");
}

}  // namespace
}  // namespace webserver::http
