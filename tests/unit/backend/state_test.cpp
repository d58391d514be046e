/*
 * Checks that read_config_state reports what the configuration files hold, and that
 * InstalledVersion asks for the package version no more often than needed. The configuration tests
 * start from the three shipped files, change them through the actions or overwrite them by hand,
 * and read the state anew, so each value compared has passed through a file. An unset value means
 * unknown, which is kept apart from an empty VLAN list. The version tests feed in dpkg's answers
 * and count the queries while a status file is replaced, rewritten and removed.
 */
#include "backend/state.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_files.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::put;
using Ids = std::vector<std::string>;

// The files as the device ships them: a line per port and full flag lists.
const std::string kVbrm =
    "JOIN_TIME 200\n"
    "LEAVE_TIME 1000\n"
    "MVRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "MSRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "StaticVlanIds[0] {2,-1}\n"
    "StaticVlanIds[1] {2,-1}\n"
    "StaticVlanIds[2] {2,-1}\n"
    "StaticVlanIds[3] {2,-1}\n"
    "StaticVlanIds[4] {2,-1}\n"
    "StaticVlanIds[5] {2,-1}\n"
    "StaticVlanIds[6] {2,-1}\n"
    "StaticVlanIds[7] {2,-1}\n"
    "StaticVlanIds[8] {2,-1}\n"
    "StaticVlanIds[9] {2,-1}\n";
const std::string kPqtm8 =
    "CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}\n"
    "CONF_NEIGHBOR_PROPDELAY_THRESH 800\n";
const std::string kNetplan = "network:\n ethernets:\n  eth1:\n   dhcp4: yes\n";

// The actions and the reader get the same target(), and state() reads again on each call, so a
// test sees an action's effect by calling it afterwards.
class Files : public testing::ConfigFiles {
public:
    Files() : ConfigFiles(kVbrm, kPqtm8, kNetplan) {}
    ConfigState state() { return read_config_state(target()); }
};

// Fills in the port alone; a test then sets just the fields it wants changed. The form counts
// ports from 0, unlike configure_vlan, which is given port + 2.
multipart::MultipartRequestPort port_form(int port) {
    multipart::MultipartRequestPort f;
    f.ports = std::to_string(port);
    return f;
}

// Whatever an action writes, the reader reads back, for every port the pages offer; the
// other ports read as before.
TEST(ConfigState, ReadsBackWhatEachActionWrote) {
    for (int port = 0; port < kPortCount; ++port) {
        SCOPED_TRACE("port " + std::to_string(port));
        // Fresh files for each port: flags cleared for port 0 would otherwise still be 0 when port
        // 1 checks that the others kept theirs.
        Files files;
        ConfigState before = files.state();
        ASSERT_TRUE(before.problems.empty());
        // The shipped {2,-1} reads as a known, empty list: neither the leading 2 nor the closing
        // -1 is reported as an id.
        EXPECT_EQ(before.ports[port].vlans, Ids{});
        EXPECT_EQ(before.ports[port].gptp, "1");

        // Port n has the line StaticVlanIds[n + 2], so port 0 uses index 2 and port 7 index 9.
        ASSERT_TRUE(configure_vlan({100, port + 2}, files.target()).ok());
        EXPECT_EQ(files.state().ports[port].vlans, Ids{"100"});

        auto form = port_form(port);
        form.vlanadd = "0300";  // written as entered
        form.avbenable = "0";
        ASSERT_TRUE(configure_ports(form, files.target()).ok());
        ConfigState after = files.state();
        // The new id replaces the 100 set before instead of joining it, and its leading zero
        // survives because ids are kept as text.
        EXPECT_EQ(after.ports[port].vlans, Ids{"0300"});
        // The single avbenable field clears three flags, which lie in two files: gptp in
        // pqtm8.conf, mvrp and msrp in vbrm.conf.
        EXPECT_EQ(after.ports[port].gptp, "0");
        EXPECT_EQ(after.ports[port].mvrp, "0");
        EXPECT_EQ(after.ports[port].msrp, "0");
        // All ports share one line per flag, so changing one entry means rewriting a line that
        // holds the others' values too.
        for (int other = 0; other < kPortCount; ++other) {
            if (other == port) continue;
            EXPECT_EQ(after.ports[other].vlans, Ids{});
            EXPECT_EQ(after.ports[other].gptp, "1");
            EXPECT_EQ(after.ports[other].mvrp, "1");
            EXPECT_EQ(after.ports[other].msrp, "1");
        }

        // VLAN 0 empties the port's list; it does not add an id 0.
        ASSERT_TRUE(configure_vlan({0, port + 2}, files.target()).ok());
        EXPECT_EQ(files.state().ports[port].vlans, Ids{});
    }
}

