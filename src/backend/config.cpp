#include "backend/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "backend/regex.hpp"
#include "backend/respond.hpp"
#include "backend/restore.hpp"
#include "backend/state.hpp"
#include "http/log.hpp"

namespace webserver::backend {

namespace {

// An optional sign and one or more ASCII digits, fitting a signed 32-bit integer.
std::optional<std::int32_t> parse_int32(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string vlan_line(std::int64_t index, std::string_view vlans) {
    return "StaticVlanIds[" + std::to_string(index) + "] {2," + std::string(vlans) + "-1}";
}

ServerError io_error(const RegexResult& r) { return ServerError::io(r.cause); }

// The address as netplan should read it: four plain decimal numbers ("+1.02.3.4" is 1.2.3.4).
std::optional<std::string> canonical_ipv4(std::string_view text) {
    std::string out;
    for (int piece = 0; piece < 4; ++piece) {
        std::size_t dot = text.find('.');
        if ((piece < 3) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        auto n = parse_int32(part);
        if (!n || *n < 0 || *n > 255) return std::nullopt;
        if (piece > 0) out += '.';
        out += std::to_string(*n);
        text = piece < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return out;
}

}  // namespace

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

// A rewrite that matched nothing leaves the file as it was: say which line is missing, as the
// reading of the same pattern finds it.
std::string missing_line(std::string_view key, std::string_view file) {
    return "there is no " + std::string(key) + " line in " + std::string(file);
}

// Why a port's flag reads otherwise than asked: no such line, or a list too short for the port.
std::string flag_reason(const std::optional<std::string>& text, std::string_view key,
                        std::string_view file, std::int64_t port) {
    if (text && text->find(key) != std::string::npos)
        return "the " + std::string(key) + " list in " + std::string(file) + " is too short for port " +
               std::to_string(port);
    return missing_line(key, file);
}

std::string vlan_reason(std::int64_t port, std::string_view file) {
    return "there is no line StaticVlanIds[" + std::to_string(port + 2) + "] {2,…,-1} for port " +
           std::to_string(port) + " in " + std::string(file);
}

// What one file holds now, or the reason it cannot be read.
struct ReadBack {
    std::optional<std::string> text;
    std::string error;
    explicit ReadBack(std::string_view path) {
        TextResult r = read_text(path);
        text = std::move(r.text);
        error = std::move(r.error);
    }
};

}  // namespace

Result<http::Response> configure_vlan(const multipart::MultipartRequestVLAN& form,
                                      const ConfigTarget& target, std::vector<LineChange>* changes) {
    if (auto r = target.run(kRemountCommand); !r) return r.error();
    // The reader gave two validated integers: nothing but digits and a sign reach the file.
    const std::int64_t index = form.port;
    const std::string vlans = form.vlan == 0 ? std::string() : std::to_string(form.vlan) + ",";
    RegexResult rewritten =
        regex(target.vbrm_conf, lines::static_vlans(index), vlan_line(index, vlans));
    if (changes) add_change(*changes, rewritten.change);
    const ReadBack now(target.vbrm_conf);
    // The daemons restart whatever the rewrite did: they must not keep running on a state
    // that the file no longer describes.
    if (auto r = target.run(kRestartCommand); !r) return r.error();
    if (!rewritten) return failed(*rewritten.error, "/config");

    if (!now.text) return failed("VLAN not configured: " + now.error, "/config");
    const std::vector<std::string> wanted =
        form.vlan == 0 ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(form.vlan)};
    if (read_static_vlans(*now.text, index) != wanted)
        return failed("VLAN not configured: " + vlan_reason(index - 2, target.vbrm_conf) + ".", "/config");
    return succeeded("VLAN configured!", "/config");
}

namespace {

// One setting of the port form, checked against the files once every rewrite has run.
struct PortItem {
    std::string name;                          // "MVRP flag of port 3"
    std::function<bool(const ReadBack& vbrm, const ReadBack& pqtm8)> holds;
    std::function<std::string(const ReadBack& vbrm, const ReadBack& pqtm8)> why_not;
};

// The port action's answer from what the files hold now: success when every setting it was
// given holds, else which ones did not change and why (and which did, when some did).
http::Response ports_outcome(const std::vector<PortItem>& items, const ConfigTarget& target) {
    const ReadBack vbrm(target.vbrm_conf);
    const ReadBack pqtm8(target.pqtm8_conf);
    std::vector<std::string> changed;
    std::vector<std::string> unchanged;
    for (const PortItem& item : items) {
        if (item.holds(vbrm, pqtm8))
            changed.push_back(item.name);
        else
            unchanged.push_back(item.name + " (" + item.why_not(vbrm, pqtm8) + ")");
    }
    if (unchanged.empty()) return succeeded("Ports configured!", "/settings/ports");
    auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
        std::string out;
        for (const std::string& part : parts) out.append(out.empty() ? "" : sep).append(part);
        return out;
    };
    std::string message = changed.empty() ? "Ports not configured." : "Ports partly configured.";
    if (!changed.empty()) message += "<br>Changed: " + join(changed, ", ") + ".";
    message += "<br>Not changed: " + join(unchanged, "; ") + ".";
    return failed(message, "/settings/ports");
}

// The file's reason when it cannot be read now, else `otherwise`.
std::string unreadable_or(const ReadBack& file, std::string otherwise) {
    return file.text ? std::move(otherwise) : file.error;
}

}  // namespace

Result<http::Response> configure_ports(const multipart::MultipartRequestPort& form,
                                       const ConfigTarget& target, std::vector<LineChange>* changes) {
    if (auto r = target.run(kRemountCommand); !r) return r.error();

    // Every field is checked before the first file is touched. Only digits and a sign pass,
    // so no value can carry "$", a line feed or a pattern character into a rewrite.
    auto port = parse_int32(form.ports);
    // p + 2, 2p + 1 and 2p must all stay within a signed 32-bit integer.
    constexpr std::int32_t kMaxPort = (std::numeric_limits<std::int32_t>::max() - 1) / 2;
    if (!port || *port < 0 || *port > kMaxPort) return ServerError::Kind::ConversionError;
    if (!form.vlanadd.empty()) {
        auto vlan = parse_int32(form.vlanadd);
        if (!vlan) return ServerError::Kind::ConversionError;
        if (*vlan < 3 || *vlan > 4094) return ServerError::Kind::InvalidVlanRange;
    }
    if (!form.avbenable.empty() && (form.avbenable.size() != 1 || !all_digits(form.avbenable)))
        return ServerError::Kind::ConversionError;
    if (!all_digits(form.ptpthresh) || !all_digits(form.mrpleave))
        return ServerError::Kind::ConversionError;

    const std::int64_t p = *port;
    const std::string& vbrm_path = target.vbrm_conf;
    const std::string& pqtm8_path = target.pqtm8_conf;
    struct Edit {
        const std::string& file;
        std::string pattern;
        std::string replacement;
    };
    std::vector<Edit> edits;
    std::vector<PortItem> items;
    const std::string port_name = " of port " + std::to_string(p);

    if (!form.vlanadd.empty())
        edits.push_back({vbrm_path, lines::static_vlans(p + 2), vlan_line(p + 2, form.vlanadd + ",")});
    if (!form.vlandel.empty())
        edits.push_back({vbrm_path, lines::static_vlans(p + 2), vlan_line(p + 2, "")});
    if (!form.vlanadd.empty() || !form.vlandel.empty()) {
        // Removing comes after setting: the list ends empty whenever both were asked.
        std::vector<std::string> wanted;
        if (form.vlandel.empty()) wanted.push_back(form.vlanadd);
        items.push_back({"static VLAN" + port_name,
                         [=](const ReadBack& vbrm, const ReadBack&) {
                             return vbrm.text && read_static_vlans(*vbrm.text, p + 2) == wanted;
                         },
                         [=](const ReadBack& vbrm, const ReadBack&) {
                             return unreadable_or(vbrm, vlan_reason(p, vbrm_path));
                         }});
    }
    if (!form.avbenable.empty()) {
        struct Flag {
            const char* label;
            const char* key;
            std::string pattern;
            bool in_vbrm;
        };
        const Flag flags[] = {
            {"gPTP flag", "CONF_PTP_PORT_ENABLED", lines::ptp_flag(p), false},
            {"MVRP flag", "MVRP_ENABLE", lines::mvrp_flag(p), true},
            {"MSRP flag", "MSRP_ENABLE", lines::msrp_flag(p), true},
        };
        for (const Flag& f : flags) {
            edits.push_back({f.in_vbrm ? vbrm_path : pqtm8_path, f.pattern, "${1}" + form.avbenable});
            const std::string value = form.avbenable;
            items.push_back({f.label + port_name,
                             [=](const ReadBack& vbrm, const ReadBack& pqtm8) {
                                 const ReadBack& file = f.in_vbrm ? vbrm : pqtm8;
                                 return file.text && read_flag(*file.text, f.pattern) == value;
                             },
                             [=](const ReadBack& vbrm, const ReadBack& pqtm8) {
                                 const ReadBack& file = f.in_vbrm ? vbrm : pqtm8;
                                 return unreadable_or(file, flag_reason(file.text, f.key,
                                                                        f.in_vbrm ? vbrm_path : pqtm8_path, p));
                             }});
        }
    }
    struct Value {
        const std::string& text;
        const char* label;
        const char* key;
        std::string_view pattern;
        bool in_vbrm;
    };
    const Value values[] = {
        {form.ptpthresh, "gPTP propagation-delay threshold", "CONF_NEIGHBOR_PROPDELAY_THRESH",
         lines::kPtpThreshold, false},
        {form.mrpleave, "MRP leave time", "LEAVE_TIME", lines::kLeaveTime, true},
    };
    for (const Value& v : values) {
        if (v.text.empty()) continue;
        const std::string& file = v.in_vbrm ? vbrm_path : pqtm8_path;
        edits.push_back({file, std::string(v.pattern), std::string(v.key) + " " + v.text});
        items.push_back({v.label,
                         [v, value = v.text](const ReadBack& vbrm, const ReadBack& pqtm8) {
                             const ReadBack& f = v.in_vbrm ? vbrm : pqtm8;
                             return f.text && read_rest_of_line(*f.text, v.pattern) == value;
                         },
                         [v, file](const ReadBack& vbrm, const ReadBack& pqtm8) {
                             return unreadable_or(v.in_vbrm ? vbrm : pqtm8, missing_line(v.key, file));
                         }});
    }

    for (const Edit& e : edits) {
        RegexResult r = regex(e.file, e.pattern, e.replacement);
        if (!r) return io_error(r);
        if (changes) add_change(*changes, std::move(r.change));
    }

    if (auto r = target.run(kRestartCommand); !r) return r.error();
    return ports_outcome(items, target);
}

Result<http::Response> switch_avnu_milan(const multipart::MultipartRequestLeaveTime& form,
                                         const ConfigTarget& target, std::vector<LineChange>* changes) {
    // The mode itself never reaches the file: only one of two fixed numbers does.
    const std::string leave_time = form.mode == "MILAN" ? "5000" : "1000";
    RegexResult rewritten = regex(target.vbrm_conf, lines::kLeaveTime, "LEAVE_TIME " + leave_time);
    if (changes) add_change(*changes, rewritten.change);
    const ReadBack now(target.vbrm_conf);
    if (auto r = target.run(kRestartCommand); !r) return r.error();
    if (!rewritten) return failed(*rewritten.error, "/config");
    if (!now.text) return failed("Mode not switched: " + now.error, "/config");
    if (read_rest_of_line(*now.text, lines::kLeaveTime) != leave_time)
        return failed("Mode not switched: " + missing_line("LEAVE_TIME", target.vbrm_conf) + ".", "/config");
    return succeeded("Switched to " + html_escape(form.mode) + "!", "/config");
}

Result<http::Response> switch_dhcp_static(const multipart::MultipartRequestIpAddr& form,
                                          const ConfigTarget& target, std::vector<LineChange>* changes) {
    std::string block;
    Eth1 wanted;
    if (form.mode == "dhcp") {
        block = "  eth1:\n   dhcp4: yes\n";
        wanted.mode = "dhcp";
    } else if (form.mode == "static") {
        // Rebuilt from its numbers, so only digits and dots reach the file.
        auto address = canonical_ipv4(form.ipaddr);
        if (!address) return ServerError::Kind::InvalidIpAddress;
        block = "  eth1:\n   dhcp4: no\n   addresses: [" + *address + "/24]\n";
        wanted = {"static", *address};
    } else {
        return ServerError::Kind::ConversionError;
    }
    RegexResult rewritten = regex(target.netplan_yaml, lines::kEth1Block, block);
    if (changes) add_change(*changes, rewritten.change);
    if (!rewritten) return failed(*rewritten.error, "/config");
    const ReadBack now(target.netplan_yaml);
    if (auto r = target.run(kNetplanCommand); !r) return r.error();
    if (!now.text) return failed("eth1 not switched: " + now.error, "/config");
    const std::optional<Eth1> eth1 = read_eth1(*now.text);
    if (!eth1 || eth1->mode != wanted.mode || eth1->address != wanted.address)
        return failed("eth1 not switched: there is no eth1 block in " + target.netplan_yaml + ".", "/config");
    return succeeded("Switched eth1 to " + form.mode + "!", "/config");
}

namespace {

// A line the login-level actions write as well: a static VLAN list, one of the two leave
// times of the Milan switch, the eth1 block.
bool login_level_lines(std::string_view lines) {
    return (lines.starts_with("StaticVlanIds[") && lines.find('\n') == std::string_view::npos) ||
           lines == "LEAVE_TIME 1000" || lines == "LEAVE_TIME 5000" || lines.find("eth1:") != std::string_view::npos;
}

}  // namespace

bool revert_needs_privilege(const HistoryEntry& entry) {
    if (entry.action == "vlan" || entry.action == "milan" || entry.action == "address") return false;
    // A revert puts back what another entry changed: it needs no more than writing its lines.
    if (entry.action == "revert")
        return !std::all_of(entry.changes.begin(), entry.changes.end(), [](const LineChange& c) {
            return login_level_lines(c.before) && login_level_lines(c.after);
        });
    return true;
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

// Restarts what reads the files that changed: the daemons for theirs, netplan for its own.
Result<> reload(const std::vector<std::string>& files, const ConfigTarget& target) {
    const bool daemons = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
        return f == target.vbrm_conf || f == target.pqtm8_conf;
    });
    const bool netplan = std::find(files.begin(), files.end(), target.netplan_yaml) != files.end();
    if (daemons)
        if (auto r = target.run(kRestartCommand); !r) return r;
    if (netplan)
        if (auto r = target.run(kNetplanCommand); !r) return r;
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
    if (auto r = target.run(kRestartCommand); !r) return r.error();
    if (auto r = target.run(kNetplanCommand); !r) return r.error();
    return succeeded("Configuration restored!", back);
}

}  // namespace webserver::backend
