/*
 * Carries a change of several files through in steps that a restart can pick up again.
 * apply_change writes the journal, rewrites the files, records the history entry, runs the reload
 * commands and removes the journal, in that order; finish_journal reads the same record back and
 * does what is still open. Both hold the journal's mutex from start to end. The journal has the
 * whole new texts but only digests of the old ones, so a start can go forward, not back.
 * remove_rewrite_leftovers uses no journal: it deletes the new files that killed rewrites left
 * behind.
 */
#include "backend/journal.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "backend/actions.hpp"
#include "backend/command.hpp"
#include "http/log.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

using Json = nlohmann::ordered_json;

void log_error(const std::string& message) { http::log::error(http::log::kAppTarget, message); }
void log_info(const std::string& message) { http::log::info(http::log::kAppTarget, message); }

// Unique among the journals of a device; not a secret.
std::string new_id() {
    std::random_device random;
    char out[33];
    // Each round writes 8 hex digits and a terminator, which the next round overwrites; the last
    // one lands in out[32], hence 33 bytes for 32 digits.
    for (int i = 0; i < 4; ++i) std::snprintf(out + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
    return std::string(out, 32);
}

// The journal holds whole configuration texts (netplan's may hold secrets): private to us, and
// never through a link someone put in its place.
util::ReplacePolicy journal_policy() {
    util::ReplacePolicy policy;
    policy.create = true;
    policy.new_mode = 0600;
    return policy;
}

void remove_journal(const Journal& journal) {
    // A failure is only logged, since the change itself is over. A journal that stays is taken up
    // by the next finish_journal, which finds the new texts in place and the entry recorded, and
    // runs the reload commands again.
    if (std::error_code ec = util::remove_file(journal.path()))
        log_error("could not remove the journal " + journal.path() + ": " + os_error_text(ec.value()));
}

// Puts back what a change of several files wrote before a later file failed, last first. A file
// that changed again meanwhile is left as it is: its new owner's change wins.
void put_back(const std::vector<const FileChange*>& written) {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        const FileChange& f = **it;
        RegexResult r = rewrite_file(f.path, [&f](const std::string& now) -> Edited {
            // The comparison happens inside the edit, on the text about to be replaced. A file
            // that cannot be put back is logged and the loop goes on to the others.
            if (now != f.new_text) return {std::nullopt, "it changed again meanwhile"};
            return {f.old_text, {}};
        });
        if (!r) log_error("could not put back " + f.path + ": " + *r.error);
    }
}

// Compares the paths as written, without resolving links: another spelling of the same file is
// refused.
bool is_config_file(std::string_view path, const ConfigTarget& target) {
    return path == target.vbrm_conf || path == target.pqtm8_conf || path == target.netplan_yaml;
}

bool is_reload_command(std::string_view command) {
    return command == kRestartCommand || command == kNetplanCommand;
}

}  // namespace

