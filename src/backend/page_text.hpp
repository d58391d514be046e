// Turning command output into page text: the message pages carry HTML.
#pragma once

#include <string>
#include <string_view>

namespace webserver::backend {

// Every line feed becomes "<br>", nothing else changes.
std::string lf_to_br(std::string_view text);
// Every "<br>" becomes a line feed again (the plain-text copy of a report).
std::string br_to_lf(std::string_view text);
// Every NUL character becomes a space (entries of a NUL-separated block side by side).
std::string nul_to_space(std::string_view text);

}  // namespace webserver::backend
