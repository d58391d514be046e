// The switch's last hour, sampled on the server so that no page has to poll for it: every
// interval the processor use over all cores, the memory used and available, and for each
// network interface its receive and transmit rates and its new errors.
//
// The samples live in a ring whose memory is allocated once, at construction, and never grows:
// kSamples sample heads and a pool of kEntries interface figures (an hour of 32 interfaces),
// ring_bytes() in all. A sample names at most kMaxInterfaces interfaces. When the pool is
// full before the hour is (more than 32 interfaces on average), the oldest samples go early.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/netif.hpp"
#include "backend/sysinfo.hpp"

namespace webserver::backend {

struct InterfaceRate {
    std::string name;
    std::optional<std::uint64_t> rx_bps, tx_bps;  // bits per second over the interval
    std::optional<std::uint64_t> errors;          // receive and transmit errors new in it
};

struct Sample {
    std::int64_t t = 0;                // Unix time in seconds, at the end of the interval
    std::optional<unsigned> cpu_tenths;  // use of all cores, in tenths of a percent
    std::optional<std::uint64_t> mem_used, mem_available;  // bytes
    std::vector<InterfaceRate> interfaces;
};

struct SamplerClocks {
    // Measures the intervals: never steps.
    std::function<std::chrono::steady_clock::time_point()> steady = &std::chrono::steady_clock::now;
    // Dates the samples.
    std::function<std::int64_t()> unix_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

class Sampler {
public:
    static constexpr std::chrono::seconds kInterval{5};
    static constexpr std::size_t kSamples = 720;
    static constexpr std::size_t kMaxInterfaces = 64;
    static constexpr std::size_t kEntries = kSamples * 32;

    using Clocks = SamplerClocks;

    explicit Sampler(SysinfoRoots roots = {}, Clocks clocks = {});
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Reads the kernel's figures once. From the second call on, records a sample of what
    // happened since the call before. A file that cannot be read leaves its figures unknown.
    void sample();

    // The samples newer than `since` (all of them without it), oldest first. A `since` ahead
    // of the newest sample is of another clock (it was set back) or of another run of the
    // server: then all of them, so that the reader starts over.
    std::vector<Sample> since(std::optional<std::int64_t> since) const;

    // Each core's use over the last interval; before the first sample, since boot (empty
    // before the first reading).
    std::vector<CpuUsage> cores() const;

    // The bytes the ring takes, fixed whatever it holds.
    static constexpr std::size_t ring_bytes();

private:
    // Memory in KiB, as the kernel counts it; kUnknown32 where unknown.
    struct Head {
        std::int64_t t;
        std::uint64_t interfaces;  // one bit per name slot; its figures follow in slot order
        std::uint32_t mem_used_kib, mem_available_kib;
        std::uint16_t cpu_tenths;  // kUnknown16 where unknown
        std::uint16_t first;       // of its figures in the pool
    };
    // Rates in bytes per second; kUnknown32 where unknown, one less at most.
    struct Entry {
        std::uint32_t rx, tx, errors;
    };
    using Name = std::array<char, 16>;  // an interface name, at most 15 bytes

    struct Reading {
        std::chrono::steady_clock::time_point at;
        std::optional<CpuTimes> total;
        std::vector<CpuTimes> cores;
        std::vector<NetCounters> nets;
    };

    static constexpr std::uint32_t kUnknown32 = 0xFFFFFFFF;
    static constexpr std::uint16_t kUnknown16 = 0xFFFF;

    void append(const Head& head, const std::vector<std::pair<std::string, Entry>>& figures);
    void drop_oldest();
    bool pool_taken(std::size_t from, std::size_t count) const;
    const Head& at(std::size_t i) const { return heads_[(first_ + i) % kSamples]; }

    const SysinfoRoots roots_;
    const Clocks clocks_;

    // One reading at a time; the last one, to measure the next interval against.
    std::mutex reading_mutex_;
    std::optional<Reading> last_;

    mutable std::mutex mutex_;
    std::unique_ptr<Head[]> heads_;
    std::unique_ptr<Entry[]> entries_;
    std::array<Name, kMaxInterfaces> names_{};
    std::array<std::uint16_t, kMaxInterfaces> uses_{};  // live samples naming each slot
    std::size_t first_ = 0, count_ = 0, write_ = 0;
    std::vector<CpuUsage> cores_;
};

constexpr std::size_t Sampler::ring_bytes() {
    return kSamples * sizeof(Head) + kEntries * sizeof(Entry) + sizeof(Name) * kMaxInterfaces +
           sizeof(std::uint16_t) * kMaxInterfaces;
}

}  // namespace webserver::backend
