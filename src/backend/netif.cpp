/*
 * Reads network interface state by two separate routes. One lists the class/net directory under a
 * sysfs root and opens each interface's attributes relative to directory descriptors, turning
 * short text files into optional values. The other reads the net/dev table under a proc root in
 * one go and splits it into fixed columns. Neither route reports errors: a missing value stays
 * unset, a malformed table line is skipped, and an unreadable root gives an empty list. No state
 * is kept between calls.
 */
#include "backend/netif.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/file.hpp"

namespace webserver::backend {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute is one short line, handed over whole by one read.
std::optional<std::string> read_attribute(int dir, const char* name) {
    // O_NOFOLLOW makes the open fail if the attribute itself is a symbolic link, so the value then
    // counts as unknown.
    util::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    char buf[256];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + size, sizeof buf - size);
        if (n < 0 && errno == EINTR) continue;
        // EINVAL and the like: the driver has no value now (speed of a link that is down).
        if (n < 0) return std::nullopt;
        // Stops at end of file or at a full buffer, so the next read never gets a zero length.
        // Text past 256 bytes is dropped.
        if (n == 0 || (size += static_cast<std::size_t>(n)) == sizeof buf) break;
    }
    std::string_view text(buf, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// The whole text must be one decimal number that fits T: "1500" parses, while "1500x", an empty
// string or an overflowing value gives nullopt. An unsigned T also rejects "-1".
template <class T>
std::optional<T> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    T v{};
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, v);
    if (ec != std::errc() || at != end) return std::nullopt;
    return v;
}

// An unset optional equals neither literal, so an unreadable attribute falls through to nullopt,
// not to false.
std::optional<bool> flag(const std::optional<std::string>& text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

Interface read_interface(int net, const std::string& name) {
    Interface i;
    i.name = name;
    // No O_NOFOLLOW here: entries of /sys/class/net are normally symbolic links to device
    // directories, and refusing them would leave every field unset.
    util::UniqueFd dir(::openat(net, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return i;  // gone since the listing: nothing is known of it
    const int d = dir.get();
    // Left unset if operstate cannot be read; any other text, such as "down" or "unknown", gives
    // false.
    if (auto state = read_attribute(d, "operstate")) i.up = *state == "up";
    i.carrier = flag(read_attribute(d, "carrier"));
    // The kernel writes -1 for a speed it does not know.
    if (auto speed = number<std::int64_t>(read_attribute(d, "speed")); speed && *speed >= 0) i.speed_mbps = speed;
    if (auto duplex = read_attribute(d, "duplex"); duplex && !duplex->empty()) i.duplex = std::move(duplex);
    i.mtu = number<std::int64_t>(read_attribute(d, "mtu"));
    if (auto mac = read_attribute(d, "address"); mac && !mac->empty()) i.mac = std::move(mac);

    // Without the statistics directory the attributes gathered so far are still returned, with all
    // eight counters unset.
    util::UniqueFd stats(::openat(d, "statistics", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stats) return i;
    const int s = stats.get();
    i.rx_bytes = number<std::uint64_t>(read_attribute(s, "rx_bytes"));
    i.tx_bytes = number<std::uint64_t>(read_attribute(s, "tx_bytes"));
    i.rx_packets = number<std::uint64_t>(read_attribute(s, "rx_packets"));
    i.tx_packets = number<std::uint64_t>(read_attribute(s, "tx_packets"));
    i.rx_errors = number<std::uint64_t>(read_attribute(s, "rx_errors"));
    i.tx_errors = number<std::uint64_t>(read_attribute(s, "tx_errors"));
    i.rx_dropped = number<std::uint64_t>(read_attribute(s, "rx_dropped"));
    i.tx_dropped = number<std::uint64_t>(read_attribute(s, "tx_dropped"));
    return i;
}

// Runs of spaces count as one separator, so "  12  0 " gives "12" and "0". The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<Interface> read_interfaces(const fs::path& sys) {
    std::vector<Interface> out;
    const fs::path where = sys / "class" / "net";
    util::UniqueFd net(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!net) return out;
    std::vector<std::string> names;
    {
        // Its own descriptor: closedir closes what it is given.
        DIR* listing = ::fdopendir(::dup(net.get()));
        if (!listing) return out;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && name != kLoopback) names.emplace_back(name);
        }
        ::closedir(listing);
    }
    // readdir promises no order; sorting keeps the result stable from one call to the next.
    std::sort(names.begin(), names.end());
    out.reserve(names.size());
    // Names are opened relative to the same directory descriptor that was listed, so net must stay
    // open until this loop ends.
    for (const std::string& name : names) out.push_back(read_interface(net.get(), name));
    return out;
}

std::vector<NetCounters> parse_net_dev(std::string_view text) {
    std::vector<NetCounters> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a line feed consumes all the remaining text, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // "  eth0: 1234 ..." or, once the numbers are long, "eth0:1234 ...". A name never holds
        // a colon; the two heading lines hold a bar before any colon.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(0, colon).find('|') != std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (name.empty() || name == kLoopback) continue;
        const auto f = fields_of(line.substr(colon + 1));
        // Columns beyond the sixteenth are tolerated and ignored; a shorter line is skipped, since
        // the transmit values are taken by position from index 8 on.
        if (f.size() < 16) continue;
        std::uint64_t v[16] = {};
        bool ok = true;
        // All sixteen columns must parse, even the eight that are not kept, and the first bad one
        // drops the whole line.
        for (std::size_t k = 0; k < 16 && ok; ++k) {
            auto [at, ec] = std::from_chars(f[k].data(), f[k].data() + f[k].size(), v[k]);
            ok = ec == std::errc() && at == f[k].data() + f[k].size();
        }
        if (!ok) continue;
        // bytes packets errs drop fifo frame compressed multicast, then the same for transmit.
        out.push_back({std::string(name), v[0], v[1], v[2], v[3], v[8], v[9], v[10], v[11]});
    }
    return out;
}

std::vector<NetCounters> read_net_counters(const fs::path& proc) {
    const fs::path where = proc / "net" / "dev";
    util::UniqueFd fd(::open(where.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    // An error from read_all discards whatever text was gathered, so a partial table is never
    // parsed.
    if (!fd || util::read_all(fd.get(), text)) return {};
    return parse_net_dev(text);
}

}  // namespace webserver::backend