std::optional<std::string> format_journal(const JournalRecord& record) {
    Json changes = Json::array();
    for (const LineChange& c : record.changes)
        changes.push_back({{"file", c.file}, {"before", c.before}, {"after", c.after}});
    Json files = Json::array();
    for (const JournalRecord::File& f : record.files)
        files.push_back({{"path", f.path}, {"before_sha256", f.before_sha256}, {"text", f.text}});
    const Json j = {{"id", record.id},           {"time", record.time},   {"user", record.user},
                    {"action", record.action},   {"changes", changes},    {"files", files},
                    {"reload", record.reload}};
    try {
        // dump throws a type_error when a string is not valid UTF-8, which is how such text is
        // noticed.
        return j.dump(1) + "\n";
    } catch (const Json::type_error&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

std::optional<JournalRecord> parse_journal(std::string_view text) {
    // With exceptions turned off, bad syntax gives a discarded value; the missing keys and wrong
    // types met below still throw and end in the catch.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        JournalRecord r;
        r.id = j.at("id").get<std::string>();
        r.time = j.at("time").get<std::int64_t>();
        r.user = j.at("user").get<std::string>();
        r.action = j.at("action").get<std::string>();
        for (const Json& c : j.at("changes"))
            r.changes.push_back({c.at("file").get<std::string>(), c.at("before").get<std::string>(),
                                 c.at("after").get<std::string>()});
        for (const Json& f : j.at("files"))
            r.files.push_back({f.at("path").get<std::string>(), f.at("before_sha256").get<std::string>(),
                               f.at("text").get<std::string>()});
        r.reload = j.at("reload").get<std::vector<std::string>>();
        // The id is what keeps the history entry from being added twice. An empty one would look
        // like the entries that no journal made, whose journal field is empty too.
        if (r.id.empty()) return std::nullopt;
        return r;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

Applied apply_change(ChangeRecord& record, std::string_view action, const std::vector<FileChange>& files,
                     const std::vector<LineChange>& changes, const std::vector<std::string_view>& reload,
                     const ConfigTarget& target, const FileWriter& given, std::chrono::system_clock::time_point now) {
    // An empty `given` means the real rewrite. put_back always uses rewrite_file, whatever writer
    // was given.
    const FileWriter write =
        given ? given : [](std::string_view path, const FileEdit& edit) { return rewrite_file(path, edit); };
    const Journal& journal = record.journal;
    // Held until the return, reload commands included, because there is one journal file for all
    // changes. The mutex is not recursive, so the caller must not hold it already.
    const auto held = journal.hold();

    JournalRecord written_down{new_id(),
                               std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                               util::utf8::lossy(record.user),
                               std::string(action),
                               changes,
                               {},
                               {reload.begin(), reload.end()}};
    for (const FileChange& f : files)
        written_down.files.push_back({f.path, util::sha256_hex(f.old_text), f.new_text});
    const std::optional<std::string> text = format_journal(written_down);
    if (!text) return {"the change could not be written down: its text is not UTF-8", {}};
    // The turning point: before this write nothing has changed, and after it a crash is answered
    // by finish_journal at the next start. It must therefore come before the first file is
    // rewritten.
    if (std::error_code ec = util::replace_file(journal.path(), *text, journal_policy()))
        return {"the journal " + html_escape(journal.path()) + " could not be written: " + os_error_text(ec.value()),
                {}};

    std::vector<const FileChange*> written;
    for (const FileChange& f : files) {
        RegexResult r = write(f.path, [&f](const std::string& old) -> Edited {
            // The new text was worked out from old_text, so a file that holds anything else by now
            // is refused rather than overwritten.
            if (old != f.old_text) return {std::nullopt, f.changed};
            return {f.new_text, {}};
        });
        if (!r) {
            // The journal goes only after the files are back. Were it removed first, a crash in
            // between would leave some files new and some old with nothing to tell the next start;
            // this way that start carries the change through instead.
            put_back(written);
            remove_journal(journal);
            return {std::move(r.error), {}};
        }
        written.push_back(&f);
    }
    // Recorded while the journal still exists: after a crash from here on, the next start finds
    // the entry by its id and adds no second one. A failure is handed to the caller in
    // `unrecorded` and does not undo the files.
    record.unrecorded = record.history.record_once(written_down.id, written_down.user, action, changes, now);
    record.recorded = true;
    Applied applied;
    // The first command that fails ends the loop and its result is the one returned. The files
    // stay written and `refused` stays empty.
    for (std::string_view command : reload)
        if (applied.reloaded = target.run(command); !applied.reloaded) break;
    remove_journal(journal);
    return applied;
}

Finished finish_journal(const Journal& journal, const History& history, const ConfigTarget& target) {
    Finished done;
    const auto held = journal.hold();
    TextResult read = read_text(journal.path());
    if (!read.text) {
        // No journal is the normal case at a start and is not logged. The result has the reason
        // only as text, so it is compared with the text for ENOENT. `found` stays false for an
        // unreadable journal too.
        if (read.error != os_error_text(ENOENT))
            log_error("could not read the journal " + journal.path() + ": " + read.error);
        return done;
    }
    done.found = true;
    const std::optional<JournalRecord> record = parse_journal(*read.text);
    if (!record) {
        log_error("the journal " + journal.path() + " is not a change this server wrote down; left as it is");
        return done;
    }
    log_info("finishing the change \"" + record->action + "\" by " + record->user + " that " + journal.path() +
             " holds");

    std::vector<const JournalRecord::File*> to_write;
    std::vector<std::string> holding;  // the files that hold the change
    auto leave = [&](const std::string& path, const std::string& why) {
        log_error("the change \"" + record->action + "\" left " + path + " as it is: " + why);
        done.left.push_back(path);
    };
    for (const JournalRecord::File& f : record->files) {
        // A journal edited by hand must never make the server write anywhere else.
        if (!is_config_file(f.path, target)) {
            leave(f.path, "not a configuration file of the switch");
            continue;
        }
        TextResult now = read_text(f.path);
        // Sorts each file by what it holds now. If the process ended after the first of two
        // renames, the first file equals its new text and counts as holding, while the second
        // still matches before_sha256 and is written below. The new text is tested first, so a
        // file whose two texts are the same is not rewritten.
        if (!now.text)
            leave(f.path, now.error);
        else if (*now.text == f.text)
            holding.push_back(f.path);
        else if (util::sha256_hex(*now.text) == f.before_sha256)
            to_write.push_back(&f);
        else
            leave(f.path, "it holds neither its text from before the change nor its new text");
    }
    // Only needed when something is to be written. If it fails the rewrites are still tried, and
    // each reports its own error through `leave`.
    if (!to_write.empty())
        if (auto r = target.run(kRemountCommand); !r)
            log_error("could not make the root file system writable: " + r.error().diagnostic());
    for (const JournalRecord::File* f : to_write) {
        RegexResult r = rewrite_file(f->path, [f](const std::string& old) -> Edited {
            // Checked a second time because the file may have changed since it was read above.
            if (util::sha256_hex(old) != f->before_sha256) return {std::nullopt, "it changed meanwhile"};
            return {f->text, {}};
        });
        if (!r) {
            leave(f->path, *r.error);
            continue;
        }
        holding.push_back(f->path);
        done.written.push_back(f->path);
    }

    // A change of no file (a restore of what the files held) only restarts.
    if (record->files.empty() || !holding.empty()) {
        // Only the lines of files that hold the change are recorded as changed.
        std::vector<LineChange> changes;
        // With files A and B in the journal and B left as it is, the entry lists only the lines of
        // A, so the history does not claim a change that B does not have.
        for (const LineChange& c : record->changes)
            if (std::find(holding.begin(), holding.end(), c.file) != holding.end()) changes.push_back(c);
        // The time from the journal, so the entry says when the user made the change and not when
        // this start finished it.
        const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(record->time));
        if (auto error = history.record_once(record->id, record->user, record->action, changes, time))
            log_error("could not record the change in " + history.path() + ": " + *error);
        // Unlike in apply_change, a command that fails or is refused does not keep the later ones
        // from running.
        for (const std::string& command : record->reload) {
            if (!is_reload_command(command)) {
                log_error("the journal names a command no action runs; not run: " + command);
                continue;
            }
            if (auto r = target.run(command); !r) log_error("\"" + command + "\" failed: " + r.error().diagnostic());
        }
    } else {
        log_error("the change \"" + record->action + "\" of " + journal.path() +
                  " was not made: no file holds its new text");
    }
    // Removed even when some files were left alone, so the next start does not try again; the log
    // and `left` are what remains of them.
    remove_journal(journal);
    return done;
}

std::vector<std::string> remove_rewrite_leftovers(const ConfigTarget& target, const std::vector<std::string>& own) {
    // The directories the rewrites write in (a file's link resolved, as the rewrite does) and
    // the names of the configuration files in each.
    std::vector<std::pair<std::string, std::vector<std::string>>> places;
    auto add = [&places](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        // Splits "/etc/vbrm.conf" into "/etc" and "vbrm.conf"; "/a" gives the directory "/" and a
        // bare "a" gives ".". A directory that cannot be resolved is skipped.
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        char* real = ::realpath(dir.c_str(), nullptr);
        if (!real) return;
        const std::string real_dir = real;
        ::free(real);
        // Directories are compared by their resolved path, so two spellings of one directory share
        // an entry and it is searched once.
        auto it = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == real_dir; });
        if (it == places.end()) it = places.insert(places.end(), {real_dir, {}});
        it->second.push_back(path.substr(slash == std::string::npos ? 0 : slash + 1));
    };
    std::vector<const std::string*> files{&target.vbrm_conf, &target.pqtm8_conf, &target.netplan_yaml};
    for (const std::string& path : own) files.push_back(&path);
    for (const std::string* path : files) {
        add(*path);
        // Where the path leads through a link, the file at its end is added as well. A file that
        // does not exist gives no real path, but its directory was added above and is still
        // searched.
        if (char* real = ::realpath(path->c_str(), nullptr)) {
            if (*path != real) add(real);
            ::free(real);
        }
    }

    // These directories (/etc above all) hold every other program's files too. Only the names
    // our own rewrites give their new files are ours, and of those only regular files: a link,
    // a directory or anything else under such a name belongs to someone else. Removing a name
    // never follows a link.
    std::vector<std::string> found;
    for (const auto& [dir, bases] : places) {
        util::NewFiles in = util::new_files_in(dir, bases);
        if (in.error) log_error("could not look for leftover files in " + dir + ": " + os_error_text(in.error.value()));
        for (const std::string& name : in.names) found.push_back((dir == "/" ? dir : dir + "/") + name);
    }
    // Returns before the remount, so a start with nothing to remove runs no command.
    if (found.empty()) return {};
    if (auto r = target.run(kRemountCommand); !r)
        log_error("could not make the root file system writable: " + r.error().diagnostic());
    std::vector<std::string> removed;
    for (const std::string& path : found) {
        if (std::error_code ec = util::remove_file(path)) {
            log_error("could not remove " + path + ", left by a rewrite that was killed: " + os_error_text(ec.value()));
            continue;
        }
        log_info("removed " + path + ", left by a rewrite that was killed");
        removed.push_back(path);
    }
    return removed;
}

}  // namespace webserver::backend
