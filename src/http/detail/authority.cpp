#include "http/detail/authority.hpp"

#include "http/message.hpp"

namespace webserver::http::detail {

bool valid_authority(std::string_view authority) noexcept {
    for (char c : authority) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

namespace {

// The authority without an empty port or the scheme's default one.
std::string_view without_default_port(std::string_view authority, bool secure) noexcept {
    // The port follows the last ':' outside an IP literal's brackets.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
        return authority;
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port == (secure ? "443" : "80")) return authority.substr(0, colon);
    return authority;
}

}  // namespace

bool same_authority(std::string_view a, std::string_view b, bool secure) noexcept {
    return iequals(without_default_port(a, secure), without_default_port(b, secure));
}

}  // namespace webserver::http::detail
