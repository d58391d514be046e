#include "backend/sysinfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <set>
#include <system_error>

#include "util/file.hpp"

namespace webserver::backend {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || util::read_all(fd.get(), text)) return std::nullopt;
    return text;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// File-system types the kernel mounts without a block device (proc, tmpfs, overlay, fuse...),
// as /proc/filesystems marks them.
std::set<std::string, std::less<>> nodev_types(const fs::path& proc) {
    std::set<std::string, std::less<>> out;
    auto text = read_text(proc / "filesystems");
    if (!text) return out;
    for_each_line(*text, [&](std::string_view line) {
        auto f = split_blanks(line);
        if (f.size() == 2 && f[0] == "nodev") out.emplace(f[1]);
    });
    return out;
}

}  // namespace

Memory read_memory(const fs::path& proc) {
    Memory m;
    auto text = read_text(proc / "meminfo");
    if (!text) return m;
    std::optional<std::uint64_t> available, free;
    for_each_line(*text, [&](std::string_view line) {
        auto f = split_blanks(line);
        if (f.size() < 2) return;
        auto kib = parse_number<std::uint64_t>(f[1]);
        if (!kib) return;
        std::uint64_t bytes = *kib * 1024;  // the kernel writes "kB" and means KiB
        if (f[0] == "MemTotal:") m.total = bytes;
        else if (f[0] == "MemAvailable:") available = bytes;
        else if (f[0] == "MemFree:") free = bytes;
        else if (f[0] == "SwapTotal:") m.swap_total = bytes;
        else if (f[0] == "SwapFree:") m.swap_free = bytes;
    });
    // Kernels before 3.14 have no MemAvailable; free memory is the closest lower bound.
    m.available = available.value_or(free.value_or(0));
    return m;
}

CpuStat read_cpu_stat(const fs::path& proc) {
    CpuStat out;
    auto text = read_text(proc / "stat");
    if (!text) return out;
    for_each_line(*text, [&](std::string_view line) {
        auto f = split_blanks(line);
        if (f.empty() || !f[0].starts_with("cpu")) return;
        std::uint64_t t[8] = {};  // user nice system idle iowait irq softirq steal
        for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i)
            t[i] = parse_number<std::uint64_t>(f[i + 1]).value_or(0);
        // guest and guest_nice (fields 9 and 10) are already part of user and nice.
        CpuTimes times{std::string(f[0]), t[0] + t[1] + t[2] + t[5] + t[6] + t[7], t[3] + t[4]};
        // "cpu" alone is the sum of all cores.
        if (f[0].size() == 3)
            out.total = std::move(times);
        else
            out.cores.push_back(std::move(times));
    });
    return out;
}

std::vector<CpuTimes> read_cpu_times(const fs::path& proc) { return read_cpu_stat(proc).cores; }

