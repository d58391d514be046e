/*
 * Answers the configuration forms and puts configuration files back, either by undoing one history
 * entry or by writing a backup that was compared first. The form handlers only pick an action by
 * name and leave the work to run_action. revert_entry and restore_backup follow the same order:
 * refuse what cannot be done, remount, build the old and new text of the files in memory, then
 * hand everything to apply_change in one call. A refusal comes back as a page, while a failed
 * remount or reload comes back as the error.
 */
#include "backend/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "backend/actions.hpp"
#include "backend/journal.hpp"
#include "backend/regex.hpp"
#include "backend/respond.hpp"
#include "backend/restore.hpp"
#include "backend/state.hpp"
#include "http/log.hpp"

namespace webserver::backend {

// One pass over the input, so the ampersands it writes are not escaped again; calling it twice on
// the same text would do that. Working byte by byte is right for UTF-8, since the five characters
// are ASCII and never occur inside a longer sequence.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

Result<http::Response> run_named(std::string_view name, ActionInput input, const ConfigTarget& target,
                                 std::vector<LineChange>* changes) {
    // The result of find_action is dereferenced unchecked, so `name` must be one that the action
    // table holds. `changes` may be null, the default of the public functions, and is passed on as
    // it is.
    return run_action(*find_action(name), input, target, changes);
}

}  // namespace

Result<http::Response> configure_vlan(const multipart::MultipartRequestVLAN& form,
                                      const ConfigTarget& target, std::vector<LineChange>* changes) {
    return run_named("vlan", form, target, changes);
}

Result<http::Response> configure_ports(const multipart::MultipartRequestPort& form,
                                       const ConfigTarget& target, std::vector<LineChange>* changes) {
    return run_named("ports", form, target, changes);
}

Result<http::Response> switch_avnu_milan(const multipart::MultipartRequestLeaveTime& form,
                                         const ConfigTarget& target, std::vector<LineChange>* changes) {
    return run_named("milan", form, target, changes);
}

Result<http::Response> switch_dhcp_static(const multipart::MultipartRequestIpAddr& form,
                                          const ConfigTarget& target, std::vector<LineChange>* changes) {
    return run_named("address", form, target, changes);
}

namespace {

// The first place where `lines` stands in `text` as whole lines; npos when nowhere.
std::size_t find_lines(std::string_view text, std::string_view lines) {
    // A hit inside a longer line is skipped and the search goes on one byte further. Looking for
    // "a=1" in "ba=1\na=1", the hit at 1 follows a "b" and is rejected; the one at 5 follows a
    // line feed, ends the text and is returned.
    for (std::size_t pos = text.find(lines); pos != std::string_view::npos;
         pos = text.find(lines, pos + 1)) {
        const std::size_t end = pos + lines.size();
        if ((pos == 0 || text[pos - 1] == '\n') && (end == text.size() || text[end] == '\n'))
            return pos;
    }
    return std::string_view::npos;
}

// Lines as the page names them: quoted, line feeds shown as " ⏎ ", as text, not markup.
std::string shown(std::string_view lines) {
    std::string out = "“";
    for (char c : lines) out += c == '\n' ? std::string(" ⏎ ") : std::string(1, c);
    // Escaping comes last, over the finished string; the curly quotes and the line feed sign are
    // not ASCII and pass through unchanged.
    return html_escape(out + "”");
}

// What reads the files that changed and must restart: the daemons for theirs, then netplan
// for its own.
std::vector<std::string_view> reload_commands(const std::vector<std::string>& files, const ConfigTarget& target) {
    // The outer loop runs over the commands, so each is listed at most once however many files
    // need it, and their order does not depend on that of `files`.
    std::vector<std::string_view> commands;
    for (std::string_view command : {kRestartCommand, kNetplanCommand})
        if (std::any_of(files.begin(), files.end(),
                        [&](const std::string& f) { return reload_of(f, target) == command; }))
            commands.push_back(command);
    return commands;
}

bool is_config_file(std::string_view file, const ConfigTarget& target) {
    // Compares the strings exactly, without resolving the path: another spelling of the same file
    // does not count as one of the target's.
    return file == target.vbrm_conf || file == target.pqtm8_conf || file == target.netplan_yaml;
}

}  // namespace

bool revertable(const HistoryEntry& entry, const ConfigTarget& target) {
    // all_of is true for an empty list, so the test for emptiness is needed: entries made by
    // History::record_event hold no changes and must not be offered.
    return !entry.changes.empty() && std::all_of(entry.changes.begin(), entry.changes.end(), [&](const LineChange& c) {
        return is_config_file(c.file, target);
    });
}

