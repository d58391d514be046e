// Comparison of secrets whose time does not tell where they differ.
#pragma once

#include <string_view>

namespace webserver::util {

// True when a and b hold the same bytes. Takes as long wherever the first difference lies;
// only the lengths are compared at once (a length is no secret here: hashes and tokens have
// fixed ones).
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace webserver::util
