/*
 * Runs the four configuration actions against temporary copies of the three files and a command
 * runner that only records. A test builds a fresh Device, passes its target() to one action, then
 * compares the answer page and its outcome field, the bytes left in the files and the ordered list
 * of commands. Expected file texts are derived from the baselines through replace(), so a rewrite
 * that strays onto another line shows up as a difference. Where the command list alone can't prove
 * that a rewrite fell between two commands, vbrm_seen does.
 */
#include "backend/config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/respond.hpp"

#include "config_files.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using multipart::MultipartRequestIpAddr;
using multipart::MultipartRequestLeaveTime;
using multipart::MultipartRequestPort;
using multipart::MultipartRequestVLAN;

// The commands as std::string, so they can stand directly in the vectors compared with
// Device::commands.
const std::string kRemount(kRemountCommand);
const std::string kRestart(kRestartCommand);
const std::string kNetplan(kNetplanCommand);

using testing::put;
using testing::slurp;

// The baseline the rows depend on: eight flags in each list cover ports 0 to 7, and VLAN lines
// exist only for indexes 2, 5 and 15. An index such as 7 or 9 therefore has no line to rewrite.
// Adding a line or a flag here would turn the "no line" and "too short" rows into successes.
const std::string kVbrm =
    "LEAVE_TIME 1000\n"
    "MVRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "MSRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "StaticVlanIds[2] {2,-1}\n"
    "StaticVlanIds[5] {2,10,20,-1}\n"
    "StaticVlanIds[15] {2,30,-1}\n";
// The flag list opens with "{" here and with "=" in the vbrm file, so the two kinds of list need
// separate handling when a port's flag is located.
const std::string kPqtm8 =
    "CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}\n"
    "CONF_NEIGHBOR_PROPDELAY_THRESH 800\n";
// The indentation of one, two and three blanks matters: the rewritten eth1 block comes out with
// two and three, so it fits this text without shifting.
const std::string kNetplanDhcp = "network:\n ethernets:\n  eth1:\n   dhcp4: yes\n";

// A device in a temporary directory whose commands are only recorded, each with the vbrm
// file as it was when the command ran (so the order of commands and rewrites shows).
class Device : public testing::ConfigFiles {
public:
    Device() : ConfigFiles(kVbrm, kPqtm8, kNetplanDhcp) {}

    // Runs parallel to commands: entry i is the vbrm file as command i found it, because the base
    // records the line and then calls ran() once for it.
    std::vector<std::string> vbrm_seen;
    // Set before the action is called to make each command fail as if the shell itself were not
    // found.
    bool shell_missing = false;

private:
    // The snapshot is taken before the failure is decided, so a command that fails still leaves
    // its entry in vbrm_seen.
    Result<> ran(std::string_view) override {
        vbrm_seen.push_back(file("vbrm.conf"));
        if (shell_missing) return ServerError::io({ENOENT, std::system_category()});
        return {};
    }
};

// Compares the whole page text with what respond_refer builds for the message and target, and the
// outcome field separately, since a failure is also an ordinary response here and not an error
// Result.
void expect_page(const Result<http::Response>& r, const std::string& message, const char* target,
                 Outcome outcome = Outcome::Success) {
    // A fatal assertion leaves only this helper, which keeps value() from being read on an error;
    // the calling test goes on with its own checks.
    ASSERT_TRUE(r.ok()) << r.error().diagnostic();
    EXPECT_EQ(r.value().text(), respond_refer(message, target).text());
    EXPECT_EQ(r.value().headers().get(kOutcomeField), to_string(outcome));
}

