/*
 * Checks the system report in its two forms, the page with br tags and the plain text copy, along
 * with the formatting of percentages and disk lines. The fixture builds a temporary directory with
 * a one-line proc/stat and a setup whose commands are small shell lines. A test may alter that
 * setup before it calls get_monitoring. That one call returns the page, writes the copy and runs
 * both commands.
 */
#include "backend/monitoring.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

struct PercentRow {
    float value;
    const char* text;
};

TEST(FormatPercent, ShortestPlainDecimalThatReadsBack) {
    const PercentRow rows[] = {
        {0.0f, "0"},
        {12.5f, "12.5"},
        {100.0f, "100"},
        {0.1f, "0.1"},
        {100.0f / 3, "33.333332"},
        // Nine significant digits are needed to tell these floats from their neighbours.
        {std::bit_cast<float>(std::uint32_t{0x41736b62}), "15.2137165"},
        {std::bit_cast<float>(std::uint32_t{0x4128a041}), "10.5391245"},
        // No exponent, however small.
        {1e-6f, "0.000001"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(format_percent(row.value), row.text);
        // Reading the text back must give the very same float: 100/3 needs 33.333332, because
        // 33.33333 already reads as the float below it.
        EXPECT_EQ(std::stof(format_percent(row.value)), row.value) << row.text;
    }
}

struct DiskRow {
    const char* name;
    Disk disk;
    std::string line;
};

TEST(DiskLine, Layout) {
    using K = StorageKind::Kind;
    // In the escapes row the length 10 is given because the mount point holds a zero byte, at
    // which a plain C string would end. In the last row the lone byte ff becomes U+FFFD, while the
    // valid pair c3 a9 is kept.
    const DiskRow rows[] = {
        {"plain", {"/dev/mmcblk0p1", "ext4", {K::Ssd, 0}, false, "/", 512, 960},
         "Disk(\"/dev/mmcblk0p1\")[FS: ['e', 'x', 't', '4']][Type: SSD][removable: no] mounted on \"/\": 512/960 B"},
        {"removable unknown", {"/dev/sdb1", "vfat", {K::Unknown, -1}, true, "/media/usb", 0, 0},
         "Disk(\"/dev/sdb1\")[FS: ['v', 'f', 'a', 't']][Type: Unknown(-1)][removable: yes] mounted on \"/media/usb\": 0/0 B"},
        {"escapes", {"/dev/sd\"a", "x'\\", {K::Hdd, 0}, false, std::string("/m\\n\t\n\x01\x7f\0z", 10), 1, 2},
         "Disk(\"/dev/sd\\\"a\")[FS: ['x', '\\'', '\\\\']][Type: HDD][removable: no] mounted on "
         "\"/m\\\\n\\t\\n\\u{1}\\u{7f}\\0z\": 1/2 B"},
        // The report is a page: a mount point named like markup stays text.
        {"markup", {"/dev/sdc", "ext4", {K::Ssd, 0}, true, "/media/<b>&", 1, 2},
         "Disk(\"/dev/sdc\")[FS: ['e', 'x', 't', '4']][Type: SSD][removable: yes] mounted on "
         "\"/media/&lt;b&gt;&amp;\": 1/2 B"},
        {"not UTF-8", {"/dev/sdd", "ext4", {K::Ssd, 0}, false, "/media/\xff\xc3\xa9", 1, 2},
         "Disk(\"/dev/sdd\")[FS: ['e', 'x', 't', '4']][Type: SSD][removable: no] mounted on "
         "\"/media/\xEF\xBF\xBD\xC3\xA9\": 1/2 B"},
    };
    for (const auto& row : rows) EXPECT_EQ(disk_line(row.disk), row.line) << row.name;
}

class Monitoring : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X letters in place, so it needs a writable string, and dir_ can
        // take the name only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "monitoring_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "proc");
        // Nothing but idle ticks, 100 of them, so the usage comes to 0%.
        std::ofstream(dir_ / "proc" / "stat") << "cpu0 0 0 0 100\n";
        // The services command prints the two lines that end the report. The top command writes a
        // file itself, so the content of that file shows that it was run.
        setup_ = {
            .roots = {dir_ / "proc", dir_ / "sys"},
            .sysinfo_log = dir_ / "sysinfo.log",
            .services_command = "printf 'unit <a> running\\nDate line\\n'",
            .top_command = "echo listing > '" + (dir_ / "top.log").string() + "'",
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened reads as empty text.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    MonitoringSetup setup_;
};

TEST_F(Monitoring, ReportPlainTextCopyAndListing) {
    std::ofstream(setup_.sysinfo_log) << std::string(10000, 'x');  // truncated, not overwritten in place
    auto report = get_monitoring(setup_);
    ASSERT_TRUE(report.ok());
    const std::string tail = "=> CPU usage:<br>cpu0: 0%<br>=> Services:<br>unit <a> running<br>Date line<br>";
    ASSERT_TRUE(report.value().ends_with(tail)) << report.value();
    const std::string log = read(setup_.sysinfo_log);
    EXPECT_TRUE(log.starts_with("System Monitoring: \n=> disks:\n=> RAM usage:\n")) << log;
    EXPECT_TRUE(log.ends_with("=> CPU usage:\ncpu0: 0%\n=> Services:\nunit <a> running\nDate line\n")) << log;
    EXPECT_EQ(log.find("<br>"), std::string::npos);
    EXPECT_EQ(read(dir_ / "top.log"), "listing\n");
}

TEST_F(Monitoring, UnwritableCopyIsIgnored) {
    // The parent directory does not exist, so the copy cannot be created.
    setup_.sysinfo_log = dir_ / "missing" / "sysinfo.log";
    auto report = get_monitoring(setup_);
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report.value().starts_with("System Monitoring: <br>"));
    EXPECT_FALSE(fs::exists(setup_.sysinfo_log));
}

TEST_F(Monitoring, JunkOutputIsShownNotFatal) {
    // The shell's printf turns the octal escapes into a zero byte and the byte ff. The exit status
    // 3 must not cost the output.
    setup_.services_command = "printf 'a\\000b\\377\\n'; exit 3";
    auto report = get_monitoring(setup_);
    ASSERT_TRUE(report.ok());
    // The length is given to keep the zero byte: 16 for the heading with its tag, 3 for a, zero
    // and b, 3 for U+FFFD and 4 for the last tag make 26.
    EXPECT_TRUE(report.value().ends_with(std::string("=> Services:<br>a\0b\xEF\xBF\xBD<br>", 26)));
}

}  // namespace
}  // namespace webserver::backend
