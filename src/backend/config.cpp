#include "backend/config.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "backend/regex.hpp"
#include "backend/respond.hpp"

namespace webserver::backend {

namespace {

constexpr std::string_view kLeaveTimePattern = "LEAVE_TIME .*";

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

// The pattern of one port's static VLAN line: "StaticVlanIds[i] {2,...,-1}".
std::string vlan_pattern(std::int64_t index) {
    return "StaticVlanIds." + std::to_string(index) + ". .2,.*-1.";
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

Result<http::Response> configure_vlan(const multipart::MultipartRequestVLAN& form,
                                      const ConfigTarget& target) {
    if (auto r = target.run(kRemountCommand); !r) return r.error();
    // The reader gave two validated integers: nothing but digits and a sign reach the file.
    const std::int64_t index = form.port;
    const std::string vlans = form.vlan == 0 ? std::string() : std::to_string(form.vlan) + ",";
    RegexResult rewritten = regex(target.vbrm_conf, vlan_pattern(index), vlan_line(index, vlans));
    // The daemons restart whatever the rewrite did: they must not keep running on a state
    // that the file no longer describes.
    if (auto r = target.run(kRestartCommand); !r) return r.error();
    if (!rewritten) return respond_refer(*rewritten.error, "/config");
    return respond_refer("VLAN configured!", "/config");
}

Result<http::Response> configure_ports(const multipart::MultipartRequestPort& form,
                                       const ConfigTarget& target) {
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
    struct Edit {
        const std::string& file;
        std::string pattern;
        std::string replacement;
    };
    std::vector<Edit> edits;
    if (!form.vlanadd.empty())
        edits.push_back({target.vbrm_conf, vlan_pattern(p + 2), vlan_line(p + 2, form.vlanadd + ",")});
    if (!form.vlandel.empty())
        edits.push_back({target.vbrm_conf, vlan_pattern(p + 2), vlan_line(p + 2, "")});
    if (!form.avbenable.empty()) {
        edits.push_back({target.pqtm8_conf,
                         "(CONF_PTP_PORT_ENABLED.{" + std::to_string(2 * p + 1) + "}.).",
                         "${1}" + form.avbenable});
        edits.push_back({target.vbrm_conf, "(MVRP_ENABLE.{" + std::to_string(2 * p) + "}.).",
                         "${1}" + form.avbenable});
        edits.push_back({target.vbrm_conf, "(MSRP_ENABLE.{" + std::to_string(2 * p) + "}.).",
                         "${1}" + form.avbenable});
    }
    if (!form.ptpthresh.empty())
        edits.push_back({target.pqtm8_conf, "CONF_NEIGHBOR_PROPDELAY_THRESH .*",
                         "CONF_NEIGHBOR_PROPDELAY_THRESH " + form.ptpthresh});
    if (!form.mrpleave.empty())
        edits.push_back({target.vbrm_conf, std::string(kLeaveTimePattern),
                         "LEAVE_TIME " + form.mrpleave});

    for (const Edit& e : edits)
        if (RegexResult r = regex(e.file, e.pattern, e.replacement); !r) return io_error(r);

    if (auto r = target.run(kRestartCommand); !r) return r.error();
    return respond_refer("Ports configured!", "/settings/ports");
}

Result<http::Response> switch_avnu_milan(const multipart::MultipartRequestLeaveTime& form,
                                         const ConfigTarget& target) {
    // The mode itself never reaches the file: only one of two fixed numbers does.
    const std::int32_t leave_time = form.mode == "MILAN" ? 5000 : 1000;
    RegexResult rewritten =
        regex(target.vbrm_conf, kLeaveTimePattern, "LEAVE_TIME " + std::to_string(leave_time));
    if (auto r = target.run(kRestartCommand); !r) return r.error();
    if (!rewritten) return respond_refer(*rewritten.error, "/config");
    return respond_refer("Switched to " + html_escape(form.mode) + "!", "/config");
}

Result<http::Response> switch_dhcp_static(const multipart::MultipartRequestIpAddr& form,
                                          const ConfigTarget& target) {
    std::string block;
    if (form.mode == "dhcp") {
        block = "  eth1:\n   dhcp4: yes\n";
    } else if (form.mode == "static") {
        // Rebuilt from its numbers, so only digits and dots reach the file.
        auto address = canonical_ipv4(form.ipaddr);
        if (!address) return ServerError::Kind::InvalidIpAddress;
        block = "  eth1:\n   dhcp4: no\n   addresses: [" + *address + "/24]\n";
    } else {
        return ServerError::Kind::ConversionError;
    }
    RegexResult rewritten = regex(target.netplan_yaml, ".*eth1:\n.*\n.*", block);
    if (!rewritten) return respond_refer(*rewritten.error, "/config");
    if (auto r = target.run(kNetplanCommand); !r) return r.error();
    return respond_refer("Switched eth1 to " + form.mode + "!", "/config");
}

}  // namespace webserver::backend