// Changes the first occurrence only. The text in "from" must be present: otherwise find gives npos
// and std::string::replace throws std::out_of_range, so a row that no longer matches its baseline
// can't pass unnoticed.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The port field of this form is the index in the file itself, while the message names the port as
// index minus 2: index 9 is reported as port 7, and -3 as port -5. In the port form below, the
// same offset is applied the other way round.
TEST(ConfigureVlan, RewritesOnePortBetweenRemountAndRestart) {
    struct Row {
        const char* name;
        std::int32_t vlan, port;
        std::string after;
        std::string missing;  // the line named when nothing changed
    };
    // A list keeps its leading 2 and closing -1 whatever is written between them. Rows for 5 and
    // 15 together show that one index is not mistaken for the other. The row that sets 30 on index
    // 15 leaves the file as it was and still succeeds, so success depends on what the line holds
    // and not on whether the bytes changed.
    const Row rows[] = {
        {"VLAN 0 clears the list", 0, 5,
         replace(kVbrm, "StaticVlanIds[5] {2,10,20,-1}", "StaticVlanIds[5] {2,-1}"), ""},
        {"a VLAN replaces the list", 100, 5,
         replace(kVbrm, "StaticVlanIds[5] {2,10,20,-1}", "StaticVlanIds[5] {2,100,-1}"), ""},
        {"port 15 only", 7, 15,
         replace(kVbrm, "StaticVlanIds[15] {2,30,-1}", "StaticVlanIds[15] {2,7,-1}"), ""},
        {"the line already holds it", 30, 15, kVbrm, ""},
        {"no line for the port", 100, 9, kVbrm, "StaticVlanIds[9] {2,…,-1} for port 7"},
        {"negative index", 100, -3, kVbrm, "StaticVlanIds[-3] {2,…,-1} for port -5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        auto r = configure_vlan(MultipartRequestVLAN{row.vlan, row.port}, dev.target());
        // An empty "missing" marks a row that expects success; any other text is the part of the
        // failure message that names the absent line.
        if (row.missing.empty())
            expect_page(r, "VLAN configured!", "/config");
        else
            expect_page(r,
                        "VLAN not configured: there is no line " + row.missing + " in " +
                            dev.path("vbrm.conf").string() + ".",
                        "/config", Outcome::Failure);
        EXPECT_EQ(dev.file("vbrm.conf"), row.after);
        EXPECT_EQ(dev.commands, (std::vector<std::string>{kRemount, kRestart}));
        // The first snapshot must be the untouched file and the second the finished one, which
        // places the rewrite after the remount and before the restart.
        EXPECT_EQ(dev.vbrm_seen, (std::vector<std::string>{kVbrm, row.after}));
    }
}

// A rewrite that fails here becomes a failure page holding the error's text, not an error Result,
// and the restart follows regardless. The file is not created by the attempt either.
TEST(ConfigureVlan, FailedRewriteShowsItsTextAndStillRestarts) {
    Device dev;
    fs::remove(dev.path("vbrm.conf"));
    auto r = configure_vlan(MultipartRequestVLAN{100, 5}, dev.target());
    expect_page(r, "No such file or directory (os error 2)", "/config", Outcome::Failure);
    EXPECT_EQ(dev.commands, (std::vector<std::string>{kRemount, kRestart}));
    EXPECT_FALSE(fs::exists(dev.path("vbrm.conf")));
}

// Unlike a failed rewrite, a command that can't be started ends the action with an error Result.
// The remount comes first, so the file is still the baseline.
TEST(ConfigureVlan, ShellThatCannotStartIsAnError) {
    Device dev;
    dev.shell_missing = true;
    auto r = configure_vlan(MultipartRequestVLAN{100, 5}, dev.target());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ServerError::Kind::IOError);
    EXPECT_EQ(dev.file("vbrm.conf"), kVbrm);
}

// Builds the form from strings because the action does the parsing itself. An empty optional field
// means the setting is left alone; "ports" has no such meaning and is refused when empty.
MultipartRequestPort port_form(std::string ports, std::string vlanadd = "", std::string vlandel = "",
                               std::string avbenable = "", std::string ptpthresh = "",
                               std::string mrpleave = "") {
    MultipartRequestPort f;
    f.ports = std::move(ports);
    f.vlanadd = std::move(vlanadd);
    f.vlandel = std::move(vlandel);
    f.avbenable = std::move(avbenable);
    f.ptpthresh = std::move(ptpthresh);
    f.mrpleave = std::move(mrpleave);
    return f;
}

