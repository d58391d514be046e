// Text placed into a command line that bash runs.
#pragma once

#include <string>
#include <string_view>

namespace webserver::util {

// One word for bash, whatever the text holds: single quotes, an embedded quote as '\''.
std::string shell_quote(std::string_view text);

}  // namespace webserver::util
