// The metrics page: what the server counted and what the device reports, in the Prometheus
// text format (version 0.0.4).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/sysinfo.hpp"
#include "http/statistics.hpp"

namespace webserver::backend {

// Login attempts by how they ended.
enum class LoginOutcome : std::uint8_t { Success, Failure, Refused, Busy };
inline constexpr std::array<std::string_view, 4> kLoginOutcomes = {"success", "failure", "refused", "busy"};

struct MetricsInput {
    std::string_view version;
    http::Statistics server;
    std::array<std::uint64_t, 4> logins{};  // by LoginOutcome
    SysinfoRoots roots;
};

inline constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Reads the device's files under `input.roots`; one that cannot be read leaves its metrics out.
std::string metrics_text(const MetricsInput& input);

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text);

}  // namespace webserver::backend