Result<http::Response> revert_entry(const HistoryEntry& entry, const ConfigTarget& target, ChangeRecord& record,
                                    std::string_view action) {
    const std::string title = "Change " + std::to_string(entry.id);
    constexpr std::string_view back = "/config/history";
    // `why` is joined in as it is, so text taken from the entry has to be escaped by the caller,
    // as shown and html_escape do below.
    auto not_reverted = [&](const std::string& why) {
        return failed(title + " not reverted: " + why + ". Nothing was changed.", back);
    };
    // A record edited by hand must never make the server write anywhere else.
    std::vector<std::string> files;
    // Checks every change before anything is run, and collects each path once, so that several
    // changes to one file share a single read and a single write.
    for (const LineChange& c : entry.changes) {
        if (!is_config_file(c.file, target))
            return failed(title + " not reverted: " + html_escape(c.file) +
                              " is not a configuration file of the switch.",
                          back);
        if (std::find(files.begin(), files.end(), c.file) == files.end()) files.push_back(c.file);
    }
    if (files.empty()) return failed(title + " not reverted: it holds no change.", back);

    if (auto r = target.run(kRemountCommand); !r) return r.error();
    // Every file's new text is made before the first is written: the journal holds them all.
    std::vector<FileChange> writes;
    std::vector<LineChange> made;
    for (const std::string& file : files) {
        TextResult now = read_text(file);
        if (!now.text) return not_reverted(now.error);
        std::string text = *now.text;
        // Undone newest first, because a later change may have been made to lines an earlier one
        // wrote. If "a" became "a\nb" and then "b" became "c", the file reads "a\nc"; "c" must
        // turn back into "b" before "a\nb" can be found again.
        for (auto it = entry.changes.rbegin(); it != entry.changes.rend(); ++it) {
            if (it->file != file) continue;
            // Searches the text as undone so far, not the file as read. A miss returns before
            // apply_change is reached, so earlier files in the loop stay unwritten too.
            const std::size_t pos = find_lines(text, it->after);
            if (pos == std::string::npos)
                return not_reverted("the line " + shown(it->after) + " in " + html_escape(file) + " has changed since");
            text.replace(pos, it->after.size(), it->before);
            // Recorded with its sides swapped, so that the history entry of this revert can itself
            // be reverted.
            add_change(made, LineChange{file, it->after, it->before});
        }
        // The text as read travels with the new one, and the message is for a file that was edited
        // in between.
        writes.push_back({file, std::move(*now.text), std::move(text), html_escape(file) + " has changed since"});
    }
    const Applied applied = apply_change(record, action, writes, made, reload_commands(files, target), target);
    if (applied.refused) return not_reverted(*applied.refused);
    if (!applied.reloaded) return applied.reloaded.error();
    return succeeded(title + " reverted!", back);
}

Result<http::Response> restore_backup(const RestorePlan& plan, const Preview& preview, const ConfigTarget& target,
                                      ChangeRecord& record, const FileWriter& write) {
    constexpr std::string_view back = "/config/history";
    // The loop below indexes preview.current by the position in `files`, so it must hold three
    // texts, in the order vbrm, pqtm8, netplan.
    if (preview.error || preview.current.size() != 3)
        return failed("Nothing restored: the files were not compared with the backup.", back);
    const std::pair<const std::string&, const std::string&> files[] = {
        {target.vbrm_conf, plan.vbrm}, {target.pqtm8_conf, plan.pqtm8}, {target.netplan_yaml, plan.netplan}};

    if (auto r = target.run(kRemountCommand); !r) return r.error();
    std::vector<FileChange> writes;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [path, text] = files[i];
        // Only files that differ are written, and `writes` may end up empty. The old text is the
        // one the preview was made from, not a fresh read, so an edit made after the preview is
        // not mistaken for the expected state.
        if (preview.current[i] != text)
            writes.push_back({path, preview.current[i], text, html_escape(path) + " changed since the backup was checked"});
    }
    // Everything reloads, also what holds a file the backup left as it was: the device then
    // runs on what its files say.
    const Applied applied =
        apply_change(record, "restore", writes, preview.changes, {kRestartCommand, kNetplanCommand}, target, write);
    if (applied.refused) return failed("Nothing restored: " + *applied.refused + ".", back);
    if (!applied.reloaded) return applied.reloaded.error();
    return succeeded("Configuration restored!", back);
}

}  // namespace webserver::backend
