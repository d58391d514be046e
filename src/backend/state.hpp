// The lines the configuration actions rewrite, and reading them back. Each line has one
// pattern, used both to rewrite it and to read it; its groups only mark what is read, so a
// reading finds exactly the text its rewrite replaces, at the same offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.hpp"

namespace webserver::backend {

// The ports the pages offer, 0 to 7 as the user numbers them.
inline constexpr int kPortCount = 8;

namespace lines {

// "StaticVlanIds[i] {2,...,-1}" of the line index i (port + 2); group 1 is the list between
// "2," and the last "-1", each id followed by a comma.
std::string static_vlans(std::int64_t index);
// The per-port flag lists: group 1 is the key and what comes before the port's flag, group 2
// the flag itself (gPTP at offset 2p + 2 after the key, MVRP and MSRP at 2p + 1).
std::string ptp_flag(std::int64_t port);
std::string mvrp_flag(std::int64_t port);
std::string msrp_flag(std::int64_t port);
// The rest of the line after the key and its blank.
inline constexpr std::string_view kLeaveTime = "LEAVE_TIME (.*)";
inline constexpr std::string_view kPtpThreshold = "CONF_NEIGHBOR_PROPDELAY_THRESH (.*)";
// The line holding "eth1:" and the two after it.
inline constexpr std::string_view kEth1Block = "(.*eth1:)\n(.*)\n(.*)";

}  // namespace lines

// eth1 as its block in the netplan file reads: mode "dhcp", "static" or "" (neither), and the
// static address when the block carries one.
struct Eth1 {
    std::string mode;
    std::optional<std::string> address;
};

// Readers over a file's text; nullopt when the line (or the port's place in it) is not there.
std::optional<std::vector<std::string>> read_static_vlans(std::string_view vbrm, std::int64_t index);
// The flag as one character (a digit as the port action writes it).
std::optional<std::string> read_flag(std::string_view text, const std::string& pattern);
std::optional<std::string> read_rest_of_line(std::string_view text, std::string_view pattern);
std::optional<Eth1> read_eth1(std::string_view netplan);

struct PortState {
    int port = 0;
    std::optional<std::vector<std::string>> vlans;  // the ids as written; nullopt: no line
    std::optional<std::string> gptp, mvrp, msrp;
};

// A file that could not be read, and why ("No such file or directory (os error 2)").
struct Problem {
    std::string file;
    std::string reason;
};

// The configuration as the files hold it now. A file that cannot be read leaves its values
// unknown (nullopt) and adds a problem; nothing here fails.
struct ConfigState {
    std::vector<PortState> ports;  // kPortCount
    std::optional<std::string> leave_time;
    std::optional<std::string> ptp_threshold;
    std::optional<Eth1> eth1;
    std::vector<Problem> problems;
};

ConfigState read_config_state(const ConfigTarget& target);

// The version in the output of `dpkg-query -W -f='${db:Status-Abbrev}${Version}' <package>`;
// only a package that is fully installed ("ii ") has one.
std::optional<std::string> installed_version(std::string_view query_output);

// A package's installed version, asked of dpkg again only once dpkg's database has changed:
// dpkg-query reads the whole database, which takes a tenth of a second and more on the board.
class InstalledVersion {
public:
    // `database`: dpkg's status file, which every install, removal and upgrade replaces.
    // `query`: the output of `dpkg-query -W -f='${db:Status-Abbrev}${Version}' <package>`, or
    // nullopt when it could not be run (then nothing is kept, and the next call asks again).
    InstalledVersion(std::string database, std::function<std::optional<std::string>()> query)
        : database_(std::move(database)), query_(std::move(query)) {}

    std::optional<std::string> get();

private:
    // The database file as one stat saw it; nullopt where it could not be seen.
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> stamp() const;

    const std::string database_;
    const std::function<std::optional<std::string>()> query_;
    std::mutex mutex_;
    bool known_ = false;
    std::optional<Stamp> stamp_;  // of the database the kept answer was read from
    std::optional<std::string> version_;
};

// A whole non-negative decimal number, or nullopt (empty, other characters, too large).
std::optional<std::int64_t> decimal_value(std::string_view text);

}  // namespace webserver::backend
