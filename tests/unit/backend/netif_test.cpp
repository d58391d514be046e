/*
 * Checks how network interfaces and their counters are read, from a sysfs tree and from the text
 * of the kernel's net/dev table. The SysNet fixture builds the tree in a temporary directory, with
 * one interface for each way a read can go wrong, and hands its root to read_interfaces. What
 * could not be read must come back as an empty optional and not as zero. The table is passed to
 * parse_net_dev as a string, so that test needs no files.
 */
#include "backend/netif.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent directories first, since an ofstream does not create them and would
// fail without a word. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A sysfs tree as the kernel lays it out: class/net holds links into devices/. eth0 is a
// full, working port; lan1 is down, so its driver refuses speed, duplex and carrier (the
// kernel answers EINVAL: here a directory stands where the file should be read); lan2's
// statistics and address went away while it was read; gone's device vanished after the
// listing; lo is the loopback.
class SysNet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "netif_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        sys_ = tmpl;
        add("eth0", {{"operstate", "up\n"}, {"carrier", "1\n"}, {"speed", "1000\n"}, {"duplex", "full\n"},
                     {"mtu", "1500\n"}, {"address", "02:00:00:00:00:01\n"}});
        const char* stats[] = {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets",
                               "rx_errors", "tx_errors", "rx_dropped", "tx_dropped"};
        // Counter i gets 1000 * (i + 1), so rx_bytes is 1000 and tx_dropped is 8000; with eight
        // different values a mixed-up pair of fields shows.
        for (std::size_t i = 0; i < std::size(stats); ++i)
            write(sys_ / "devices/eth0/statistics" / stats[i], std::to_string(1000 * (i + 1)) + "\n");
        // Replaces the 1000 just written with 2^64 - 1, the largest value an unsigned 64-bit
        // counter can hold. Reading it as a signed number or a double would not give it back.
        write(sys_ / "devices/eth0/statistics/rx_bytes", "18446744073709551615\n");

        add("lan1", {{"operstate", "down\n"}, {"mtu", "1500\n"}, {"address", "02:00:00:00:00:02\n"}});
        for (auto refused : {"speed", "duplex", "carrier"}) fs::create_directories(sys_ / "devices/lan1" / refused);
        write(sys_ / "devices/lan1/statistics/rx_errors", "7\n");

        // No statistics directory and no duplex file are made here, and the address file holds a
        // line feed alone.
        add("lan2", {{"operstate", "unknown\n"}, {"carrier", "0\n"}, {"speed", "-1\n"}, {"mtu", "9000\n"}, {"address", "\n"}});

        fs::create_directories(sys_ / "class/net");
        // A symlink may be made without its target, so the name is listed while nothing can be
        // read behind it.
        fs::create_directory_symlink("../../devices/gone", sys_ / "class/net/gone");
        add("lo", {{"operstate", "unknown\n"}, {"mtu", "65536\n"}});
    }
    void TearDown() override { fs::remove_all(sys_); }

    // Writes the attribute files under devices/ and then links the device into class/net. A name
    // can be added once: making the same link again would throw.
    void add(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> files) {
        for (const auto& [file, text] : files) write(sys_ / "devices" / name / file, text);
        fs::create_directories(sys_ / "class/net");
        // A relative target is resolved from the directory of the link, so ../../ leads from
        // class/net back to the root of the tree.
        fs::create_directory_symlink("../../devices/" + name, sys_ / "class/net" / name);
    }

    fs::path sys_;
};

