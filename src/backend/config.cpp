#include "backend/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "backend/actions.hpp"
#include "backend/regex.hpp"
#include "backend/respond.hpp"
#include "backend/restore.hpp"
#include "backend/state.hpp"
#include "http/log.hpp"

namespace webserver::backend {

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

http::Response succeeded(std::string_view message, std::string_view back) {
    return respond_refer(message, back, Outcome::Success);
}

http::Response failed(std::string_view message, std::string_view back) {
    return respond_refer(message, back, Outcome::Failure);
}

Result<http::Response> run_named(std::string_view name, ActionInput input, const ConfigTarget& target,
                                 std::vector<LineChange>* changes) {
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
    return html_escape(out + "”");
}

// A file rewritten by a step of several, with what it held before and after.
struct Written {
    std::string file;
    std::string old_text;
    std::string new_text;
};

// Puts back what a step of several wrote before a later file failed, last first. A file that
// changed again meanwhile is left as it is: its new owner's change wins.
void put_back(const std::vector<Written>& written) {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        RegexResult r = rewrite_file(it->file, [&](const std::string& now) -> Edited {
            if (now != it->new_text) return {std::nullopt, "it changed again meanwhile"};
            return {it->old_text, {}};
        });
        if (!r)
            http::log::error(http::log::kAppTarget,
                             "could not put back " + it->file + ": " + *r.error);
    }
}

// Restarts what reads the files that changed: the daemons for theirs, then netplan for its own.
Result<> reload(const std::vector<std::string>& files, const ConfigTarget& target) {
    std::vector<std::string_view> done;
    for (std::string_view command : {kRestartCommand, kNetplanCommand}) {
        const bool needed = std::any_of(files.begin(), files.end(),
                                        [&](const std::string& f) { return reload_of(f, target) == command; });
        if (needed)
            if (auto r = target.run(command); !r) return r;
    }
    return {};
}

}  // namespace

Result<http::Response> revert_entry(const HistoryEntry& entry, const ConfigTarget& target,
                                    std::vector<LineChange>* changes) {
    const std::string title = "Change " + std::to_string(entry.id);
    constexpr std::string_view back = "/config/history";
    // A record edited by hand must never make the server write anywhere else.
    std::vector<std::string> files;
    for (const LineChange& c : entry.changes) {
        if (c.file != target.vbrm_conf && c.file != target.pqtm8_conf && c.file != target.netplan_yaml)
            return failed(title + " not reverted: " + html_escape(c.file) +
                              " is not a configuration file of the switch.",
                          back);
        if (std::find(files.begin(), files.end(), c.file) == files.end()) files.push_back(c.file);
    }
    if (files.empty()) return failed(title + " not reverted: it holds no change.", back);

    if (auto r = target.run(kRemountCommand); !r) return r.error();
    std::vector<Written> written;
    std::vector<LineChange> made;
    for (const std::string& file : files) {
        Written w{file, {}, {}};
        std::vector<LineChange> file_changes;
        // Checked and rewritten under the file's lock: nothing can change a line in between.
        RegexResult r = rewrite_file(file, [&](const std::string& old) -> Edited {
            std::string text = old;
            file_changes.clear();
            for (auto it = entry.changes.rbegin(); it != entry.changes.rend(); ++it) {
                if (it->file != file) continue;
                const std::size_t pos = find_lines(text, it->after);
                if (pos == std::string::npos)
                    return {std::nullopt, "the line " + shown(it->after) + " in " + html_escape(file) +
                                              " has changed since"};
                text.replace(pos, it->after.size(), it->before);
                file_changes.push_back({file, it->after, it->before});
            }
            w.old_text = old;
            w.new_text = text;
            return {std::move(text), {}};
        });
        if (!r) {
            put_back(written);
            return failed(title + " not reverted: " + *r.error + ". Nothing was changed.", back);
        }
        written.push_back(std::move(w));
        for (LineChange& c : file_changes) made.push_back(std::move(c));
    }
    if (changes)
        for (LineChange& c : made) add_change(*changes, std::move(c));
    if (auto r = reload(files, target); !r) return r.error();
    return succeeded(title + " reverted!", back);
}

Result<http::Response> restore_backup(const RestorePlan& plan, const Preview& preview,
                                      const ConfigTarget& target, std::vector<LineChange>* changes,
                                      const FileWriter& given) {
    constexpr std::string_view back = "/config/history";
    const FileWriter write =
        given ? given : [](std::string_view path, const FileEdit& edit) { return rewrite_file(path, edit); };
    if (preview.error || preview.current.size() != 3)
        return failed("Nothing restored: the files were not compared with the backup.", back);
    const std::pair<const std::string&, const std::string&> files[] = {
        {target.vbrm_conf, plan.vbrm}, {target.pqtm8_conf, plan.pqtm8}, {target.netplan_yaml, plan.netplan}};

    if (auto r = target.run(kRemountCommand); !r) return r.error();
    std::vector<Written> written;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [path, text] = files[i];
        if (preview.current[i] == text) continue;
        Written w{path, preview.current[i], text};
        RegexResult r = write(path, [&w](const std::string& old) -> Edited {
            if (old != w.old_text) return {std::nullopt, html_escape(w.file) + " changed since the backup was checked"};
            return {w.new_text, {}};
        });
        if (!r) {
            put_back(written);
            return failed("Nothing restored: " + *r.error + ".", back);
        }
        written.push_back(std::move(w));
    }
    if (changes)
        for (const LineChange& c : preview.changes) add_change(*changes, c);
    // Everything reloads, also what holds a file the backup left as it was: the device then
    // runs on what its files say.
    if (auto r = reload({target.vbrm_conf, target.pqtm8_conf, target.netplan_yaml}, target); !r) return r.error();
    return succeeded("Configuration restored!", back);
}

}  // namespace webserver::backend
