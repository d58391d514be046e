/*
 * Checks that configuration actions leave a history of changed lines and that an entry can be
 * reverted from those lines alone. Most tests build a Device over a temporary directory, run
 * actions through act, which hands the collected line changes to the history, then read the
 * entries back and pass one to revert_entry. Entries are listed newest first, so front() is the
 * latest change and back() the oldest. The device also logs the commands it is asked to run, so a
 * test clears that log before the step whose commands it checks. The last tests cover the
 * history's file format, its size limit and its errors.
 */
#include "backend/history.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "backend/actions.hpp"
#include "backend/config.hpp"
#include "backend/respond.hpp"

#include "config_files.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// The expected changes below quote these lines literally, so text and rows must be edited
// together. VLAN 10 at index 5 and LEAVE_TIME 1000 are also the values the test of a rewrite
// without effect sets again. Index 15 appears in no expected change, which shows that an edit of
// index 5 leaves it alone.
const std::string kVbrm =
    "LEAVE_TIME 1000\n"
    "MVRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "MSRP_ENABLE=1,1,1,1,1,1,1,1\n"
    "StaticVlanIds[5] {2,10,-1}\n"
    "StaticVlanIds[15] {2,30,-1}\n";
const std::string kPqtm8 =
    "CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}\n"
    "CONF_NEIGHBOR_PROPDELAY_THRESH 800\n";
const std::string kDhcp = "network:\n ethernets:\n  eth1:\n   dhcp4: yes\n";
// One line longer than kDhcp, so a switch to dhcp has to deal with a block that shrinks.
const std::string kStatic = "network:\n ethernets:\n  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]\n";

// The three files and the history in a temporary directory; commands are only recorded.
class Device : public testing::ConfigFiles {
public:
    explicit Device(const std::string& netplan = kDhcp) : ConfigFiles(kVbrm, kPqtm8, netplan) {}
    // Joins the three texts, so that one string comparison notices a difference in any of them.
    std::string files() const { return file("vbrm.conf") + "|" + file("pqtm8.conf") + "|" + file("01-eth1.yaml"); }
};

using Action = std::function<Result<http::Response>(const ConfigTarget&, std::vector<LineChange>*)>;

// The lambdas of these factories capture by value, because an Action is run long after the
// factory's arguments are gone.
Action vlan(std::int32_t id, std::int32_t index) {
    return [=](const ConfigTarget& t, std::vector<LineChange>* c) {
        return configure_vlan({id, index}, t, c);
    };
}
Action ports(multipart::MultipartRequestPort form) {
    return [=](const ConfigTarget& t, std::vector<LineChange>* c) { return configure_ports(form, t, c); };
}
Action milan(std::string mode) {
    return [=](const ConfigTarget& t, std::vector<LineChange>* c) { return switch_avnu_milan({mode}, t, c); };
}
Action address(std::string mode, std::string ip) {
    return [=](const ConfigTarget& t, std::vector<LineChange>* c) {
        return switch_dhcp_static({mode, ip}, t, c);
    };
}

