// The answers one worker counted. Its own thread alone writes them, so a count is a plain
// load and store, without a lock or an atomic read-modify-write; others only read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "http/message.hpp"
#include "http/statistics.hpp"

namespace webserver::http::detail {

class AnswerCounts {
public:
    void count(Version version, int status) noexcept {
        if (status < 0 || status >= kStatuses) status = 0;
        auto& c = counts_[std::size_t(version)][std::size_t(status)];
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // Adds this worker's counts to `sums`, indexed as the counts are.
    void add_to(std::vector<std::uint64_t>& sums) const {
        sums.resize(kVersions * kStatuses);
        for (std::size_t v = 0; v < kVersions; ++v)
            for (std::size_t s = 0; s < kStatuses; ++s)
                sums[v * kStatuses + s] += counts_[v][s].load(std::memory_order_relaxed);
    }

    // The sums as the application sees them.
    static std::vector<Statistics::Answered> answered(const std::vector<std::uint64_t>& sums) {
        std::vector<Statistics::Answered> out;
        for (std::size_t i = 0; i < sums.size(); ++i)
            if (sums[i] != 0) out.push_back({Version(i / kStatuses), int(i % kStatuses), sums[i]});
        return out;
    }

private:
    static constexpr std::size_t kVersions = 3;  // HTTP/1.0, HTTP/1.1, HTTP/2
    static constexpr int kStatuses = 600;
    std::array<std::array<std::atomic<std::uint64_t>, kStatuses>, kVersions> counts_{};
};

}  // namespace webserver::http::detail
