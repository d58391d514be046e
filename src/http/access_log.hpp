// One line per request, written by the server layer after the response has been sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace webserver::http {

struct AccessRecord {
    std::string_view remote_address;  // "-" when empty
    std::string_view method;
    std::string_view target;
    Version version;
    int status;
    std::uint64_t body_bytes;  // bytes of body actually sent (0 for HEAD and 304)
    std::string_view referer;     // "-" when absent
    std::string_view user_agent;  // "-" when absent
    double seconds;
};

// %a "%r" %s %b "%{Referer}i" "%{User-Agent}i" %T, %T with six decimals.
std::string format_access_line(const AccessRecord& record);
// The same line appended to out, for callers that reuse one buffer.
void append_access_line(std::string& out, const AccessRecord& record);

// Helper for sessions: fills the record from a request and its answer and logs it.
void log_access(const Request& request, int status, std::uint64_t body_bytes, double seconds);

}  // namespace webserver::http
