// The system-information reader behind the monitoring report: memory and swap, per-core
// processor usage, and the mounted storage file systems. It reads the kernel's own files under
// the proc and sys roots it is given, so a test can point it at a tree of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webserver::backend {

struct SysinfoRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

struct Memory {
    std::uint64_t total = 0;      // bytes
    std::uint64_t available = 0;  // MemAvailable
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// What the block layer says about the device under a file system.
struct StorageKind {
    enum class Kind { Hdd, Ssd, Unknown };
    Kind kind = Kind::Unknown;
    // For Unknown: the rotational value the kernel gave when it was neither 0 nor 1, or -1
    // when there was none to read (no block device behind the mount, no queue attributes).
    long long code = -1;
};

struct Disk {
    std::string device;       // the mount source, e.g. /dev/mmcblk0p1
    std::string fs_type;      // e.g. ext4
    StorageKind kind;
    bool removable = false;
    std::string mount_point;
    std::uint64_t available = 0;  // bytes an unprivileged user may still write
    std::uint64_t total = 0;      // bytes
};

// Cumulative time of one core since boot, in clock ticks, from one line of /proc/stat.
struct CpuTimes {
    std::string name;  // cpu0, cpu1, ...
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;  // idle + iowait
};

// /proc/stat: the sum over all cores ("cpu"), when the file has it, and each core.
struct CpuStat {
    std::optional<CpuTimes> total;
    std::vector<CpuTimes> cores;
};

struct CpuUsage {
    std::string name;
    float percent = 0;
};

struct SystemInfo {
    std::vector<Disk> disks;
    Memory memory;
    std::vector<CpuUsage> cpus;
};

// One full snapshot: memory, two /proc/stat readings taken back to back, the disks. A file
// that cannot be read gives zeros or no entries; it never fails the snapshot.
SystemInfo read_system_info(const SysinfoRoots& roots);

// Whole seconds since boot, from <proc>/uptime; nullopt when it cannot be read.
std::optional<std::uint64_t> read_uptime(const std::filesystem::path& proc);

// The parts, for tests.
Memory read_memory(const std::filesystem::path& proc);
std::vector<CpuTimes> read_cpu_times(const std::filesystem::path& proc);
CpuStat read_cpu_stat(const std::filesystem::path& proc);
std::vector<CpuUsage> cpu_usage(const std::vector<CpuTimes>& first,
                                const std::vector<CpuTimes>& second);
std::vector<Disk> read_disks(const SysinfoRoots& roots);
StorageKind storage_kind(const SysinfoRoots& roots, std::string_view major_minor,
                         std::string_view device, bool* removable);

// Undoes the octal escapes (\040 and friends) of the kernel's mount table.
std::string unescape_mount_field(std::string_view field);

}  // namespace webserver::backend