// Covers how one form spreads over two files: the VLAN line, both MRP flags and the leave time are
// in the vbrm file, the gPTP flag and the threshold in the pqtm8 file.
TEST(ConfigurePorts, RewritesTheLinesOfThePort) {
    struct Row {
        const char* name;
        MultipartRequestPort form;
        std::string vbrm, pqtm8;
    };
    // Port 3 maps to StaticVlanIds[5], that is port plus 2. Its flag lies 2 * 3 = 6 characters
    // into a list, since every flag takes one digit and one comma; counting the opening character
    // gives 7 for "=" lists, and the blank before "{" gives 8 for the other. A VLAN is written as
    // entered, so "0100" is not shortened to 100. With both vlanadd and vlandel set, the deletion
    // has the last word.
    const Row rows[] = {
        {"only ports: nothing changes", port_form("3"), kVbrm, kPqtm8},
        {"vlanadd as entered, leading zeros kept", port_form("3", "0100"),
         replace(kVbrm, "StaticVlanIds[5] {2,10,20,-1}", "StaticVlanIds[5] {2,0100,-1}"), kPqtm8},
        {"vlanadd then vlandel ends cleared", port_form("3", "100", "1"),
         replace(kVbrm, "StaticVlanIds[5] {2,10,20,-1}", "StaticVlanIds[5] {2,-1}"), kPqtm8},
        {"port 3 flags at offsets 8 and 7", port_form("3", "", "", "0"),
         replace(replace(kVbrm, "MVRP_ENABLE=1,1,1,1", "MVRP_ENABLE=1,1,1,0"), "MSRP_ENABLE=1,1,1,1",
                 "MSRP_ENABLE=1,1,1,0"),
         replace(kPqtm8, "{1,1,1,1", "{1,1,1,0")},
        {"port 0 flags", port_form("0", "", "", "0"),
         replace(replace(kVbrm, "MVRP_ENABLE=1", "MVRP_ENABLE=0"), "MSRP_ENABLE=1", "MSRP_ENABLE=0"),
         replace(kPqtm8, "{1", "{0")},
        {"device-wide values", port_form("+1", "", "", "", "1200", "4000"),
         replace(kVbrm, "LEAVE_TIME 1000", "LEAVE_TIME 4000"),
         replace(kPqtm8, "THRESH 800", "THRESH 1200")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        auto r = configure_ports(row.form, dev.target());
        expect_page(r, "Ports configured!", "/settings/ports");
        EXPECT_EQ(dev.file("vbrm.conf"), row.vbrm);
        EXPECT_EQ(dev.file("pqtm8.conf"), row.pqtm8);
        EXPECT_EQ(dev.commands, (std::vector<std::string>{kRemount, kRestart}));
        // Only the first snapshot is checked: no rewrite may come before the remount.
        EXPECT_EQ(dev.vbrm_seen.front(), kVbrm);
    }
}

// The form reader leaves these fields unchecked: the action alone keeps "$", line feeds and
// pattern characters out of the files, and touches no file when any field is bad.
// Every setting is read back once the rewrites have run; the answer names each one that does
// not hold and why, and each one that does when only some do.
TEST(ConfigurePorts, SettingsThatDidNotChangeAreNamed) {
    struct Row {
        const char* name;
        std::string vbrm, pqtm8;
        MultipartRequestPort form;
        std::string message;  // {vbrm} and {pqtm8} stand for the files' paths
    };
    // Here MVRP_ENABLE is gone and MSRP_ENABLE has flags for ports 0 and 1 only, so one form for
    // port 3 meets both reasons for a flag that can't be set.
    const std::string no_lists = replace(replace(kVbrm, "MVRP_ENABLE=1,1,1,1,1,1,1,1\n", ""),
                                         "MSRP_ENABLE=1,1,1,1,1,1,1,1\n", "MSRP_ENABLE=1,1\n");
    // Port 9 is past the eight baseline flags. In the partial row the gPTP list has exactly four
    // flags, so port 3 is its last valid one. Port 5 looks for index 5 + 2 = 7, which has no line.
    // Settings are listed in a fixed order within each group: VLAN, gPTP flag, MVRP, MSRP,
    // threshold, leave time.
    const Row rows[] = {
        {"flag lists too short for the port", kVbrm, kPqtm8, port_form("9", "", "", "0"),
         "Ports not configured.<br>Not changed: "
         "gPTP flag of port 9 (the CONF_PTP_PORT_ENABLED list in {pqtm8} is too short for port 9); "
         "MVRP flag of port 9 (the MVRP_ENABLE list in {vbrm} is too short for port 9); "
         "MSRP flag of port 9 (the MSRP_ENABLE list in {vbrm} is too short for port 9)."},
        {"a partial change says which part", no_lists, "CONF_PTP_PORT_ENABLED {1,1,1,1}\n",
         port_form("3", "100", "", "0", "900", "4000"),
         "Ports partly configured.<br>Changed: static VLAN of port 3, gPTP flag of port 3, "
         "MRP leave time.<br>Not changed: "
         "MVRP flag of port 3 (there is no MVRP_ENABLE line in {vbrm}); "
         "MSRP flag of port 3 (the MSRP_ENABLE list in {vbrm} is too short for port 3); "
         "gPTP propagation-delay threshold (there is no CONF_NEIGHBOR_PROPDELAY_THRESH line in {pqtm8})."},
        {"no line for the port's VLAN", kVbrm, kPqtm8, port_form("5", "", "1"),
         "Ports not configured.<br>Not changed: static VLAN of port 5 "
         "(there is no line StaticVlanIds[7] {2,…,-1} for port 5 in {vbrm})."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        put(dev.path("vbrm.conf"), row.vbrm);
        put(dev.path("pqtm8.conf"), row.pqtm8);
        auto r = configure_ports(row.form, dev.target());
        std::string message = row.message;
        // The directory name is random for each Device, so the paths can be filled in only now.
        // The inner loop replaces until the key is gone, as a path may occur several times; it
        // ends because the inserted paths don't contain the key.
        for (auto [key, file] : {std::pair{"{vbrm}", "vbrm.conf"}, std::pair{"{pqtm8}", "pqtm8.conf"}})
            for (std::size_t at; (at = message.find(key)) != std::string::npos;)
                message.replace(at, std::string_view(key).size(), dev.path(file).string());
        // A partial change is reported as a failure too; only the message tells it apart from a
        // form where nothing took effect.
        expect_page(r, message, "/settings/ports", Outcome::Failure);
        // The rewrites and the restart ran as for a full success.
        EXPECT_EQ(dev.commands, (std::vector<std::string>{kRemount, kRestart}));
    }
}

// The fields are checked after the remount but before the first rewrite, which is why the remount
// is the one command left behind.
TEST(ConfigurePorts, RefusesEveryBadFieldBeforeAnyRewrite) {
    struct Row {
        const char* name;
        MultipartRequestPort form;
        ServerError::Kind kind;
    };
    using K = ServerError::Kind;
    // Numbers that parse but fall outside the VLAN range, such as 2, 4095 and -5, give
    // InvalidVlanRange; text that doesn't convert gives ConversionError. For port 1073741824, 2p+1
    // is 2147483649, beyond a signed 32-bit integer, so it must be refused before an offset is
    // computed. A single leading "+" is accepted for ports, as "+1" above shows, but "+-1" is not,
    // and mrpleave takes no sign at all.
    const Row rows[] = {
        {"vlanadd 2", port_form("3", "2", "", "0", "900", "900"), K::InvalidVlanRange},
        {"vlanadd 4095", port_form("3", "4095"), K::InvalidVlanRange},
        {"vlanadd 5000 with a valid rest", port_form("3", "5000", "1", "1", "1", "1"), K::InvalidVlanRange},
        {"vlanadd -5", port_form("3", "-5"), K::InvalidVlanRange},
        {"vlanadd with a dollar", port_form("3", "$1"), K::ConversionError},
        {"vlanadd too large", port_form("3", "99999999999"), K::ConversionError},
        {"ports empty", port_form(""), K::ConversionError},
        {"ports not a number", port_form("abc", "100"), K::ConversionError},
        {"ports negative", port_form("-1", "100"), K::ConversionError},
        {"ports +-1", port_form("+-1"), K::ConversionError},
        {"ports whose 2p+1 overflows", port_form("1073741824", "100"), K::ConversionError},
        {"avbenable two characters", port_form("3", "100", "", "10"), K::ConversionError},
        {"avbenable a dollar", port_form("3", "", "", "$"), K::ConversionError},
        {"ptpthresh with a line feed", port_form("3", "100", "", "", "800\nX 1"), K::ConversionError},
        {"ptpthresh with a pattern character", port_form("3", "", "", "", ".*"), K::ConversionError},
        {"mrpleave with a dollar", port_form("3", "100", "", "", "", "${1}"), K::ConversionError},
        {"mrpleave signed", port_form("3", "", "", "", "", "+5"), K::ConversionError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        auto r = configure_ports(row.form, dev.target());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), row.kind);
        EXPECT_EQ(dev.file("vbrm.conf"), kVbrm);
        EXPECT_EQ(dev.file("pqtm8.conf"), kPqtm8);
        EXPECT_EQ(dev.commands, std::vector<std::string>{kRemount});
    }
}

// Nothing is rolled back: rewrites run one after another, and an I/O error returns at once. This
// differs from configure_vlan, which turns the same error into a page and still restarts.
TEST(ConfigurePorts, FirstFailedRewriteEndsTheAction) {
    Device dev;
    fs::remove(dev.path("pqtm8.conf"));
    // The form sets a VLAN in the vbrm file, then a flag in the missing pqtm8 file, then a leave
    // time in the vbrm file again, so the surviving text shows exactly where the action stopped.
    auto r = configure_ports(port_form("3", "100", "", "0", "", "4000"), dev.target());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ServerError::Kind::IOError);
    EXPECT_EQ(r.error().cause(), std::error_code(ENOENT, std::system_category()));
    // The VLAN rewrite before the failure stays; the leave time after it and the restart never ran.
    EXPECT_EQ(dev.file("vbrm.conf"),
              replace(kVbrm, "StaticVlanIds[5] {2,10,20,-1}", "StaticVlanIds[5] {2,100,-1}"));
    EXPECT_EQ(dev.commands, std::vector<std::string>{kRemount});
}

