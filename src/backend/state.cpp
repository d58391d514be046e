/*
 * Builds the patterns that locate configuration lines and reads their values back out of the file
 * text. read_config_state() reads each of three files once and runs the small readers over the
 * text, so one unreadable file leaves the values of the others intact. InstalledVersion separately
 * keeps a package version and queries it again when the stamp of the database file differs.
 */
#include "backend/state.hpp"

#include <sys/stat.h>

#include <charconv>

#include "backend/regex.hpp"

namespace webserver::backend {

namespace lines {

std::string static_vlans(std::int64_t index) {
    // The dots stand for the brackets and braces, which would need escaping. Index 2 matches
    // "StaticVlanIds[2] {2,5,7,-1}" with "5,7," as group 1.
    return "StaticVlanIds." + std::to_string(index) + ". .2,(.*)-1.";
}

std::string ptp_flag(std::int64_t port) {
    // Each port takes two characters, its flag and a separator, so this holds only while flags are
    // one character wide. Port 3 gives {7}; with the dot after it, eight characters are skipped
    // before the flag.
    return "(CONF_PTP_PORT_ENABLED.{" + std::to_string(2 * port + 1) + "}.)(.)";
}

std::string mvrp_flag(std::int64_t port) {
    // One character less than for gPTP: port 3 gives {6} and the flag follows seven characters
    // after the key.
    return "(MVRP_ENABLE.{" + std::to_string(2 * port) + "}.)(.)";
}

std::string msrp_flag(std::int64_t port) {
    return "(MSRP_ENABLE.{" + std::to_string(2 * port) + "}.)(.)";
}

}  // namespace lines

namespace {

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
    // For text of blanks only the search returns npos; the min keeps remove_prefix within the
    // text.
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (!text.starts_with(prefix)) return {};
    text.remove_prefix(prefix.size());
    return text;
}

}  // namespace

// "5,7," gives "5" and "7", while "5,7" and ",5," give nullopt. An empty list is a valid result,
// distinct from a missing line. The ids are not checked to be numbers.
std::optional<std::vector<std::string>> read_static_vlans(std::string_view vbrm, std::int64_t index) {
    auto m = first_match(vbrm, lines::static_vlans(index));
    if (!m) return std::nullopt;
    std::string_view list = (*m)[1];
    // The rewrite writes each id followed by a comma; anything else is not a list it wrote.
    std::vector<std::string> ids;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (comma == 0 || comma == std::string_view::npos) return std::nullopt;
        ids.emplace_back(list.substr(0, comma));
        list.remove_prefix(comma + 1);
    }
    return ids;
}

std::optional<std::string> read_flag(std::string_view text, const std::string& pattern) {
    auto m = first_match(text, pattern);
    if (!m) return std::nullopt;
    return std::string((*m)[2]);
}

std::optional<std::string> read_rest_of_line(std::string_view text, std::string_view pattern) {
    auto m = first_match(text, pattern);
    if (!m) return std::nullopt;
    return std::string((*m)[1]);
}

std::optional<Eth1> read_eth1(std::string_view netplan) {
    auto m = first_match(netplan, lines::kEth1Block);
    if (!m) return std::nullopt;
    Eth1 eth1;
    // Compared exactly: a trailing blank or any other value leaves the mode empty.
    const std::string_view dhcp = without_prefix((*m)[2], "dhcp4: ");
    if (dhcp == "yes") {
        eth1.mode = "dhcp";
    } else if (dhcp == "no") {
        eth1.mode = "static";
        std::string_view a = without_prefix((*m)[3], "addresses: [");
        // Only a list ending in "/24]" yields an address; those four characters are cut off.
        if (a.ends_with("/24]")) eth1.address = std::string(a.substr(0, a.size() - 4));
    }
    return eth1;
}

std::optional<std::string> installed_version(std::string_view out) {
    if (!out.starts_with("ii ")) return std::nullopt;
    out.remove_prefix(3);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.remove_suffix(1);
    // A blank or newline left inside means more than one line or field, so "ii 1.2\nii 1.3" is
    // refused while "ii 1.2\n" gives "1.2".
    if (out.empty() || out.find_first_of("\n ") != std::string_view::npos) return std::nullopt;
    return std::string(out);
}

std::optional<InstalledVersion::Stamp> InstalledVersion::stamp() const {
    struct stat st {};
    if (::stat(database_.c_str(), &st) != 0) return std::nullopt;
    // A replaced file normally shows a new inode, and one rewritten in place new times, so either
    // makes the stamps differ.
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                 std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<std::string> InstalledVersion::get() {
    // Seen before the query: a change while dpkg-query reads is asked about next time.
    const std::optional<Stamp> now = stamp();
    {
        std::lock_guard lock(mutex_);
        // known_ is needed because stamp_ starts as nullopt and would equal the stamp of a
        // database that cannot be seen. A kept nullopt version, for a package not installed, is an
        // answer too.
        if (known_ && stamp_ == now) return version_;
    }
    // Runs without the lock, so a slow query does not block other callers; two of them may query
    // at once, and the last to finish is kept.
    const std::optional<std::string> out = query_();
    if (!out) return std::nullopt;
    std::optional<std::string> version = installed_version(*out);
    std::lock_guard lock(mutex_);
    known_ = true;
    stamp_ = now;
    version_ = version;
    return version;
}

std::optional<std::int64_t> decimal_value(std::string_view text) {
    std::int64_t value = 0;
    // from_chars would accept a minus sign, so the first character must be a digit. The checks
    // below refuse "12a", which stops early, and numbers beyond int64.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ConfigState read_config_state(const ConfigTarget& target) {
    ConfigState state;
    auto read = [&state](const std::string& path) -> std::optional<std::string> {
        TextResult r = read_text(path);
        // Only an unreadable file adds a problem; a nullopt value without one means that the file
        // was read but the line did not match.
        if (!r.text) state.problems.push_back({path, r.error});
        return std::move(r.text);
    };
    const std::optional<std::string> vbrm = read(target.vbrm_conf);
    const std::optional<std::string> pqtm8 = read(target.pqtm8_conf);
    const std::optional<std::string> netplan = read(target.netplan_yaml);

    for (int p = 0; p < kPortCount; ++p) {
        PortState port{.port = p};
        if (vbrm) {
            port.vlans = read_static_vlans(*vbrm, p + multipart::kVlanLineOffset);
            port.mvrp = read_flag(*vbrm, lines::mvrp_flag(p));
            port.msrp = read_flag(*vbrm, lines::msrp_flag(p));
        }
        if (pqtm8) port.gptp = read_flag(*pqtm8, lines::ptp_flag(p));
        state.ports.push_back(std::move(port));
    }
    if (vbrm) state.leave_time = read_rest_of_line(*vbrm, lines::kLeaveTime);
    if (pqtm8) state.ptp_threshold = read_rest_of_line(*pqtm8, lines::kPtpThreshold);
    if (netplan) state.eth1 = read_eth1(*netplan);
    return state;
}

}  // namespace webserver::backend