TEST_F(SysNet, EachInterfaceButTheLoopbackWithWhatCouldBeRead) {
    const std::vector<Interface> found = read_interfaces(sys_);
    // An assertion that stops the test, because the elements are indexed right after it.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].name, "eth0");
    // The result is ordered by name: gone comes second although its link was made after that of
    // lan2.
    EXPECT_EQ(found[1].name, "gone");
    EXPECT_EQ(found[2].name, "lan1");
    EXPECT_EQ(found[3].name, "lan2");

    const Interface& eth0 = found[0];
    EXPECT_EQ(eth0.up, true);
    EXPECT_EQ(eth0.carrier, true);
    EXPECT_EQ(eth0.speed_mbps, 1000);
    EXPECT_EQ(eth0.duplex, "full");
    EXPECT_EQ(eth0.mtu, 1500);
    EXPECT_EQ(eth0.mac, "02:00:00:00:00:01");
    EXPECT_EQ(eth0.rx_bytes, 18446744073709551615u);
    EXPECT_EQ(eth0.tx_bytes, 2000u);
    EXPECT_EQ(eth0.rx_packets, 3000u);
    EXPECT_EQ(eth0.tx_packets, 4000u);
    EXPECT_EQ(eth0.rx_errors, 5000u);
    EXPECT_EQ(eth0.tx_errors, 6000u);
    EXPECT_EQ(eth0.rx_dropped, 7000u);
    EXPECT_EQ(eth0.tx_dropped, 8000u);

    // Vanished after the listing: nothing but its name is known.
    const Interface& gone = found[1];
    // The optionals are tested for holding a value, so even a carrier of false would fail here.
    EXPECT_FALSE(gone.up || gone.carrier || gone.speed_mbps || gone.duplex || gone.mtu || gone.mac);
    EXPECT_FALSE(gone.rx_bytes || gone.tx_bytes || gone.rx_errors || gone.tx_dropped);

    const Interface& lan1 = found[2];
    EXPECT_EQ(lan1.up, false);
    EXPECT_EQ(lan1.carrier, std::nullopt);
    EXPECT_EQ(lan1.speed_mbps, std::nullopt);
    EXPECT_EQ(lan1.duplex, std::nullopt);
    EXPECT_EQ(lan1.mtu, 1500);
    EXPECT_EQ(lan1.rx_errors, 7u);
    // One counter file is there and this one is not: each counter stands or falls by itself.
    EXPECT_EQ(lan1.rx_bytes, std::nullopt);

    // operstate "unknown" is not up; the kernel's -1 is no speed; an empty address is none.
    const Interface& lan2 = found[3];
    EXPECT_EQ(lan2.up, false);
    EXPECT_EQ(lan2.carrier, false);
    EXPECT_EQ(lan2.speed_mbps, std::nullopt);
    EXPECT_EQ(lan2.mac, std::nullopt);
    EXPECT_EQ(lan2.mtu, 9000);
    EXPECT_EQ(lan2.rx_bytes, std::nullopt);
}

TEST_F(SysNet, NoNetClassMeansNoInterfaces) {
    fs::remove_all(sys_ / "class");
    EXPECT_TRUE(read_interfaces(sys_).empty());
}

TEST(NetDev, CountersOfEachLineButTheLoopback) {
    // Eight receive columns come first, so the bytes sent are the ninth number: 2000 for eth0. The
    // two heading lines have no colon, bad0 has too few numbers and bad1 has a letter in the
    // sixteenth column; all of these are passed over without spoiling the lines around them.
    const std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:     100       1    0    0    0     0          0         0      100       1    0    0    0     0       0          0\n"
        "  eth0: 1000 10 1 2 0 0 0 3 2000 20 4 5 0 0 0 0\n"
        "wszd1234567890:12345678901234 30 0 0 0 0 0 0 5 6 0 0 0 0 0 0\n"
        "  bad0: 1 2 3\n"
        "  bad1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n"
        "\n";
    const std::vector<NetCounters> got = parse_net_dev(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "eth0");
    EXPECT_EQ((std::vector<std::uint64_t>{got[0].rx_bytes, got[0].rx_packets, got[0].rx_errors, got[0].rx_dropped,
                                          got[0].tx_bytes, got[0].tx_packets, got[0].tx_errors, got[0].tx_dropped}),
              (std::vector<std::uint64_t>{1000, 10, 1, 2, 2000, 20, 4, 5}));
    // Long numbers run into the colon.
    EXPECT_EQ(got[1].name, "wszd1234567890");
    // Larger than 32 bits can hold.
    EXPECT_EQ(got[1].rx_bytes, 12345678901234u);
    EXPECT_EQ(got[1].tx_bytes, 5u);
}

}  // namespace
}  // namespace webserver::backend