// The mode is compared exactly: only "MILAN" selects 5000, and any other text, even "milan" or
// nothing, selects 1000.
TEST(SwitchAvnuMilan, WritesTheLeaveTimeOfTheMode) {
    struct Row {
        std::string mode;
        const char* leave;
        std::string message;
    };
    // The mode is free text that is echoed in the page, so markup characters must come back
    // escaped. It is not written to the file, so "$1" with a line feed leaves no trace there.
    const Row rows[] = {
        {"MILAN", "5000", "Switched to MILAN!"},
        {"milan", "1000", "Switched to milan!"},
        {"AVB", "1000", "Switched to AVB!"},
        {"", "1000", "Switched to !"},
        {"<b>&'\"x", "1000", "Switched to &lt;b&gt;&amp;&#x27;&quot;x!"},
        {"$1\n", "1000", "Switched to $1\n!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        Device dev;
        auto r = switch_avnu_milan(MultipartRequestLeaveTime{row.mode}, dev.target());
        expect_page(r, row.message, "/config");
        // For the 1000 rows this equals the baseline, so they also show that a value already in
        // place counts as switched.
        EXPECT_EQ(dev.file("vbrm.conf"),
                  replace(kVbrm, "LEAVE_TIME 1000", std::string("LEAVE_TIME ") + row.leave));
        // This action issues no remount, only the restart.
        EXPECT_EQ(dev.commands, std::vector<std::string>{kRestart});
    }
}

// A file without the line is left byte for byte as it was; the setting is not appended, and the
// restart still runs.
TEST(SwitchAvnuMilan, NoLeaveTimeLineIsAFailure) {
    Device dev;
    put(dev.path("vbrm.conf"), "JOIN_TIME 200\n");
    auto r = switch_avnu_milan(MultipartRequestLeaveTime{"MILAN"}, dev.target());
    expect_page(r,
                "Mode not switched: there is no LEAVE_TIME line in " + dev.path("vbrm.conf").string() + ".",
                "/config", Outcome::Failure);
    EXPECT_EQ(dev.file("vbrm.conf"), "JOIN_TIME 200\n");
    EXPECT_EQ(dev.commands, std::vector<std::string>{kRestart});
}

// The byte 0xFF can't occur in UTF-8, so the file is rejected on reading and must keep its bytes.
// The error's text becomes the page, and the restart has run all the same.
TEST(SwitchAvnuMilan, FailedRewriteShowsItsTextAfterTheRestart) {
    Device dev;
    put(dev.path("vbrm.conf"), "LEAVE_TIME \xFF\n");
    auto r = switch_avnu_milan(MultipartRequestLeaveTime{"MILAN"}, dev.target());
    expect_page(r, "stream did not contain valid UTF-8", "/config", Outcome::Failure);
    EXPECT_EQ(dev.file("vbrm.conf"), "LEAVE_TIME \xFF\n");
    EXPECT_EQ(dev.commands, std::vector<std::string>{kRestart});
}

// The eth1 block is replaced as a whole, and the single command afterwards is the netplan one.
TEST(SwitchDhcpStatic, WritesTheBlockOfTheMode) {
    const std::string static5 = "network:\n ethernets:\n  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]\n";
    struct Row {
        const char* name;
        std::string before;
        MultipartRequestIpAddr form;
        std::string after;
    };
    const Row rows[] = {
        {"dhcp to static", kNetplanDhcp, {"static", "10.0.0.5"}, static5},
        {"canonical address", kNetplanDhcp, {"static", "+10.00.0.005"}, static5},
        {"static back to dhcp leaves an empty line", static5, {"dhcp", "0.0.0.0"},
         "network:\n ethernets:\n  eth1:\n   dhcp4: yes\n\n"},
        {"indentation is rewritten", "    eth1:\n\tdhcp4: yes\n\tx: 1\nrest\n", {"dhcp", "1.2.3.4"},
         "  eth1:\n   dhcp4: yes\n\nrest\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        put(dev.path("01-eth1.yaml"), row.before);
        auto r = switch_dhcp_static(row.form, dev.target());
        expect_page(r, "Switched eth1 to " + row.form.mode + "!", "/config");
        EXPECT_EQ(dev.file("01-eth1.yaml"), row.after);
        EXPECT_EQ(dev.commands, std::vector<std::string>{kNetplan});
    }
}

// Separates three outcomes: a refused form returns an error and leaves the file alone, a failed
// rewrite gives a failure page without running netplan, and a file with no eth1 block gives a
// failure page after netplan has run.
TEST(SwitchDhcpStatic, RefusalsAndFailures) {
    // Mode names are case-sensitive here, and an unknown one is refused instead of falling back to
    // a default as switch_avnu_milan does.
    for (const char* mode : {"DHCP", "Static", ""}) {
        SCOPED_TRACE(mode);
        Device dev;
        auto r = switch_dhcp_static(MultipartRequestIpAddr{mode, "1.2.3.4"}, dev.target());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(dev.file("01-eth1.yaml"), kNetplanDhcp);
        EXPECT_TRUE(dev.commands.empty());
    }
    {
        // Only what the form reader lets through may reach the file; anything else is refused.
        Device dev;
        auto r = switch_dhcp_static(MultipartRequestIpAddr{"static", "1.2.3.4/8$"}, dev.target());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ServerError::Kind::InvalidIpAddress);
        EXPECT_EQ(dev.file("01-eth1.yaml"), kNetplanDhcp);
    }
    {
        // With the file gone the rewrite fails, and netplan is not run, in contrast to the restart
        // that follows a failed rewrite in configure_vlan.
        Device dev;
        fs::remove(dev.path("01-eth1.yaml"));
        auto r = switch_dhcp_static(MultipartRequestIpAddr{"dhcp", "0.0.0.0"}, dev.target());
        expect_page(r, "No such file or directory (os error 2)", "/config", Outcome::Failure);
        EXPECT_TRUE(dev.commands.empty());
    }
    {
        // Nothing to rewrite: netplan still runs, and the answer says why nothing changed.
        Device dev;
        put(dev.path("01-eth1.yaml"), "network:\n");
        auto r = switch_dhcp_static(MultipartRequestIpAddr{"static", "1.2.3.4"}, dev.target());
        expect_page(r,
                    "eth1 not switched: there is no eth1 block in " + dev.path("01-eth1.yaml").string() + ".",
                    "/config", Outcome::Failure);
        EXPECT_EQ(dev.file("01-eth1.yaml"), "network:\n");
        EXPECT_EQ(dev.commands, std::vector<std::string>{kNetplan});
    }
}

}  // namespace
}  // namespace webserver::backend
