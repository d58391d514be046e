/*
 * Stores an unconfirmed change as text, reads it back and undoes it. The record is a single
 * history entry whose time field carries the deadline, so format_pending and parse_pending must
 * agree on that use. undo_change separates the register's speed from the rewritten lines, because
 * each is put back by a different routine.
 */
#include "backend/pending.hpp"

#include <charconv>

#include "backend/respond.hpp"
#include "backend/sfp.hpp"

namespace webserver::backend {

std::optional<std::int64_t> apply_timeout(std::string_view text) {
    std::int64_t seconds = 0;
    // from_chars would accept a minus sign, so signs are refused here. Four characters leave room
    // for "0600", which gives 600, while "00600" is refused.
    if (text.empty() || text.size() > 4 || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Parsing must reach the end of the text: "60s" stops at the "s" and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (seconds < kMinApplySeconds || seconds > kMaxApplySeconds) return std::nullopt;
    return seconds;
}

std::string format_pending(const PendingChange& change) {
    // Fractions of a second are dropped, so a record equals its parsed copy only if its deadline
    // was a whole second.
    const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(change.deadline.time_since_epoch());
    return format_history({{change.id, std::to_string(deadline.count()), change.account, change.action, change.changes}});
}

std::optional<PendingChange> parse_pending(std::string_view text) {
    const std::vector<HistoryEntry> entries = parse_history(text);
    if (entries.size() != 1) return std::nullopt;
    const HistoryEntry& e = entries.front();
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(e.time.data(), e.time.data() + e.time.size(), seconds);
    if (ec != std::errc() || end != e.time.data() + e.time.size() || e.changes.empty()) return std::nullopt;
    return PendingChange{e.id, e.action, e.user,
                         std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), e.changes};
}

Result<http::Response> undo_change(const PendingChange& change, const ConfigTarget& target, ChangeRecord& record) {
    HistoryEntry lines{change.id, {}, change.account, change.action, {}};
    std::optional<LineChange> speed;
    for (const LineChange& c : change.changes) {
        // The emptiness test keeps a change with an empty file name from being taken for the
        // register when no device is set.
        if (!target.register_device.empty() && c.file == target.register_device)
            speed = c;
        else
            lines.changes.push_back(c);
    }
    if (speed) {
        // Only a register that still holds the speed the change set is put back.
        Result<std::string> now = read_sfp_speed(target.register_device);
        if (!now) return now.error();
        if (now.value() != speed->after)
            return respond_refer("The SFP speed was not put back: it is " +
                                     html_escape(now.value().empty() ? "unknown" : now.value()) + " now.",
                                 "/config", Outcome::Failure);
        return set_sfp_speed(multipart::MultipartRequestLeaveTime{speed->before}, target.register_device);
    }
    return revert_entry(lines, target, record, "rollback");
}

}  // namespace webserver::backend
