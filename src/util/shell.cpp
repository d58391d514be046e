/*
 * Wraps a text in single quotes, where bash expands nothing: it's becomes 'it'\''s'.
 */
#include "util/shell.hpp"

namespace webserver::util {

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

}  // namespace webserver::util
