/*
 * Checks the text of the metrics page against fixed input. A small fake proc tree is written to a
 * temporary directory, and the page is rendered from it and from a filled MetricsInput. The tree
 * is then deleted and the same input rendered again, so the second text shows what remains without
 * the device files.
 */
#include "backend/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

TEST(Metrics, LabelValuesAreEscaped) {
    // The second literal is not raw, so the input holds a real line feed, which must come out as a
    // backslash and the letter n.
    EXPECT_EQ(label_value(R"(/mnt/a "b"\c)" "\nd"), R"(/mnt/a \"b\"\\c\nd)");
}

TEST(Metrics, CountsAndDeviceFiguresAreWritten) {
    std::string tmpl = (fs::temp_directory_path() / "metrics_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path proc = fs::path(tmpl) / "proc";
    fs::create_directories(proc);
    std::ofstream(proc / "stat") << "cpu  300 0 100 5600 20 0 0 0 0 0\ncpu0 300 0 100 5600 20 0 0 0 0 0\n";
    // Used memory is total less available: (1000 - 600) kB * 1024 = 409600 bytes.
    std::ofstream(proc / "meminfo") << "MemTotal: 1000 kB\nMemAvailable: 600 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    std::ofstream(proc / "uptime") << "1234.56 999.00\n";

    MetricsInput in;
    in.version = "1.2.3";
    in.server.answered = {{http::Version::Http11, 200, 7}, {http::Version::Http20, 404, 2}};
    in.server.connections_open = 3;
    in.server.connections_shed = 4;
    in.logins = {1, 2, 0, 5};
    in.roots = {proc, fs::path(tmpl) / "sys"};
    const std::string text = metrics_text(in);
    // At 100 ticks a second the 300 user ticks give 3 seconds; the rate is asked for because it
    // belongs to the system.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    // The expected texts end in a line feed, so that a value of 3 is not found inside 31.
    for (const std::string& line : {
             std::string("webserver_build_info{version=\"1.2.3\"} 1\n"),
             std::string("webserver_http_requests_total{protocol=\"HTTP/1.1\",code=\"200\"} 7\n"),
             std::string("webserver_http_requests_total{protocol=\"HTTP/2\",code=\"404\"} 2\n"),
             std::string("webserver_connections_open 3\n"),
             std::string("webserver_connections_shed_total 4\n"),
             std::string("webserver_login_attempts_total{outcome=\"busy\"} 5\n"),
             "device_cpu_seconds_total{mode=\"user\"} " + std::to_string(int(300 / ticks)) + "\n",
             std::string("device_memory_bytes{kind=\"used\"} 409600\n"),
             std::string("device_uptime_seconds 1234\n"),
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // Files that cannot be read leave their metrics out, and nothing else.
    fs::remove_all(proc);
    const std::string bare = metrics_text(in);
    EXPECT_EQ(bare.find("device_"), std::string::npos) << bare;
    EXPECT_NE(bare.find("webserver_connections_open 3\n"), std::string::npos);
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace webserver::backend
