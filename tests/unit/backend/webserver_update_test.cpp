/*
 * Pins the small text formats an update is followed by: a record of key and value lines, the
 * ticket line in a script's output, the version at the head of a manifest, and the change entry
 * made from a rolled back update. The three readers return an empty optional when the text does
 * not give what they need. The tests only pass strings and compare results, so they touch no
 * installation.
 */
#include "backend/webserver_update.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace webserver::backend {
namespace {

// Thirty-two lowercase hex digits. The rows that drop one digit or use capitals must yield no
// ticket, so keep length and case if this value changes.
const std::string kTicket = "0123456789abcdef0123456789abcdef";

TEST(UpdateRecord, ReadsWhatTheScriptsWrite) {
    const struct {
        std::string text;
        // Ticket and state are both required: a text lacking either gives nullopt. A missing
        // version, reason or time only leaves its field empty.
        std::optional<UpdateRecord> expected;
    } rows[] = {
        {"ticket " + kTicket + "\nversion 1.0.9\nstate waiting\ntime 2026-01-02T03:04:05Z\n",
         UpdateRecord{kTicket, "1.0.9", "waiting", "", "2026-01-02T03:04:05Z"}},
        // A reason with blanks; keys of newer scripts and lines without a value are passed over.
        {"ticket " + kTicket + "\nversion 1.0.9\nstate rolled back\nreason the new server exited with status 1\n"
                               "from 1.0.8\nnoise\n",
         UpdateRecord{kTicket, "1.0.9", "rolled back", "the new server exited with status 1", ""}},
        // The first of a key counts, as for the scripts' reading.
        {"ticket " + kTicket + "\nstate trial\nstate kept\n", UpdateRecord{kTicket, "", "trial", "", ""}},
        {"version 1.0.9\nstate kept\n", std::nullopt},
        {"ticket " + kTicket + "\nversion 1.0.9\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_update_record(row.text), row.expected) << row.text;
}

TEST(UpdateRecord, TheTicketIsTheScriptsLineOfItsOwn) {
    // The ticket line may follow other output and may lack the final newline, but the digits must
    // fill the rest of the line.
    const struct {
        std::string out;
        std::optional<std::string> ticket;
    } rows[] = {
        {"ticket " + kTicket + "\n", kTicket},
        {"something else\nticket " + kTicket, kTicket},
        {"ticket " + kTicket.substr(1) + "\n", std::nullopt},
        {"ticket 0123456789ABCDEF0123456789ABCDEF\n", std::nullopt},
        {"ticket " + kTicket + " and more\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(printed_ticket(row.out), row.ticket) << row.out;
}

TEST(UpdateRecord, TheVersionIsTheManifestsFirstLine) {
    EXPECT_EQ(manifest_version("# WebserverZQ417 1.0.9\n# check in the tree\nabc  web\n"), "1.0.9");
    EXPECT_EQ(manifest_version("# WebserverZQ417 2.0.0-rc1"), "2.0.0-rc1");
    // A name with no version after it counts as no version, not as an empty one.
    EXPECT_EQ(manifest_version("# WebserverZQ417 \n"), std::nullopt);
    // A blank inside the version makes the whole line unusable; it is not cut down to 1.0.
    EXPECT_EQ(manifest_version("# WebserverZQ417 1.0 9\n"), std::nullopt);
    // Only the first line is looked at, so a header further down is not found.
    EXPECT_EQ(manifest_version("abc  web\n# WebserverZQ417 1.0.9\n"), std::nullopt);
    EXPECT_EQ(manifest_version(""), std::nullopt);
}

TEST(UpdateRecord, ARollbackIsOneChangeOfTheInstallation) {
    const UpdateRecord update{kTicket, "1.0.9", "rolled back", "the new server exited with status 1", "t"};
    const RollbackEntry entry = rollback_entry(update, "/home/webserver", "1.0.8");
    EXPECT_EQ(entry.id, kTicket);
    EXPECT_EQ(entry.action, kRollbackAction);
    ASSERT_EQ(entry.changes.size(), 1u);
    EXPECT_EQ(entry.changes[0].file, "/home/webserver");
    // The reason of the rollback goes in parentheses behind the version that was given up.
    EXPECT_EQ(entry.changes[0].before, "1.0.9 (the new server exited with status 1)");
    EXPECT_EQ(entry.changes[0].after, "1.0.8");
    // With neither version nor reason recorded, the text is a plain "unknown" without empty
    // parentheses.
    EXPECT_EQ(rollback_entry({kTicket, "", "rolled back", "", ""}, "/i", "1.0.8").changes[0].before, "unknown");
}

}  // namespace
}  // namespace webserver::backend
