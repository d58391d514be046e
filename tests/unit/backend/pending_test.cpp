/*
 * These tests check the timeout parser, the text form of a pending change, and the undoing of a
 * change on a scratch set of configuration files. The undo case first makes a real VLAN change and
 * collects its line changes. It then hands those to the undo call, and afterwards reads the
 * outcome header, the file, the commands issued and the history.
 */
#include "backend/pending.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config_files.hpp"

namespace webserver::backend {
namespace {

// The accepted range is 1 to 600 inclusive. Leading zeros are allowed, so "0090" reads as 90, but
// a sign, a fraction or a trailing space rejects the whole text.
TEST(ApplyTimeout, WholeSecondsWithinTheBounds) {
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1", 1}, {"90", 90}, {"600", 600}, {"0090", 90},
        {"0", std::nullopt}, {"601", std::nullopt}, {"", std::nullopt}, {"+5", std::nullopt},
        {"-5", std::nullopt}, {"1.5", std::nullopt}, {"90 ", std::nullopt}, {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_timeout(c.text), c.seconds) << c.text;
}

TEST(PendingRecord, ReadsBackWhatWasWrittenAndNothingDamaged) {
    // The new netplan text holds a backslash and an n followed by a real line feed, so the written
    // form has to keep those two apart to compare equal after reading.
    const PendingChange change{
        1234567890123, "address", "user", std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)),
        {{"/etc/netplan/01-eth1.yaml", "  eth1:\n   dhcp4: yes\n", "  eth1:\n   dhcp4: no\\n\n"},
         {"/dev/mem", "1G", "2.5G"}}};
    const std::string text = format_pending(change);
    EXPECT_EQ(parse_pending(text), change);
    // Covers an empty record, one cut in half, one written twice over, and one whose time is not a
    // number. Each must give nothing rather than a partly filled change.
    for (std::string damaged : {std::string(), text.substr(0, text.size() / 2), text + text,
                                std::string(text).replace(text.find("1766000000"), 10, "soon")}) {
        EXPECT_EQ(parse_pending(damaged), std::nullopt) << damaged;
    }
}

// Undoing puts back the lines the action wrote and restarts what reads them; a line changed
// since is left, and nothing is written.
TEST(UndoChange, PutsBackTheLinesWhileTheyHoldWhatWasWritten) {
    testing::ConfigFiles dev("LEAVE_TIME 1000\nStaticVlanIds[5] {2,10,-1}\n", "X 1\n", "  eth1:\n   dhcp4: yes\n");
    std::vector<LineChange> made;
    ASSERT_TRUE(configure_vlan({100, 5}, dev.target(), &made));
    ASSERT_EQ(made.size(), 1u);
    const PendingChange change{1, "vlan", "user", {}, made};

    // Drops the commands that configure_vlan issued, so that the later comparison sees those of
    // the undo alone.
    dev.commands.clear();
    const Journal journal(dev.path("journal").string());
    const History history(dev.path("history").string());
    ChangeRecord record{journal, history, "system"};
    auto r = undo_change(change, dev.target(), record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().headers().get("X-Outcome").value_or(""), "success");
    EXPECT_EQ(dev.file("vbrm.conf"), "LEAVE_TIME 1000\nStaticVlanIds[5] {2,10,-1}\n");
    EXPECT_EQ(dev.commands, (std::vector<std::string>{std::string(kRemountCommand), std::string(kRestartCommand)}));
    const auto recorded = history.entries().entries;
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ((std::pair{recorded[0].user, recorded[0].action}), (std::pair<std::string, std::string>{"system", "rollback"}));

    // Changed by hand since: left as it is.
    testing::put(dev.path("vbrm.conf"), "LEAVE_TIME 1000\nStaticVlanIds[5] {2,7,-1}\n");
    // The result still holds a response here; the refusal shows only in the outcome header, which
    // is why both are checked.
    r = undo_change(change, dev.target(), record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().headers().get("X-Outcome").value_or(""), "failure");
    EXPECT_EQ(dev.file("vbrm.conf"), "LEAVE_TIME 1000\nStaticVlanIds[5] {2,7,-1}\n");
}

}  // namespace
}  // namespace webserver::backend
