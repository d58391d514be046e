// The record of configuration changes: who changed which lines, when, by which action.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/regex.hpp"

namespace webserver::backend {

struct HistoryEntry {
    std::uint64_t id = 0;
    std::string time;    // UTC, "2026-12-15T20:54:48Z"
    std::string user;
    std::string action;  // "vlan", "ports", "milan", "address", "revert", "restore", "password"
    std::vector<LineChange> changes;
    std::string journal = {};  // the id of the journal that made it; empty for most
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Adds the change of one rewrite to those of an action. A rewrite of a line the same action
// changed already (the port form sets a VLAN and then clears it) extends that change, and a
// line back where it began is no change at all.
void add_change(std::vector<LineChange>& changes, std::optional<LineChange> change);

// The file's text: one block per entry, oldest first, each line a key, a blank and a value in
// which a backslash, a line feed and a carriage return are written \\, \n and \r:
//   entry 12
//   time 2026-12-15T20:54:48Z
//   user dev
//   action vlan
//   journal 5f0c...
//   file /etc/vbrm.conf
//   before StaticVlanIds[5] {2,10,-1}
//   after StaticVlanIds[5] {2,100,-1}
// "journal" is there only for an entry that a journal made; "file", "before" and "after"
// repeat per change; a blank line ends the block.
std::string format_history(const std::vector<HistoryEntry>& oldest_first);
// Reads that text back, oldest first. A block that is not whole is left out.
std::vector<HistoryEntry> parse_history(std::string_view text);

// The record kept in one file (under the installation directory on the device). Each entry is
// added by the atomic rewrite under the file's lock, so writers never lose each other's
// entries and a crash leaves the old or the new record, whole.
class History {
public:
    static constexpr std::size_t kKept = 500;

    explicit History(std::string path) : path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

    // Adds one entry (the next id, the time `now` in UTC); no changes, no entry. Returns the
    // error's text when the entry could not be written.
    std::optional<std::string> record(std::string_view user, std::string_view action,
                                      const std::vector<LineChange>& changes,
                                      std::chrono::system_clock::time_point now =
                                          std::chrono::system_clock::now()) const;
    // An entry of `action` that changed no line the history can put back (a password
    // change): who and when, nothing else. Never a revert's target: it holds no change.
    std::optional<std::string> record_event(std::string_view user, std::string_view action,
                                            std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now()) const;
    // The same, at most once for the journal `id`: nothing is added when an entry of that
    // journal is there already, so a change finished after a restart is recorded once.
    std::optional<std::string> record_once(std::string_view id, std::string_view user, std::string_view action,
                                           const std::vector<LineChange>& changes,
                                           std::chrono::system_clock::time_point time) const;

    // The entries, newest first; no file yet is no entries.
    struct Listing {
        std::vector<HistoryEntry> entries;
        std::optional<std::string> error;
    };
    Listing entries() const;

private:
    std::optional<std::string> add(HistoryEntry entry) const;

    std::string path_;
};

// "2026-12-15T20:54:48Z".
std::string utc_time(std::chrono::system_clock::time_point t);

}  // namespace webserver::backend