// The kernel counts each core's time in clock ticks (USER_HZ, 100 per second). Two readings
// taken back to back lie microseconds apart, so on each core the window between them holds
// no tick at all, or one: busy/total over the window is then 0/0, or exactly 0 % or 100 % by
// the luck of where the tick fell. Neither is a measurement. A window is trusted only once it
// spans kMinWindowTicks, where one tick moves the figure by at most 1 %. Short of that the
// usage is the core's average since boot, busy/total of the second reading: a true figure of
// that core, never 0/0, and 0 for a core that has never been busy. Counters are subtracted
// with a floor of zero, since iowait may step back on some kernels and a core that went
// offline and back starts again from zero.
std::vector<CpuUsage> cpu_usage(const std::vector<CpuTimes>& first,
                                const std::vector<CpuTimes>& second) {
    constexpr std::uint64_t kMinWindowTicks = 100;
    std::vector<CpuUsage> out;
    out.reserve(second.size());
    for (const CpuTimes& b : second) {
        std::uint64_t busy = b.busy;
        std::uint64_t total = b.busy + b.idle;
        for (const CpuTimes& a : first) {
            if (a.name != b.name) continue;
            std::uint64_t d_busy = saturating_sub(b.busy, a.busy);
            std::uint64_t d_total = d_busy + saturating_sub(b.idle, a.idle);
            if (d_total >= kMinWindowTicks) {
                busy = d_busy;
                total = d_total;
            }
            break;
        }
        float percent = total == 0 ? 0.0f
                                   : static_cast<float>(100.0 * static_cast<double>(busy) /
                                                        static_cast<double>(total));
        out.push_back({b.name, percent});
    }
    return out;
}

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [&](std::size_t j) { return field[j] >= '0' && field[j] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

StorageKind storage_kind(const SysinfoRoots& roots, std::string_view major_minor,
                         std::string_view device, bool* removable) {
    *removable = false;
    std::error_code ec;
    // The mount table's device number names the block device even where the source does not
    // (/dev/root); btrfs and the like report an anonymous number, so the name is the fallback.
    fs::path dir = roots.sys / "dev" / "block" / std::string(major_minor);
    if (!fs::exists(dir, ec)) {
        std::string name = fs::path(std::string(device)).filename().string();
        dir = name.empty() ? fs::path() : roots.sys / "class" / "block" / name;
    }
    if (dir.empty() || !fs::exists(dir, ec)) return {};
    fs::path real = fs::canonical(dir, ec);
    if (ec) return {};
    // A partition has no queue of its own: the disk that holds it answers for it.
    if (fs::exists(real / "partition", ec)) real = real.parent_path();

    if (auto r = read_text(real / "removable")) *removable = trim(*r) == "1";
    auto rotational = read_text(real / "queue" / "rotational");
    if (!rotational) return {};
    auto value = parse_number<long long>(trim(*rotational));
    if (!value) return {};
    if (*value == 1) return {StorageKind::Kind::Hdd, 0};
    if (*value == 0) return {StorageKind::Kind::Ssd, 0};
    return {StorageKind::Kind::Unknown, *value};
}

std::vector<Disk> read_disks(const SysinfoRoots& roots) {
    std::vector<Disk> out;
    auto text = read_text(roots.proc / "self" / "mountinfo");
    if (!text) return out;
    auto nodev = nodev_types(roots.proc);
    for_each_line(*text, [&](std::string_view line) {
        // id parent major:minor root mount-point options [optional...] - type source super
        auto f = split_blanks(line);
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 2 >= f.size()) return;
        std::string type = unescape_mount_field(f[dash + 1]);
        std::string source = unescape_mount_field(f[dash + 2]);
        // Storage means a file system the kernel reads from a block device.
        std::string_view base_type = std::string_view(type).substr(0, type.find('.'));
        if (nodev.contains(base_type) || !source.starts_with('/')) return;

        Disk d;
        d.device = std::move(source);
        d.fs_type = std::move(type);
        d.mount_point = unescape_mount_field(f[4]);
        // A file bound over another file (a mounted-over program or device node) is no place
        // to store anything; a mount gone since the table was read has nothing to show.
        struct stat where {};
        struct statvfs st {};
        if (::stat(d.mount_point.c_str(), &where) != 0 || !S_ISDIR(where.st_mode)) return;
        if (::statvfs(d.mount_point.c_str(), &st) != 0) return;
        d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        d.kind = storage_kind(roots, f[2], d.device, &d.removable);
        out.push_back(std::move(d));
    });
    return out;
}

std::optional<std::uint64_t> read_uptime(const std::filesystem::path& proc) {
    std::ifstream in(proc / "uptime");
    double seconds = 0;
    if (!(in >> seconds) || seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

SystemInfo read_system_info(const SysinfoRoots& roots) {
    SystemInfo info;
    info.memory = read_memory(roots.proc);
    auto first = read_cpu_times(roots.proc);
    auto second = read_cpu_times(roots.proc);
    info.cpus = cpu_usage(first, second);
    info.disks = read_disks(roots);
    return info;
}

}  // namespace webserver::backend
