#include "backend/sysinfo.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "backend/monitoring.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A proc and sys tree of a small board: no swap, one idle core, an SSD partition at the root,
// a removable USB disk, a file system whose device the block layer does not know, and mounts
// that are no storage, are gone or are a single file.
class SysTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "sysinfo_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        roots_ = {dir_ / "proc", dir_ / "sys"};
        for (auto d : {"root", "usb", "odd dir", "tmp"}) fs::create_directories(dir_ / "mnt" / d);
        std::ofstream(dir_ / "mnt" / "file") << "a program bound over another";
        const std::string m = (dir_ / "mnt").string();

        write(roots_.proc / "meminfo",
              "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\n"
              "SwapTotal:          0 kB\nSwapFree:           0 kB\n");
        write(roots_.proc / "stat",
              "cpu  300 0 100 5600 0 0 0 0 0 0\n"
              "cpu0 0 0 0 5000 0 0 0 0 0 0\n"
              "cpu1 300 0 100 600 0 0 0 0 0 0\n"
              "intr 12345\n");
        write(roots_.proc / "filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n\tbtrfs\n");
        write(roots_.proc / "self" / "mountinfo",
              "20 1 179:2 / " + m + "/root rw,relatime - ext4 /dev/mmcblk0p2 rw\n"
              "21 20 8:1 / " + m + "/usb rw shared:5 master:2 - vfat /dev/sda1 rw\n"
              "22 20 0:40 / " + m + "/odd\\040dir rw - btrfs /dev/weird rw\n"
              "23 20 0:22 / " + m + "/tmp rw - tmpfs tmpfs rw\n"
              "24 20 7:0 / " + m + "/gone rw - ext4 /dev/loop0 rw\n"
              "25 20 179:2 /bin/true " + m + "/file rw - ext4 /dev/mmcblk0p2 rw\n");

        const fs::path dev = roots_.sys / "devices";
        write(dev / "mmc/block/mmcblk0/queue/rotational", "0\n");
        write(dev / "mmc/block/mmcblk0/removable", "0\n");
        write(dev / "mmc/block/mmcblk0/mmcblk0p2/partition", "2\n");
        write(dev / "usb/block/sda/queue/rotational", "1\n");
        write(dev / "usb/block/sda/removable", "1\n");
        write(dev / "usb/block/sda/sda1/partition", "1\n");
        fs::create_directories(roots_.sys / "dev/block");
        fs::create_directory_symlink("../../devices/mmc/block/mmcblk0/mmcblk0p2",
                                     roots_.sys / "dev/block/179:2");
        fs::create_directory_symlink("../../devices/usb/block/sda/sda1", roots_.sys / "dev/block/8:1");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    SysinfoRoots roots_;
};

TEST_F(SysTree, ReportHeadOfATestBoard) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
    // The free space of a live file system moves while the test runs (other writers): only the
    // size is compared exactly.
    const std::string total = std::to_string(std::uint64_t(st.f_blocks) * st.f_frsize) + " B";
    const std::string space = "FREE/" + total;
    const std::string m = (dir_ / "mnt").string();

    SystemInfo info = read_system_info(roots_);
    // Everything in the tree lies on one file system, so every disk shows its figures.
    const std::string head =
        std::regex_replace(report_head(info), std::regex(": [0-9]+/" + total), ": " + space);
    EXPECT_EQ(head,
              "System Monitoring: <br>=> disks:<br>"
              "Disk(\"/dev/mmcblk0p2\")[FS: ['e', 'x', 't', '4']][Type: SSD][removable: no] mounted on \"" +
                  m + "/root\": " + space + "<br>"
              "Disk(\"/dev/sda1\")[FS: ['v', 'f', 'a', 't']][Type: HDD][removable: yes] mounted on \"" +
                  m + "/usb\": " + space + "<br>"
              "Disk(\"/dev/weird\")[FS: ['b', 't', 'r', 'f', 's']][Type: Unknown(-1)][removable: no] mounted on \"" +
                  m + "/odd dir\": " + space + "<br>"
              "=> RAM usage:<br>"
              "total memory: 1024000 bytes<br>"
              "used memory : 409600 bytes<br>"
              "total swap  : 0 bytes<br>"
              "used swap   : 0 bytes<br>"
              "=> CPU usage:<br>cpu0: 0%<br>cpu1: 40%<br>"
              "=> Services:<br>");
}

