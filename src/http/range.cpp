#include "http/range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "http/message.hpp"

namespace webserver::http {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT; saturates instead of overflowing, since only comparisons with the size follow.
std::optional<std::uint64_t> parse_digits(std::string_view& s) noexcept {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        unsigned digit = unsigned(s[n] - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        ++n;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return value;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    // ranges-specifier = range-unit "=" range-set; range units are case-insensitive.
    // RFC 9110 14.2: "An origin server MUST ignore a Range header field that contains a range
    // unit it does not understand", and it MAY ignore one that does not parse.
    auto eq = header.find('=');
    if (eq == std::string_view::npos || !iequals(header.substr(0, eq), "bytes")) return Whole{};
    std::string_view set = header.substr(eq + 1);

    Ranges ranges;
    bool any = false;
    // A comma-separated list of ranges; empty list elements are allowed and skipped
    // (RFC 9110 5.6.1).
    while (true) {
        skip_ows(set);
        if (set.empty()) break;
        if (set.front() == ',') {
            set.remove_prefix(1);
            continue;
        }
        any = true;
        if (set.front() == '-') {
            // suffix-range = "-" suffix-length
            set.remove_prefix(1);
            auto suffix = parse_digits(set);
            if (!suffix) return Whole{};
            // 14.1.1: a suffix-range is satisfiable when its suffix-length is non-zero; a
            // suffix longer than the representation selects all of it.
            if (*suffix > 0 && size > 0)
                ranges.push_back({size - std::min(*suffix, size), size - 1});
            else if (*suffix > 0)
                return Whole{};  // nothing to slice from an empty file
        } else {
            // int-range = first-pos "-" [ last-pos ]
            auto first = parse_digits(set);
            if (!first || set.empty() || set.front() != '-') return Whole{};
            set.remove_prefix(1);
            std::uint64_t last = kMax;
            if (!set.empty() && set.front() >= '0' && set.front() <= '9') {
                last = *parse_digits(set);
                // 14.1.1: "an int-range is invalid if the last-pos value is present and less
                // than the first-pos"
                if (last < *first) return Whole{};
            }
            // 14.1.1: satisfiable when first-pos is less than the current length.
            if (*first < size) ranges.push_back({*first, std::min(last, size - 1)});
        }
        skip_ows(set);
        if (set.empty()) break;
        if (set.front() != ',') return Whole{};
        set.remove_prefix(1);
    }
    if (!any) return Whole{};
    if (ranges.empty()) return Unsatisfiable{};
    return ranges;
}

Ranges coalesce(Ranges ranges) {
    if (ranges.size() < 2) return ranges;
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    Ranges out;
    out.push_back(ranges.front());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        ByteRange& back = out.back();
        const ByteRange& r = ranges[i];
        if (back.last == kMax || r.first <= back.last + 1)
            back.last = std::max(back.last, r.last);
        else
            out.push_back(r);
    }
    return out;
}

}  // namespace webserver::http
