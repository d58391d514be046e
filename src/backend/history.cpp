/*
 * Keeps the history of changes in one text file, where entries are separated by empty lines and
 * each line is a key, a blank and an escaped value. The record functions build an entry with id 0
 * and pass it to add, which reads the whole file, assigns the next id, appends, trims and writes
 * it all back. entries reads the same file and lists the newest first. The parser depends on the
 * order of fields the formatter writes, so the two must change together.
 */
#include "backend/history.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "util/utf8.hpp"

namespace webserver::backend {

// Joins changes that follow on from each other, so the list holds net effects. A to B followed by
// B to C is kept as A to C; if C then goes back to A, both sides are equal and the change is
// removed. Only a change whose "before" equals an earlier "after" in the same file is joined;
// others are appended.
void add_change(std::vector<LineChange>& changes, std::optional<LineChange> change) {
    if (!change) return;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it->file != change->file || it->after != change->before) continue;
        it->after = std::move(change->after);
        if (it->before == it->after) changes.erase(it);
        return;
    }
    changes.push_back(std::move(*change));
}

namespace {

// Keeps a value of several lines on one line of the file, where a raw line feed would end the
// field. The backslash is doubled so that a backslash followed by "n" in the text is not read back
// as a line feed.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash. A backslash at the very end, or before a
        // character escape never writes, makes the whole value invalid.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

void put_line(std::string& out, std::string_view key, std::string_view value) {
    // The blank is written even for an empty value, since the parser takes a line without one as
    // malformed. The key is not escaped and must not contain a blank.
    out.append(key).append(" ").append(escape(value)).append("\n");
}

}  // namespace

std::string format_history(const std::vector<HistoryEntry>& entries) {
    std::string out;
    for (const HistoryEntry& e : entries) {
        put_line(out, "entry", std::to_string(e.id));
        put_line(out, "time", e.time);
        put_line(out, "user", e.user);
        put_line(out, "action", e.action);
        if (!e.journal.empty()) put_line(out, "journal", e.journal);
        for (const LineChange& c : e.changes) {
            put_line(out, "file", c.file);
            put_line(out, "before", c.before);
            put_line(out, "after", c.after);
        }
        out += "\n";
    }
    return out;
}

std::vector<HistoryEntry> parse_history(std::string_view text) {
    std::vector<HistoryEntry> entries;
    HistoryEntry current;
    bool reading = false;  // current is an entry being read, not yet found malformed
    int expected_field = 0;  // within a change: 0 file, 1 before, 2 after
    // Set once the action has been read; an entry without one is dropped.
    bool whole = false;
    auto finish = [&] {
        // An entry that stops in the middle of a file, before, after group is dropped whole, not
        // kept with half a change.
        if (reading && whole && expected_field == 0) entries.push_back(std::move(current));
        reading = false;
        whole = false;
        expected_field = 0;
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) {
            finish();
            continue;
        }
        const std::size_t sp = line.find(' ');
        const std::string_view key = line.substr(0, sp);
        const std::optional<std::string> value =
            sp == std::string_view::npos ? std::nullopt : unescape(line.substr(sp + 1));
        if (!value) {
            // Ends this entry only: its remaining lines are skipped until the next "entry" line.
            reading = false;
            continue;
        }
        if (key == "entry") {
            // Starts afresh even when no empty line came before, so an entry cut off in writing is
            // dropped and does not mix with the next.
            current = HistoryEntry{};
            whole = false;
            expected_field = 0;
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), current.id);
            // The number must fill the value: for "12x" from_chars stops at the "x", and the entry
            // is skipped.
            reading = ec == std::errc() && end == value->data() + value->size();
            continue;
        }
        if (!reading) continue;
        if (key == "time") {
            current.time = *value;
        } else if (key == "user") {
            current.user = *value;
        } else if (key == "action") {
            current.action = *value;
            whole = true;
        } else if (key == "journal" && whole && expected_field == 0 && current.changes.empty()) {
            current.journal = *value;
        } else if (key == "file" && expected_field == 0) {
            current.changes.push_back({*value, {}, {}});
            expected_field = 1;
        } else if (key == "before" && expected_field == 1) {
            current.changes.back().before = *value;
            expected_field = 2;
        } else if (key == "after" && expected_field == 2) {
            current.changes.back().after = *value;
            expected_field = 0;
        } else {
            reading = false;
        }
    }
    // The last entry may lack its closing empty line.
    finish();
    return entries;
}

std::string utc_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // The format gives 20 characters for a four-digit year, which fits with the terminator.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<std::string> History::record(std::string_view user, std::string_view action,
                                           const std::vector<LineChange>& changes,
                                           std::chrono::system_clock::time_point now) const {
    // Nothing to record counts as success: an empty result means no error here and in add.
    if (changes.empty()) return std::nullopt;
    return add({0, utc_time(now), std::string(user), std::string(action), changes});
}

std::optional<std::string> History::record_event(std::string_view user, std::string_view action,
                                                 std::chrono::system_clock::time_point now) const {
    return add({0, utc_time(now), std::string(user), std::string(action), {}});
}

std::optional<std::string> History::record_once(std::string_view id, std::string_view user,
                                                std::string_view action, const std::vector<LineChange>& changes,
                                                std::chrono::system_clock::time_point time) const {
    if (changes.empty()) return std::nullopt;
    // The id is stored as the entry's journal, by which add recognises a second call with the same
    // id and leaves the file as it is. Entries already trimmed away are no longer found.
    return add({0, utc_time(time), std::string(user), std::string(action), changes, std::string(id)});
}

std::optional<std::string> History::add(HistoryEntry entry) const {
    // Everything written is UTF-8 already (the files were read as UTF-8); the lossy pass only
    // guards the format.
    entry.user = util::utf8::lossy(entry.user);
    entry.journal = util::utf8::lossy(entry.journal);
    for (LineChange& c : entry.changes) {
        c.file = util::utf8::lossy(c.file);
        c.before = util::utf8::lossy(c.before);
        c.after = util::utf8::lossy(c.after);
    }
    bool there = false;
    RegexResult r = rewrite_file(
        path_,
        [&entry, &there](const std::string& old) -> Edited {
            std::vector<HistoryEntry> all = parse_history(old);
            std::uint64_t last = 0;
            for (const HistoryEntry& e : all) {
                // Takes the highest id, not that of the last entry: after 4, 7, 5 the new one gets
                // 8. An empty file starts at 1.
                last = std::max(last, e.id);
                there = there || (!entry.journal.empty() && e.journal == entry.journal);
            }
            if (there) return {std::nullopt, "recorded already"};
            entry.id = last + 1;
            all.push_back(std::move(entry));
            if (all.size() > History::kKept)
                all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - History::kKept));
            return {format_history(all), {}};
        },
        true);
    // Finding the entry already recorded stops the rewrite without being a failure; `there` tells
    // that case from a real error.
    if (!r && !there) return r.error;
    return std::nullopt;
}

History::Listing History::entries() const {
    TextResult r = read_text(path_);
    Listing listing;
    if (!r.text) {
        // A file that does not exist yet is an empty history, not an error.
        if (r.error != os_error_text(ENOENT)) listing.error = std::move(r.error);
        return listing;
    }
    listing.entries = parse_history(*r.text);
    std::reverse(listing.entries.begin(), listing.entries.end());
    return listing;
}

}  // namespace webserver::backend