TEST_F(SysTree, MissingFilesGiveAnEmptySnapshot) {
    SystemInfo info = read_system_info({dir_ / "nothing", dir_ / "nothing"});
    EXPECT_TRUE(info.disks.empty());
    EXPECT_TRUE(info.cpus.empty());
    EXPECT_EQ(info.memory.total, 0u);
    EXPECT_EQ(report_head(info),
              "System Monitoring: <br>=> disks:<br>=> RAM usage:<br>total memory: 0 bytes<br>"
              "used memory : 0 bytes<br>total swap  : 0 bytes<br>used swap   : 0 bytes<br>"
              "=> CPU usage:<br>=> Services:<br>");
}

TEST_F(SysTree, UnusualRotationalValueIsUnknownWithThatCode) {
    write(roots_.sys / "devices/x/block/sdz/queue/rotational", "7\n");
    fs::create_directory_symlink("../../devices/x/block/sdz", roots_.sys / "dev/block/65:144");
    bool removable = true;
    StorageKind k = storage_kind(roots_, "65:144", "/dev/sdz", &removable);
    EXPECT_EQ(k.kind, StorageKind::Kind::Unknown);
    EXPECT_EQ(k.code, 7);
    EXPECT_FALSE(removable);
    // Known by name only (/dev/root style sources need the number; btrfs needs the name).
    fs::create_directories(roots_.sys / "class/block");
    fs::create_directory_symlink("../../devices/usb/block/sda/sda1", roots_.sys / "class/block/sda1");
    EXPECT_EQ(storage_kind(roots_, "0:99", "/dev/sda1", &removable).kind, StorageKind::Kind::Hdd);
    EXPECT_TRUE(removable);
}

struct UsageRow {
    const char* name;
    CpuTimes first;
    CpuTimes second;
    float percent;
};

TEST(CpuUsage, FromTwoReadings) {
    const UsageRow rows[] = {
        // Back to back: nothing passed, the average since boot is the figure.
        {"same reading", {"cpu0", 250, 750}, {"cpu0", 250, 750}, 25.0f},
        // One tick in the window would say 0 % or 100 %; the since-boot figure stands.
        {"one busy tick", {"cpu0", 250, 750}, {"cpu0", 251, 750}, 100.0f * 251 / 1001},
        {"window of 100 ticks", {"cpu0", 100, 900}, {"cpu0", 175, 925}, 75.0f},
        {"never busy", {"cpu0", 0, 5000}, {"cpu0", 0, 5001}, 0.0f},
        {"no ticks at all", {"cpu0", 0, 0}, {"cpu0", 0, 0}, 0.0f},
        // iowait stepping back must not wrap around into a huge window.
        {"idle went back", {"cpu0", 500, 1000}, {"cpu0", 500, 990}, 100.0f * 500 / 1490},
        {"core not in first reading", {"cpu9", 1, 1}, {"cpu0", 30, 70}, 30.0f},
    };
    for (const auto& row : rows) {
        auto out = cpu_usage({row.first}, {row.second});
        ASSERT_EQ(out.size(), 1u) << row.name;
        EXPECT_EQ(out[0].name, row.second.name) << row.name;
        EXPECT_FLOAT_EQ(out[0].percent, row.percent) << row.name;
    }
}

TEST(CpuTimes, GuestTimeIsNotCountedTwice) {
    std::string tmpl = (fs::temp_directory_path() / "cputimes.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    // user nice system idle iowait irq softirq steal guest guest_nice
    write(dir / "stat", "cpu 1 1 1 1 1 1 1 1 1 1\ncpu0 10 20 30 400 50 6 7 8 9 11\ncpu1 5 0 0 5\n");
    auto t = read_cpu_times(dir);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].name, "cpu0");
    EXPECT_EQ(t[0].busy, 10u + 20 + 30 + 6 + 7 + 8);
    EXPECT_EQ(t[0].idle, 450u);
    EXPECT_EQ(t[1].busy, 5u);  // older kernels write fewer fields
    EXPECT_EQ(t[1].idle, 5u);
    fs::remove_all(dir);
}

TEST(MountTable, OctalEscapesAreUndone) {
    EXPECT_EQ(unescape_mount_field("/media/my\\040disk"), "/media/my disk");
    EXPECT_EQ(unescape_mount_field("a\\011b\\012c\\134d"), "a\tb\nc\\d");
    EXPECT_EQ(unescape_mount_field("trailing\\04"), "trailing\\04");
    EXPECT_EQ(unescape_mount_field("\\9"), "\\9");
}

}  // namespace
}  // namespace webserver::backend
