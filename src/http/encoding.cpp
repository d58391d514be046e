/*
 * Decides from an Accept-Encoding value whether gzip may be used, in one pass that allocates
 * nothing. The value is cut at commas, each member at its first semicolon, and the parameters
 * behind it are reduced to -1, 0 or 1. Those results gather in two marks, one for gzip and one for
 * "*", which are weighed only after the last member, so the order of the two does not matter.
 */
#include "http/encoding.hpp"

#include <cctype>

namespace webserver::http {

namespace {

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The weight of one member's parameters: "q=0", "q=0.000" are 0; nothing, or anything else
// that is a valid weight, is above 0. nullopt-like -1 for an invalid weight.
int weight_above_zero(std::string_view params) noexcept {
    // Stays 1 when no q parameter follows; if q is repeated, the last one counts.
    int result = 1;
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        const std::size_t eq = param.find('=');
        // An empty parameter between semicolons ends here too, so "gzip;;q=1" is invalid, while
        // "gzip;" passes.
        if (eq == std::string_view::npos) return -1;
        if (!iequals(trim(param.substr(0, eq)), "q")) continue;
        const std::string_view q = trim(param.substr(eq + 1));
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
        // Five characters hold the longest form, "0.123"; "0." passes as zero.
        if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return -1;
        bool nonzero = q[0] == '1';
        for (std::size_t i = 2; i < q.size(); ++i) {
            if (q[i] < '0' || q[i] > '9' || (q[0] == '1' && q[i] != '0')) return -1;
            if (q[i] != '0') nonzero = true;
        }
        result = nonzero ? 1 : 0;
    }
    return result;
}

}  // namespace

bool accepts_gzip(std::string_view field) noexcept {
    int gzip = -1;  // not listed
    int any = -1;
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        std::string_view member = field.substr(0, comma);
        field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
        const std::size_t semi = member.find(';');
        const std::string_view coding = trim(member.substr(0, semi));
        const int weight =
            weight_above_zero(semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1));
        // Leaves both marks untouched: "gzip;q=2, *" is still accepted, through "*".
        if (weight < 0) continue;
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
            gzip = gzip == 0 ? 0 : weight;  // a refusal anywhere stands
        else if (coding == "*")
            any = weight;
    }
    // A listed gzip outranks "*": "gzip;q=0, *" gives false, "*;q=0, gzip" true.
    if (gzip >= 0) return gzip == 1;
    return any == 1;
}

}  // namespace webserver::http
