// The device's network interfaces: what the kernel says of each under /sys/class/net, read on
// request, and the counters of all of them at once from /proc/net/dev, read by the sampler.
// Both leave out the loopback ("lo"). The roots are given, so a test can point them at a tree
// of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webserver::backend {

// One interface as its sysfs directory describes it. A file that cannot be read (gone with
// the interface, or refused by the driver: a link that is down has no speed) leaves its
// field unknown; nothing here fails.
struct Interface {
    std::string name;
    std::optional<bool> up;       // operstate is "up"
    std::optional<bool> carrier;  // a link is detected
    std::optional<std::int64_t> speed_mbps;
    std::optional<std::string> duplex;  // "full", "half" or "unknown"
    std::optional<std::int64_t> mtu;
    std::optional<std::string> mac;
    std::optional<std::uint64_t> rx_bytes, tx_bytes, rx_packets, tx_packets;
    std::optional<std::uint64_t> rx_errors, tx_errors, rx_dropped, tx_dropped;
};

// Every interface under <sys>/class/net but the loopback, by name.
std::vector<Interface> read_interfaces(const std::filesystem::path& sys);

// One line of /proc/net/dev.
struct NetCounters {
    std::string name;
    std::uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0, rx_dropped = 0;
    std::uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_dropped = 0;
};

// The counters of every interface but the loopback, in the kernel's order; empty when
// <proc>/net/dev cannot be read. Lines that do not parse are left out.
std::vector<NetCounters> read_net_counters(const std::filesystem::path& proc);
// The same, from the file's text.
std::vector<NetCounters> parse_net_dev(std::string_view text);

inline constexpr std::string_view kLoopback = "lo";

}  // namespace webserver::backend
