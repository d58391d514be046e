#include "backend/actions.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "backend/journal.hpp"
#include "backend/respond.hpp"
#include "backend/sfp.hpp"
#include "backend/state.hpp"

namespace webserver::backend {

namespace {

using multipart::MultipartRequestIpAddr;
using multipart::MultipartRequestLeaveTime;
using multipart::MultipartRequestPort;
using multipart::MultipartRequestVLAN;
using Type = JsonField::Type;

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
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string vlan_line(std::int64_t index, std::string_view vlans) {
    return "StaticVlanIds[" + std::to_string(index) + "] {2," + std::string(vlans) + "-1}";
}

// The address as netplan should read it: four plain decimal numbers ("+1.02.3.4" is 1.2.3.4).
std::optional<std::string> canonical_ipv4(std::string_view text) {
    std::string out;
    for (int piece = 0; piece < 4; ++piece) {
        std::size_t dot = text.find('.');
        if ((piece < 3) != (dot != std::string_view::npos)) return std::nullopt;
        auto n = parse_int32(text.substr(0, dot));
        if (!n || *n < 0 || *n > 255) return std::nullopt;
        if (piece > 0) out += '.';
        out += std::to_string(*n);
        text = piece < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return out;
}

// A rewrite that matched nothing leaves the file as it was: say which line is missing, as the
// reading of the same pattern finds it.
std::string missing_line(std::string_view key, std::string_view file) {
    return "there is no " + std::string(key) + " line in " + std::string(file);
}

// Why a port's flag reads otherwise than asked: no such line, or a list too short for the port.
std::string flag_reason(std::string_view text, std::string_view key, std::string_view file, std::int64_t port) {
    if (text.find(key) != std::string_view::npos)
        return "the " + std::string(key) + " list in " + std::string(file) + " is too short for port " +
               std::to_string(port);
    return missing_line(key, file);
}

std::string vlan_reason(std::int64_t port, std::string_view file) {
    return "there is no line StaticVlanIds[" + std::to_string(port + multipart::kVlanLineOffset) +
           "] {2,…,-1} for port " + std::to_string(port) + " in " + std::string(file);
}

// The static VLAN setting of the line `index`, read back as `wanted`.
Setting vlans_setting(std::string name, const std::string& file, std::int64_t index,
                      std::vector<std::string> wanted) {
    const std::int64_t port = index - multipart::kVlanLineOffset;
    return {std::move(name), file,
            [=](std::string_view text) { return read_static_vlans(text, index) == wanted; },
            [=](std::string_view) { return vlan_reason(port, file); }};
}

Result<Plan> plan_vlan(const ActionInput& input, const ConfigTarget& target) {
    const auto& form = std::get<MultipartRequestVLAN>(input);
    // The reader gave two validated integers: nothing but digits and a sign reach the file.
    const std::int64_t index = form.port;
    const std::string vlans = form.vlan == 0 ? std::string() : std::to_string(form.vlan) + ",";
    Plan plan;
    plan.edits.push_back({target.vbrm_conf, lines::static_vlans(index), vlan_line(index, vlans)});
    std::vector<std::string> wanted;
    if (form.vlan != 0) wanted.push_back(std::to_string(form.vlan));
    plan.settings.push_back(vlans_setting("static VLAN", target.vbrm_conf, index, std::move(wanted)));
    plan.done = "VLAN configured!";
    plan.not_done = "VLAN not configured: ";
    return plan;
}

Result<Plan> plan_ports(const ActionInput& input, const ConfigTarget& target) {
    const auto& form = std::get<MultipartRequestPort>(input);
    // Every field is checked before the first file is touched. Only digits and a sign pass,
    // so no value can carry "$", a line feed or a pattern character into a rewrite.
    auto port = parse_int32(form.ports);
    // p + 2, 2p + 1 and 2p must all stay within a signed 32-bit integer.
    constexpr std::int32_t kMaxPort = (std::numeric_limits<std::int32_t>::max() - 1) / 2;
    if (!port || *port < 0 || *port > kMaxPort) return ServerError::Kind::ConversionError;
    if (!form.vlanadd.empty()) {
        auto vlan = parse_int32(form.vlanadd);
        if (!vlan) return ServerError::Kind::ConversionError;
        if (!multipart::vlan_in_range(*vlan)) return ServerError::Kind::InvalidVlanRange;
    }
    if (!form.avbenable.empty() && (form.avbenable.size() != 1 || !all_digits(form.avbenable)))
        return ServerError::Kind::ConversionError;
    if (!all_digits(form.ptpthresh) || !all_digits(form.mrpleave)) return ServerError::Kind::ConversionError;

    const std::int64_t p = *port;
    const std::int64_t index = p + multipart::kVlanLineOffset;
    const std::string port_name = " of port " + std::to_string(p);
    Plan plan;
    plan.done = "Ports configured!";
    if (!form.vlanadd.empty())
        plan.edits.push_back({target.vbrm_conf, lines::static_vlans(index), vlan_line(index, form.vlanadd + ",")});
    if (!form.vlandel.empty())
        plan.edits.push_back({target.vbrm_conf, lines::static_vlans(index), vlan_line(index, "")});
    if (!form.vlanadd.empty() || !form.vlandel.empty()) {
        // Removing comes after setting: the list ends empty whenever both were asked.
        std::vector<std::string> wanted;
        if (form.vlandel.empty()) wanted.push_back(form.vlanadd);
        plan.settings.push_back(vlans_setting("static VLAN" + port_name, target.vbrm_conf, index, std::move(wanted)));
    }
    if (!form.avbenable.empty()) {
        struct Flag {
            const char* label;
            const char* key;
            std::string pattern;
            const std::string& file;
        };
        const Flag flags[] = {
            {"gPTP flag", "CONF_PTP_PORT_ENABLED", lines::ptp_flag(p), target.pqtm8_conf},
            {"MVRP flag", "MVRP_ENABLE", lines::mvrp_flag(p), target.vbrm_conf},
            {"MSRP flag", "MSRP_ENABLE", lines::msrp_flag(p), target.vbrm_conf},
        };
        for (const Flag& f : flags) {
            plan.edits.push_back({f.file, f.pattern, "${1}" + form.avbenable});
            plan.settings.push_back(
                {f.label + port_name, f.file,
                 [pattern = f.pattern, value = form.avbenable](std::string_view text) {
                     return read_flag(text, pattern) == value;
                 },
                 [key = f.key, file = f.file, p](std::string_view text) { return flag_reason(text, key, file, p); }});
        }
    }
    struct Value {
        const std::string& text;
        const char* label;
        const char* key;
        std::string_view pattern;
        const std::string& file;
    };
    const Value values[] = {
        {form.ptpthresh, "gPTP propagation-delay threshold", "CONF_NEIGHBOR_PROPDELAY_THRESH",
         lines::kPtpThreshold, target.pqtm8_conf},
        {form.mrpleave, "MRP leave time", "LEAVE_TIME", lines::kLeaveTime, target.vbrm_conf},
    };
    for (const Value& v : values) {
        if (v.text.empty()) continue;
        plan.edits.push_back({v.file, std::string(v.pattern), std::string(v.key) + " " + v.text});
        plan.settings.push_back({v.label, v.file,
                                 [pattern = v.pattern, value = v.text](std::string_view text) {
                                     return read_rest_of_line(text, pattern) == value;
                                 },
                                 [key = v.key, file = v.file](std::string_view) { return missing_line(key, file); }});
    }
    return plan;
}

Result<Plan> plan_milan(const ActionInput& input, const ConfigTarget& target) {
    const auto& form = std::get<MultipartRequestLeaveTime>(input);
    // The mode itself never reaches the file: only one of two fixed numbers does.
    const std::string leave_time = form.mode == "MILAN" ? "5000" : "1000";
    Plan plan;
    plan.edits.push_back({target.vbrm_conf, std::string(lines::kLeaveTime), "LEAVE_TIME " + leave_time});
    plan.settings.push_back({"LEAVE_TIME", target.vbrm_conf,
                             [leave_time](std::string_view text) {
                                 return read_rest_of_line(text, lines::kLeaveTime) == leave_time;
                             },
                             [file = target.vbrm_conf](std::string_view) { return missing_line("LEAVE_TIME", file); }});
    plan.done = "Switched to " + html_escape(form.mode) + "!";
    plan.not_done = "Mode not switched: ";
    return plan;
}

Result<Plan> plan_address(const ActionInput& input, const ConfigTarget& target) {
    const auto& form = std::get<MultipartRequestIpAddr>(input);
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
    Plan plan;
    plan.edits.push_back({target.netplan_yaml, std::string(lines::kEth1Block), block});
    plan.settings.push_back({"eth1", target.netplan_yaml,
                             [wanted](std::string_view text) {
                                 const std::optional<Eth1> eth1 = read_eth1(text);
                                 return eth1 && eth1->mode == wanted.mode && eth1->address == wanted.address;
                             },
                             [file = target.netplan_yaml](std::string_view) {
                                 return "there is no eth1 block in " + file;
                             }});
    plan.done = "Switched eth1 to " + form.mode + "!";
    plan.not_done = "eth1 not switched: ";
    return plan;
}

Result<http::Response> run_sfp(const ActionInput& input, const ConfigTarget& target) {
    return set_sfp_speed(std::get<MultipartRequestLeaveTime>(input), target.register_device);
}

constexpr JsonField kVlanJson[] = {
    {"port", Type::Integer, true, "ports"},
    {"vlan", Type::Integer, true, "vlanadd"},
};
constexpr JsonField kPortsJson[] = {
    {"port", Type::Integer, true, "ports"},
    {"vlan", Type::Integer, false, "vlanadd"},
    {"avb", Type::Boolean, false, "avbenable", "1", "0"},
    {"ptp_threshold", Type::Integer, false, "ptpthresh"},
    {"leave_time", Type::Integer, false, "mrpleave"},
};
constexpr JsonField kMilanJson[] = {{"milan", Type::Boolean, true, "mode", "MILAN", "AVB"}};
constexpr JsonField kEth1Json[] = {
    {"mode", Type::String, true, "mode"},
    {"address", Type::String, false, "ipaddr"},
};
constexpr JsonField kSfpJson[] = {{"speed", Type::String, true, "mode"}};

// Whole lines as the history keeps them. A static VLAN list, either leave time of the Milan
// switch, and anything of the eth1 block are what the login-level actions write.
constexpr std::string_view kVlanLines[] = {R"(\AStaticVlanIds\[.*\z)"};
constexpr std::string_view kMilanLines[] = {R"(\ALEAVE_TIME (?:1000|5000)\z)"};
constexpr std::string_view kAddressLines[] = {"eth1:"};

constexpr std::string_view kConfigFailure = "Something went wrong during configuration.";

const Action kActions[] = {
    {"vlan", "VLAN", Access::Login, "MultipartRequestVLAN", kVlanJson, "/config",
     "Something went wrong while configuring VLAN.", Undo::Lines, kVlanLines,
     true, kRestartCommand, true, true, false, plan_vlan, nullptr},
    {"ports", "Ports", Access::Privileged, "MultipartRequestPort", kPortsJson, "/settings/ports",
     "Something went wrong while configuring the ports.", Undo::Lines, {},
     true, kRestartCommand, false, false, true, plan_ports, nullptr},
    {"milan", "Milan mode", Access::Login, "MultipartRequestLeaveTime", kMilanJson, "/config", kConfigFailure,
     Undo::Lines, kMilanLines, false, kRestartCommand, true, true, false, plan_milan, nullptr},
    {"address", "Address mode", Access::Login, "MultipartRequestIpAddr", kEth1Json, "/config", kConfigFailure,
     Undo::Lines, kAddressLines, false, kNetplanCommand, false, true, false, plan_address, nullptr},
    {"sfp", "SFP speed", Access::Login, "MultipartRequestLeaveTime", kSfpJson, "/config", kConfigFailure,
     Undo::Register, {}, false, {}, false, true, false, nullptr, run_sfp},
};

// What each file an action touches holds now, or why it cannot be read.
class ReadBack {
public:
    const TextResult& operator[](const std::string& file) {
        for (auto& [path, text] : files_)
            if (path == file) return text;
        files_.emplace_back(file, read_text(file));
        return files_.back().second;
    }

private:
    std::vector<std::pair<std::string, TextResult>> files_;
};

// The answer of an action that names its one setting.
http::Response single_answer(const Plan& plan, const Setting& s, const Action& a, ReadBack& now) {
    const TextResult& file = now[s.file];
    if (!file.text) return failed(plan.not_done + file.error, a.back);
    if (!s.holds(*file.text)) return failed(plan.not_done + s.why_not(*file.text) + ".", a.back);
    return succeeded(plan.done, a.back);
}

// The answer of an action of several settings: success when every one holds, else which did
// not change and why (and which did, when some did).
http::Response listed_answer(const Plan& plan, const Action& a, ReadBack& now) {
    std::vector<std::string> changed;
    std::vector<std::string> unchanged;
    for (const Setting& s : plan.settings) {
        const TextResult& file = now[s.file];
        if (file.text && s.holds(*file.text))
            changed.push_back(s.name);
        else
            unchanged.push_back(s.name + " (" + (file.text ? s.why_not(*file.text) : file.error) + ")");
    }
    if (unchanged.empty()) return succeeded(plan.done, a.back);
    auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
        std::string out;
        for (const std::string& part : parts) out.append(out.empty() ? "" : sep).append(part);
        return out;
    };
    std::string message = changed.empty() ? "Ports not configured." : "Ports partly configured.";
    if (!changed.empty()) message += "<br>Changed: " + join(changed, ", ") + ".";
    message += "<br>Not changed: " + join(unchanged, "; ") + ".";
    return failed(message, a.back);
}

}  // namespace

std::span<const Action> actions() { return kActions; }

const Action* find_action(std::string_view name) {
    for (const Action& a : kActions)
        if (a.name == name) return &a;
    return nullptr;
}

namespace {

struct WriteError {
    std::string text;
    std::error_code cause;
};

struct Together {
    std::optional<WriteError> error;
    // Set when the change's reload ran, with the journal still in place: a kill before it ends
    // is finished by the next start, reload included.
    std::optional<Result<>> reloaded;
};

// The plan's rewrites made in memory one after another, as they would be made on the files, then
// written as one change: a kill leaves all of them or none, and the history entry comes with
// them. A rewrite that fails stops the run; those before it are written.
Together write_together(const Action& a, const Plan& plan, const ConfigTarget& target, ChangeRecord& record,
                        std::vector<LineChange>& made) {
    std::vector<FileChange> files;
    Together out;
    for (const LineEdit& e : plan.edits) {
        auto f = std::find_if(files.begin(), files.end(), [&](const FileChange& c) { return c.path == e.file; });
        if (f == files.end()) {
            TextResult now = read_text(e.file);
            if (!now.text) {
                out.error = WriteError{std::move(now.error), now.cause};
                break;
            }
            files.push_back({e.file, *now.text, *now.text, html_escape(e.file) + " changed while it was rewritten"});
            f = files.end() - 1;
        }
        Substituted s = substitute(e.file, f->new_text, e.pattern, e.replacement);
        if (!s.text) {
            out.error = WriteError{std::move(s.error), s.cause};
            break;
        }
        f->new_text = std::move(*s.text);
        add_change(made, std::move(s.change));
    }
    std::erase_if(files, [](const FileChange& f) { return f.new_text == f.old_text; });
    if (files.empty()) return out;
    std::vector<std::string_view> reload;
    if (!out.error || (a.reload_after_failed_write && a.failed_write_is_page)) reload.push_back(a.reload);
    Applied applied = apply_change(record, a.name, files, made, reload, target);
    if (applied.refused) {
        made.clear();
        out.error = WriteError{std::move(*applied.refused), std::make_error_code(std::errc::io_error)};
        return out;
    }
    if (!reload.empty()) out.reloaded = std::move(applied.reloaded);
    return out;
}

}  // namespace

Result<http::Response> run_action(const Action& a, const ActionInput& input, const ConfigTarget& target,
                                  std::vector<LineChange>* changes, ChangeRecord* record) {
    if (!a.plan) return a.run(input, target);
    if (a.remount)
        if (auto r = target.run(kRemountCommand); !r) return r.error();
    Result<Plan> planned = a.plan(input, target);
    if (!planned) return planned.error();
    const Plan& plan = planned.value();

    std::optional<std::string> write_error;
    std::optional<Result<>> reloaded;
    if (record && plan.edits.size() > 1) {
        std::vector<LineChange> made;
        Together together = write_together(a, plan, target, *record, made);
        if (changes)
            for (LineChange& c : made) add_change(*changes, std::move(c));
        if (together.error) {
            if (!a.failed_write_is_page) return ServerError::io(together.error->cause);
            write_error = std::move(together.error->text);
        }
        reloaded = std::move(together.reloaded);
    } else {
        for (const LineEdit& e : plan.edits) {
            RegexResult r = regex(e.file, e.pattern, e.replacement);
            if (changes) add_change(*changes, std::move(r.change));
            if (!r) {
                if (!a.failed_write_is_page) return ServerError::io(r.cause);
                write_error = std::move(r.error);
                break;
            }
        }
    }
    // Read before the reload, which may take a while: the answer is about what was written.
    ReadBack now;
    if (!write_error && !a.listed_answer) now[plan.settings.front().file];
    // The daemons restart whatever the rewrite did: they must not keep running on a state that
    // the file no longer describes.
    if (!reloaded && (!write_error || a.reload_after_failed_write)) reloaded = target.run(a.reload);
    if (reloaded && !*reloaded) return reloaded->error();
    if (write_error) return failed(*write_error, a.back);
    if (a.listed_answer) return listed_answer(plan, a, now);
    return single_answer(plan, plan.settings.front(), a, now);
}

Access revert_access(const HistoryEntry& entry) {
    if (const Action* a = find_action(entry.action)) return a->access;
    // A revert puts back what another entry changed: it needs no more than writing its lines.
    auto login_level = [](std::string_view lines) {
        return std::any_of(std::begin(kActions), std::end(kActions), [&](const Action& a) {
            return a.access == Access::Login &&
                   std::any_of(a.lines.begin(), a.lines.end(),
                               [&](std::string_view pattern) { return first_match(lines, pattern).has_value(); });
        });
    };
    const bool puts_back = entry.action == "revert" || entry.action == "rollback";
    if (puts_back && std::all_of(entry.changes.begin(), entry.changes.end(), [&](const LineChange& c) {
            return login_level(c.before) && login_level(c.after);
        }))
        return Access::Login;
    return Access::Privileged;
}

std::string_view reload_of(std::string_view file, const ConfigTarget& target) {
    if (file == target.vbrm_conf || file == target.pqtm8_conf) return kRestartCommand;
    if (file == target.netplan_yaml) return kNetplanCommand;
    return {};
}

}  // namespace webserver::backend
