// What the server counted since it started: for a metrics page of the application.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "http/message.hpp"

namespace webserver::http {

struct Statistics {
    struct Answered {
        Version version;
        int status;
        std::uint64_t count;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    // Requests answered (or cut off), by protocol and status, none of count 0.
    std::vector<Answered> answered;
    std::uint64_t connections_open = 0;
    std::uint64_t connections_shed = 0;     // closed to make room for another
    std::uint64_t connections_refused = 0;  // turned away at a cap
};

// Sums the workers' counters when called; from any thread, for as long as the server lives.
using StatisticsSource = std::function<Statistics()>;

}  // namespace webserver::http