// Runs an action and records its changes as the handler does.
void act(Device& dev, const Action& action, const std::string& name) {
    // The ASSERT macros return from the function they stand in, which therefore has to return
    // void. Only r.ok() is checked here, so an action that answers with a failure page passes this
    // point; the callers notice it by the files or the entries.
    std::vector<LineChange> changes;
    auto r = action(dev.target(), &changes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(dev.history().record("dev", name, changes), std::nullopt);
}

// Keeps three cases apart: "error" when there is no response at all, the field's value when there
// is one, and an empty string when the response lacks the field. A refused revert is a response
// with the value "failure", not an error.
std::string outcome(const Result<http::Response>& r) {
    return r.ok() ? std::string(r.value().headers().get(kOutcomeField).value_or("")) : "error";
}

TEST(History, EachActionIsRecordedAndRevertedToTheSameBytes) {
    struct Row {
        const char* name;
        std::string netplan;
        Action action;
        std::vector<LineChange> changes;  // as recorded, the directory left out of "file"
        std::string reload;               // the command that makes the change take effect
    };
    // Ports count from zero: port "3" switches the fourth flag, so 1,1,1,1,1,1,1,1 becomes
    // 1,1,1,0,1,1,1,1. Its VLAN list is the one at index 5.
    multipart::MultipartRequestPort both;
    both.ports = "3";
    both.vlanadd = "100";
    both.avbenable = "0";
    both.ptpthresh = "900";
    // Adding and clearing in one request touches the same line twice. The recorded change must run
    // from the first text, {2,10,-1}, to the last, {2,-1}, without the step in between.
    multipart::MultipartRequestPort set_then_clear;
    set_then_clear.ports = "3";
    set_then_clear.vlanadd = "100";
    set_then_clear.vlandel = "x";
    const std::string restart(kRestartCommand), netplan(kNetplanCommand);
    const Row rows[] = {
        {"vlan", kDhcp, vlan(100, 5),
         {{"vbrm.conf", "StaticVlanIds[5] {2,10,-1}", "StaticVlanIds[5] {2,100,-1}"}}, restart},
        {"ports over both files", kDhcp, ports(both),
         {{"vbrm.conf", "StaticVlanIds[5] {2,10,-1}", "StaticVlanIds[5] {2,100,-1}"},
          {"pqtm8.conf", "CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}", "CONF_PTP_PORT_ENABLED {1,1,1,0,1,1,1,1}"},
          {"vbrm.conf", "MVRP_ENABLE=1,1,1,1,1,1,1,1", "MVRP_ENABLE=1,1,1,0,1,1,1,1"},
          {"vbrm.conf", "MSRP_ENABLE=1,1,1,1,1,1,1,1", "MSRP_ENABLE=1,1,1,0,1,1,1,1"},
          {"pqtm8.conf", "CONF_NEIGHBOR_PROPDELAY_THRESH 800", "CONF_NEIGHBOR_PROPDELAY_THRESH 900"}},
         restart},
        {"ports: one line set twice is one change", kDhcp, ports(set_then_clear),
         {{"vbrm.conf", "StaticVlanIds[5] {2,10,-1}", "StaticVlanIds[5] {2,-1}"}}, restart},
        {"milan", kDhcp, milan("MILAN"), {{"vbrm.conf", "LEAVE_TIME 1000", "LEAVE_TIME 5000"}}, restart},
        {"address to static", kDhcp, address("static", "10.0.0.7"),
         {{"01-eth1.yaml", "  eth1:\n   dhcp4: yes\n", "  eth1:\n   dhcp4: no\n   addresses: [10.0.0.7/24]\n"}},
         netplan},
        // The block is one line shorter: the empty line it leaves is part of the change.
        {"address to dhcp", kStatic, address("dhcp", ""),
         {{"01-eth1.yaml", "  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]", "  eth1:\n   dhcp4: yes\n"}},
         netplan},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev(row.netplan);
        const std::string before = dev.files();
        act(dev, row.action, "x");
        const std::string after = dev.files();

        auto listing = dev.history().entries();
        ASSERT_EQ(listing.entries.size(), 1u);
        HistoryEntry entry = listing.entries[0];
        std::vector<LineChange> expected = row.changes;
        // Each Device has its own directory, so the full path can only be filled in once the
        // device exists. The comparison that follows also fixes the order of the changes.
        for (LineChange& c : expected) c.file = dev.path(c.file.c_str());
        EXPECT_EQ(entry.changes, expected);

        // Drops the action's own commands, so that the check below sees only those of the revert.
        dev.commands.clear();
        // Unlike act, the test makes no call to record the revert: revert_entry does that through
        // this object and reports a failure to do so in unrecorded.
        ChangeRecord record = dev.record();
        auto r = revert_entry(entry, dev.target(), record);
        EXPECT_EQ(outcome(r), "success");
        EXPECT_EQ(record.unrecorded, std::nullopt);
        EXPECT_EQ(dev.files(), before);
        // The remount comes first, then a single reload, even where the entry spans two files.
        EXPECT_EQ(dev.commands, (std::vector<std::string>{std::string(kRemountCommand), row.reload}));
        EXPECT_FALSE(fs::exists(dev.journal().path()));

        // The revert is itself a change, recorded with its lines the other way round, and
        // reverting it brings the action's result back.
        HistoryEntry revert = dev.history().entries().entries[0];
        EXPECT_EQ(revert.action, "revert");
        EXPECT_EQ(revert.id, entry.id + 1);
        // The order in which a revert lists its changes is left open, so both sides are sorted by
        // file, before and after.
        auto sorted = [](std::vector<LineChange> changes) {
            std::sort(changes.begin(), changes.end(), [](const LineChange& a, const LineChange& b) {
                return std::tie(a.file, a.before, a.after) < std::tie(b.file, b.before, b.after);
            });
            return changes;
        };
        std::vector<LineChange> undone = expected;
        // For the vlan row the undone change reads from {2,100,-1} to {2,10,-1}.
        for (LineChange& c : undone) std::swap(c.before, c.after);
        EXPECT_EQ(sorted(revert.changes), sorted(undone));
        ChangeRecord again = dev.record();
        EXPECT_EQ(outcome(revert_entry(revert, dev.target(), again)), "success");
        EXPECT_EQ(dev.files(), after);
    }
}

TEST(History, ARewriteThatChangesNothingRecordsNothing) {
    Device dev;
    // Index 5 already holds VLAN 10 and AVB keeps LEAVE_TIME at 1000, so both actions succeed with
    // an empty change list. Recording such a list is no error, and it does not even create the
    // history file.
    act(dev, vlan(10, 5), "vlan");
    act(dev, milan("AVB"), "milan");
    EXPECT_TRUE(dev.history().entries().entries.empty());
    EXPECT_FALSE(fs::exists(dev.path("history")));
}

// A password change is recorded by account and time alone, between the line changes, and a
// revert of it writes nothing and runs nothing.
TEST(History, AnEventIsRecordedWithoutLinesAndNeverReverted) {
    Device dev;
    act(dev, vlan(100, 5), "vlan");
    ASSERT_EQ(dev.history().record_event("alice", "password"), std::nullopt);
    act(dev, vlan(200, 5), "vlan");
    const std::vector<HistoryEntry> entries = dev.history().entries().entries;
    ASSERT_EQ(entries.size(), 3u);
    // Events draw from the same id sequence as line changes: the two vlan actions get 1 and 3, the
    // event 2.
    EXPECT_EQ(std::tie(entries[1].id, entries[1].user, entries[1].action), std::make_tuple(2u, "alice", "password"));
    EXPECT_TRUE(entries[1].changes.empty());
    EXPECT_EQ(entries[0].id, 3u);

    const std::string files = dev.files();
    dev.commands.clear();
    ChangeRecord record = dev.record();
    EXPECT_FALSE(revertable(entries[1], dev.target()));
    // Without lines to judge by, the entry asks for the higher access.
    EXPECT_EQ(revert_access(entries[1]), Access::Privileged);
    EXPECT_EQ(outcome(revert_entry(entries[1], dev.target(), record)), "failure");
    EXPECT_EQ(dev.files(), files);
    EXPECT_TRUE(dev.commands.empty());
    EXPECT_EQ(dev.history().entries().entries.size(), 3u);
}

TEST(History, RevertIsRefusedWhenALineChangedSince) {
    multipart::MultipartRequestPort both;
    both.ports = "3";
    both.vlanadd = "100";
    both.ptpthresh = "900";
    multipart::MultipartRequestPort threshold;  // only pqtm8, the second file of the entry
    threshold.ports = "3";
    threshold.ptpthresh = "950";
    struct Row {
        const char* name;
        Action first, later;
        const char* named;  // the line the page names
    };
    const Row rows[] = {
        {"the same line", vlan(100, 5), vlan(200, 5), "“StaticVlanIds[5] {2,100,-1}”"},
        // The first file is already put back when the second refuses: it must be undone.
        {"a line of the second file", ports(both), ports(threshold),
         "“CONF_NEIGHBOR_PROPDELAY_THRESH 900”"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev;
        act(dev, row.first, "first");
        act(dev, row.later, "later");
        const std::string now = dev.files();
        // The oldest entry, whose result the later action has overwritten at least in part.
        const HistoryEntry first = dev.history().entries().entries.back();
        dev.commands.clear();
        ChangeRecord record = dev.record();
        auto r = revert_entry(first, dev.target(), record);
        EXPECT_EQ(outcome(r), "failure");
        ASSERT_TRUE(r.ok());
        EXPECT_NE(r.value().text().find(row.named), std::string::npos) << r.value().text();
        EXPECT_EQ(dev.files(), now);
        EXPECT_EQ(dev.history().entries().entries.size(), 2u);
        // The remount has run by the time the mismatch is found, but with nothing changed no
        // reload may follow.
        EXPECT_EQ(dev.commands, std::vector<std::string>{std::string(kRemountCommand)});
    }
}

// Both the action's name and its lines count. The same VLAN line is open to a "vlan" entry but
// privileged under "ports", while for a "revert" entry one privileged line among the changes is
// enough.
TEST(History, RevertNeedsTheAccessOfWhatItWrites) {
    const LineChange vlan{"v", "StaticVlanIds[5] {2,-1}", "StaticVlanIds[5] {2,100,-1}"};
    const LineChange milan{"v", "LEAVE_TIME 1000", "LEAVE_TIME 5000"};
    const LineChange leave{"v", "LEAVE_TIME 1000", "LEAVE_TIME 1234"};  // only the port form sets this
    const LineChange flag{"p", "CONF_PTP_PORT_ENABLED {1,1}", "CONF_PTP_PORT_ENABLED {1,0}"};
    const LineChange eth1{"n", "  eth1:\n   dhcp4: yes\n", "  eth1:\n   dhcp4: no\n   addresses: [1.2.3.4/24]\n"};
    const struct {
        const char* action;
        std::vector<LineChange> changes;
        bool privileged;
    } rows[] = {
        {"vlan", {vlan}, false},
        {"milan", {milan}, false},
        {"address", {eth1}, false},
        {"ports", {vlan}, true},
        {"restore", {milan}, true},
        {"revert", {vlan, milan, eth1}, false},
        {"revert", {vlan, flag}, true},
        {"revert", {leave}, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(revert_access({1, "t", "u", row.action, row.changes}) == Access::Privileged, row.privileged)
            << row.action << " " << row.changes.back().after;
}

TEST(History, RevertNeverWritesOutsideTheConfigurationFiles) {
    Device dev;
    put(dev.path("other"), "x\n");
    // The file really holds the line "x" that the entry claims to have written, so a mismatch
    // cannot be the reason for the refusal; only the path is.
    HistoryEntry forged{1, "t", "dev", "vlan", {{dev.path("other"), "y", "x"}}};
    ChangeRecord record = dev.record();
    auto r = revert_entry(forged, dev.target(), record);
    EXPECT_EQ(outcome(r), "failure");
    EXPECT_EQ(slurp(dev.path("other")), "x\n");
    // Here the refusal comes before the remount, unlike that of a line changed since.
    EXPECT_TRUE(dev.commands.empty());
    // The history's list offers no revert for it, nor for an entry without a change.
    EXPECT_FALSE(revertable(forged, dev.target()));
    EXPECT_FALSE(revertable({2, "t", "dev", "vlan", {}}, dev.target()));
    // No line "x" exists in vbrm.conf, yet the entry counts as revertable: this check looks at the
    // path and leaves the lines to revert_entry.
    EXPECT_TRUE(revertable({3, "t", "dev", "vlan", {{dev.path("vbrm.conf"), "y", "x"}}}, dev.target()));
}

TEST(History, TheFileReadsBackWhatWasWrittenAndKeepsTheNewest) {
    // Picks values that could break a line-based format: a space in a path, a real line break
    // beside a literal backslash and n, a lone newline, an empty text, an entry without changes
    // and one with a journal id.
    const std::vector<HistoryEntry> entries = {
        {7, "2026-01-02T03:04:05Z", "dév", "address",
         {{"/etc/a b", "back\\slash\r\nand \\n literally", "\n"}, {"/etc/x", "", "after"}}},
        {8, "2026-01-02T03:04:06Z", "dev", "vlan", {}},
        {9, "2026-01-02T03:04:07Z", "dev", "restore", {{"/etc/x", "a", "b"}}, "5f0c"},
    };
    EXPECT_EQ(parse_history(format_history(entries)), entries);
    // A block cut short (a hand edit) is left out, the others stay.
    std::string text = format_history(entries);
    // The cut falls no later than inside the first entry, so no complete block remains.
    EXPECT_EQ(parse_history(text.substr(0, text.find("after"))), std::vector<HistoryEntry>{});
    EXPECT_EQ(parse_history("entry 1\nbogus\n\n" + format_history({entries[1]})),
              std::vector<HistoryEntry>{entries[1]});

    Device dev;
    const History history = dev.history();
    // Two records more than are kept push out ids 1 and 2. Numbering goes on regardless, so the
    // oldest entry left has id 3 and the newest kKept + 2.
    for (std::size_t i = 0; i < History::kKept + 2; ++i)
        ASSERT_EQ(history.record("dev", "vlan", {{"f", std::to_string(i), "x"}}), std::nullopt);
    const auto listing = history.entries();
    ASSERT_EQ(listing.entries.size(), History::kKept);
    EXPECT_EQ(listing.entries.front().id, History::kKept + 2);
    EXPECT_EQ(listing.entries.back().id, 3u);
}

// A change finished after a restart is recorded by the start when the process was killed before
// recording it, and only then.
TEST(History, AJournalsEntryIsRecordedOnce) {
    Device dev;
    const History& history = dev.history();
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    ASSERT_EQ(history.record("dev", "vlan", {{"f", "a", "b"}}), std::nullopt);
    // The second call with "j1" reports success but adds nothing, so the list ends at three
    // entries: the plain record, j1 and j2.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(history.record_once("j1", "dev", "restore", {{"f", "b", "c"}}, t), std::nullopt);
    ASSERT_EQ(history.record_once("j2", "dev", "restore", {{"f", "c", "d"}}, t), std::nullopt);
    const auto listing = history.entries();
    ASSERT_EQ(listing.entries.size(), 3u);
    // The entry carries the time passed in, 1767225600 seconds after the epoch, rather than the
    // time of the call.
    EXPECT_EQ(listing.entries[1], (HistoryEntry{2, "2026-01-01T00:00:00Z", "dev", "restore", {{"f", "b", "c"}}, "j1"}));
    EXPECT_EQ(listing.entries[0].journal, "j2");
}

TEST(History, ARecordThatCannotBeWrittenSaysWhy) {
    Device dev;
    // The parent directory is not there, so the write fails. The reason comes back as the returned
    // text, where nullopt would mean success.
    const History history(dev.path("missing-dir/history"));
    EXPECT_EQ(history.record("dev", "vlan", {{"f", "a", "b"}}), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace webserver::backend
