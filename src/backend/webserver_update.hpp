// What the server knows of web-server updates: the record the update scripts keep of the last
// one (scripts/updatews.sh writes it, scripts/update-trial.sh carries it through the trial), and
// the version of an installed tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/regex.hpp"

namespace webserver::backend {

struct UpdateRecord {
    std::string ticket;   // lets the page that waits for the update read its outcome
    std::string version;  // what the update installed
    // "waiting" (installed, the old server still stopping), "trial" (the new server starting or
    // settling), "kept", "rolled back" (the previous tree answers again), "failed" (no previous
    // tree to go back to).
    std::string state;
    std::string reason;  // why the trial failed
    std::string time;    // when it was installed, UTC
    friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

inline constexpr std::string_view kUpdateRolledBack = "rolled back";

// The field of the update's answer that carries its ticket.
inline constexpr std::string_view kUpdateTicketField = "X-Update-Ticket";
// The ticket in the update script's standard output ("ticket T", T 32 lowercase hex digits).
std::optional<std::string> printed_ticket(std::string_view out);

// The record's text: one "key value" line each; other keys are left for newer scripts. nullopt
// without a ticket or a state.
std::optional<UpdateRecord> parse_update_record(std::string_view text);
// The record at `path`; nullopt when there is none or it cannot be read.
std::optional<UpdateRecord> read_update_record(std::string_view path);

// The version a tree's MANIFEST names on its first line ("# WebserverZQ417 1.0.9"); nullopt
// when there is none (a tree installed without a bundle).
std::optional<std::string> manifest_version(std::string_view manifest);

// The change history's entry for a rollback: the installation went from the version on trial
// (and why it failed) back to `answering`. The update's ticket keeps it from being written twice.
struct RollbackEntry {
    std::string id;
    std::string action;
    std::vector<LineChange> changes;
};
inline constexpr std::string_view kRollbackAction = "webserver-rollback";
RollbackEntry rollback_entry(const UpdateRecord& record, std::string_view installation,
                             std::string_view answering);

}  // namespace webserver::backend
