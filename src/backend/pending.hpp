// A change made with a safety net: kept only when confirmed in time, else put back. Its record
// lives in a file of its own until then, so that a restart or a reboot never keeps an
// unconfirmed change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/journal.hpp"
#include "backend/server_error.hpp"

namespace webserver::backend {

// The time an unconfirmed change may wait, from the request's X-Apply-Timeout.
inline constexpr std::int64_t kMinApplySeconds = 1;
inline constexpr std::int64_t kMaxApplySeconds = 600;
// The seconds of an X-Apply-Timeout value: a whole decimal number in the bounds, else nullopt.
std::optional<std::int64_t> apply_timeout(std::string_view text);

struct PendingChange {
    std::uint64_t id = 0;
    std::string action;   // the table's name of the action
    std::string account;  // who made it
    std::chrono::system_clock::time_point deadline;
    // The lines the action rewrote; a change of the SFP speed is one change of the register
    // device's "file", before and after the speed.
    std::vector<LineChange> changes;
    friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

// The record's text (the history's format, the deadline in seconds since 1970 as its time),
// and that text read back; nullopt for a text that is not one whole record.
std::string format_pending(const PendingChange& change);
std::optional<PendingChange> parse_pending(std::string_view text);

// Puts the change back: the lines while they still read as the action wrote them (through the
// journal of `record`, recorded in the history as a "rollback" by its user), the register's
// earlier speed; then reruns what the action restarts. Returns the answer page; its outcome
// says whether it was put back.
Result<http::Response> undo_change(const PendingChange& change, const ConfigTarget& target, ChangeRecord& record);

}  // namespace webserver::backend