TEST(ConfigState, ReadsBackTheDeviceWideValues) {
    Files files;
    EXPECT_EQ(files.state().leave_time, "1000");
    EXPECT_EQ(files.state().ptp_threshold, "800");

    ASSERT_TRUE(switch_avnu_milan({"MILAN"}, files.target()).ok());
    EXPECT_EQ(files.state().leave_time, "5000");
    // The form has to name a port, but these two values belong to the whole device. The 3000
    // replaces the 5000 that the switch to MILAN wrote.
    auto form = port_form(0);
    form.ptpthresh = "1200";
    form.mrpleave = "3000";
    ASSERT_TRUE(configure_ports(form, files.target()).ok());
    EXPECT_EQ(files.state().leave_time, "3000");
    EXPECT_EQ(files.state().ptp_threshold, "1200");

    struct Row {
        multipart::MultipartRequestIpAddr form;
        Eth1 expected;
    };
    const Row rows[] = {
        {{"static", "10.0.0.5"}, {"static", "10.0.0.5"}},
        {{"static", "+1.02.3.4"}, {"static", "1.2.3.4"}},
        {{"dhcp", "0.0.0.0"}, {"dhcp", std::nullopt}},
        {{"static", "192.168.1.10"}, {"static", "192.168.1.10"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.form.mode + " " + row.form.ipaddr);
        ASSERT_TRUE(switch_dhcp_static(row.form, files.target()).ok());
        auto eth1 = files.state().eth1;
        ASSERT_TRUE(eth1);
        EXPECT_EQ(eth1->mode, row.expected.mode);
        EXPECT_EQ(eth1->address, row.expected.address);
    }
}

// Hand-edited or damaged files: what is not there reads as unknown, never as a value.
TEST(ConfigState, WhatIsNotThereIsUnknown) {
    struct Row {
        const char* name;
        std::string vbrm, pqtm8, netplan;
        int port;
        // Unset expects unknown; Ids{} expects a line that was found and lists no added id.
        std::optional<Ids> vlans;
        std::optional<std::string> gptp, mvrp, leave;
        std::string eth1_mode;  // "-" for no block
    };
    // Port 3 reads StaticVlanIds[5], so a file with index 2 alone says nothing about it, and a
    // list of three flags ends at port 2. In {2,10-1} the comma before the closing -1 is missing,
    // which makes the whole list unknown rather than giving 10. The leave time is the rest of its
    // line, comment included.
    const Row rows[] = {
        {"no line for the port", "StaticVlanIds[2] {2,-1}\n", kPqtm8, kNetplan, 3, std::nullopt, "1",
         std::nullopt, std::nullopt, "dhcp"},
        {"flag lists too short", "MVRP_ENABLE=1,0\nLEAVE_TIME 1000\n", "CONF_PTP_PORT_ENABLED {1,0,1}\n",
         kNetplan, 3, std::nullopt, std::nullopt, std::nullopt, "1000", "dhcp"},
        {"the last flag of a full list", kVbrm, kPqtm8, kNetplan, 7, Ids{}, "1", "1", "1000", "dhcp"},
        {"a list the actions did not write", "StaticVlanIds[5] {2,10-1}\n", kPqtm8, kNetplan, 3,
         std::nullopt, "1", std::nullopt, std::nullopt, "dhcp"},
        {"several ids", "StaticVlanIds[5] {2,10,20,-1}\n", kPqtm8, kNetplan, 3, Ids{"10", "20"}, "1",
         std::nullopt, std::nullopt, "dhcp"},
        {"no eth1 block", kVbrm, kPqtm8, "network:\n", 0, Ids{}, "1", "1", "1000", "-"},
        {"eth1 neither dhcp nor static", kVbrm, kPqtm8, "  eth1:\n   renderer: x\n", 0, Ids{}, "1",
         "1", "1000", ""},
        {"leave time with a comment", "LEAVE_TIME 1000 # AVB\n", kPqtm8, kNetplan, 0, std::nullopt,
         "1", std::nullopt, "1000 # AVB", "dhcp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Files files;
        put(files.path("vbrm.conf"), row.vbrm);
        put(files.path("pqtm8.conf"), row.pqtm8);
        put(files.path("01-eth1.yaml"), row.netplan);
        ConfigState s = files.state();
        // Missing or malformed entries are no problem in this sense; the list is for files that
        // could not be read as text.
        EXPECT_TRUE(s.problems.empty());
        EXPECT_EQ(s.ports[row.port].vlans, row.vlans);
        EXPECT_EQ(s.ports[row.port].gptp, row.gptp);
        EXPECT_EQ(s.ports[row.port].mvrp, row.mvrp);
        EXPECT_EQ(s.leave_time, row.leave);
        EXPECT_EQ(s.eth1 ? s.eth1->mode : "-", row.eth1_mode);
    }
}

TEST(ConfigState, AFileThatCannotBeReadLeavesItsValuesUnknownAndSaysWhy) {
    Files files;
    fs::remove(files.path("vbrm.conf"));
    // The byte 0xFF never occurs in valid UTF-8, so the file is refused as a whole and the
    // threshold stays unknown.
    put(files.path("pqtm8.conf"), "CONF_NEIGHBOR_PROPDELAY_THRESH \xFF\n");
    ConfigState s = files.state();
    // Checked before indexing; the entries come in the order vbrm.conf, then pqtm8.conf.
    ASSERT_EQ(s.problems.size(), 2u);
    EXPECT_EQ(s.problems[0].file, files.path("vbrm.conf").string());
    EXPECT_EQ(s.problems[0].reason, "No such file or directory (os error 2)");
    EXPECT_EQ(s.problems[1].reason, "stream did not contain valid UTF-8");
    EXPECT_EQ(s.ports[0].vlans, std::nullopt);
    EXPECT_EQ(s.ports[0].gptp, std::nullopt);
    EXPECT_EQ(s.leave_time, std::nullopt);
    EXPECT_EQ(s.ptp_threshold, std::nullopt);
    // The netplan file is intact, so its values are still read: one failed file does not spoil the
    // others.
    ASSERT_TRUE(s.eth1);
    EXPECT_EQ(s.eth1->mode, "dhcp");
}

}  // namespace
}  // namespace webserver::backend

namespace webserver::backend {
namespace {

TEST(InstalledVersion, OnlyAFullyInstalledPackageHasOne) {
    struct Row {
        const char* out;
        std::optional<std::string> version;
    };
    // A version counts only after "ii" and on a single line. A trailing newline is dropped, but
    // two lines give no version instead of the first one's.
    const Row rows[] = {
        {"ii 2.1.0-1", "2.1.0-1"},
        {"ii 2.1.0\n", "2.1.0"},
        {"rc 2.1.0", std::nullopt},  // removed, its configuration files kept
        {"iU 2.1.0", std::nullopt},  // unpacked, not configured
        {"ii ", std::nullopt},
        {"", std::nullopt},
        {"ii 1.0\nii 2.0", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(installed_version(row.out), row.version) << row.out;
}

// dpkg is asked again only when its database was replaced, changed or removed since, or when
// it could not be asked.
TEST(InstalledVersion, DpkgIsAskedAgainOnlyWhenItsDatabaseChanged) {
    std::string tmpl = (fs::temp_directory_path() / "dpkg_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const fs::path status = dir / "status";
    put(status, "Package: kt9avb-armada\n");

    int asked = 0;
    std::optional<std::string> answer = "ii 1.0";
    // The query captures by reference, so the test can change the next answer and count the calls
    // after the object is built.
    InstalledVersion version(status.string(), [&] {
        ++asked;
        return answer;
    });
    EXPECT_EQ(version.get(), "1.0");
    EXPECT_EQ(version.get(), "1.0");
    EXPECT_EQ(asked, 1);

    // An install replaces the file (a new one renamed over it).
    answer = "ii 2.0";
    // The same bytes as before: comparing size or content alone would miss this replacement.
    put(dir / "status-new", "Package: kt9avb-armada\n");
    fs::rename(dir / "status-new", status);
    EXPECT_EQ(version.get(), "2.0");
    EXPECT_EQ(asked, 2);

    // Written in place, one byte longer.
    answer = "ii 2.1";
    // The extra newline changes the size, so the rewrite shows even if both writes fall within one
    // tick of the file's timestamp.
    put(status, "Package: kt9avb-armada\n\n");
    EXPECT_EQ(version.get(), "2.1");
    EXPECT_EQ(version.get(), "2.1");
    EXPECT_EQ(asked, 3);

    // With no answer to keep, both calls below ask again: 3 + 2 = 5.
    answer = std::nullopt;
    fs::remove(status);
    EXPECT_EQ(version.get(), std::nullopt);
    EXPECT_EQ(version.get(), std::nullopt);
    EXPECT_EQ(asked, 5);  // an answer that could not be had is not kept

    // Now the query does answer, though without a version. That result is kept even while the
    // status file is absent, so two calls ask once: 5 + 1 = 6.
    answer = "";
    EXPECT_EQ(version.get(), std::nullopt);
    EXPECT_EQ(version.get(), std::nullopt);
    EXPECT_EQ(asked, 6);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace webserver::backend
