#include "http/conditional.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace webserver::http {

namespace {

struct EntityTag {
    bool weak = false;
    std::string_view opaque;  // with its quotes
};

// entity-tag = [ weak ] opaque-tag; weak = %s"W/"; opaque-tag = DQUOTE *etagc DQUOTE;
// etagc = %x21 / %x23-7E / obs-text
std::optional<EntityTag> take_entity_tag(std::string_view& s) noexcept {
    EntityTag tag;
    if (s.starts_with("W/")) {
        tag.weak = true;
        s.remove_prefix(2);
    }
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && s[i] != '"') {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x21 || c == 0x7f) return std::nullopt;
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    tag.opaque = s.substr(0, i + 1);
    s.remove_prefix(i + 1);
    return tag;
}

// Every field line of a list-valued field, as one list (RFC 9110 5.3).
std::string combined(const Headers& headers, std::string_view name) {
    std::string value;
    for (const auto& [n, v] : headers) {
        if (!iequals(n, name)) continue;
        if (!value.empty()) value += ", ";
        value += v;
    }
    return value;
}

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool leap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A small cursor over the date text: each take_* consumes exactly its form or fails.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const noexcept { return ok_ && s_.empty(); }
    bool ok() const noexcept { return ok_; }

    void literal(std::string_view l) noexcept {
        if (ok_ && s_.starts_with(l)) s_.remove_prefix(l.size());
        else ok_ = false;
    }
    // Exactly n digits.
    unsigned digits(std::size_t n) noexcept {
        unsigned v = 0;
        if (!ok_ || s_.size() < n) return ok_ = false, 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (s_[i] < '0' || s_[i] > '9') return ok_ = false, 0;
            v = v * 10 + unsigned(s_[i] - '0');
        }
        s_.remove_prefix(n);
        return v;
    }
    // One of the names, case-sensitive as RFC 9110 5.6.7 requires; returns its index.
    template <std::size_t N>
    unsigned name(const std::array<std::string_view, N>& names) noexcept {
        for (std::size_t i = 0; ok_ && i < N; ++i) {
            if (s_.starts_with(names[i])) {
                s_.remove_prefix(names[i].size());
                return unsigned(i);
            }
        }
        ok_ = false;
        return 0;
    }
    bool peek(char c) const noexcept { return ok_ && !s_.empty() && s_.front() == c; }

private:
    std::string_view s_;
    bool ok_ = true;
};

std::optional<std::int64_t> to_seconds(std::int64_t year, unsigned month, unsigned day,
                                       unsigned hour, unsigned minute, unsigned second) {
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // second 60 is a leap second (RFC 5322 3.3).
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// time-of-day = hour ":" minute ":" second
bool take_time(Cursor& c, unsigned& h, unsigned& m, unsigned& s) {
    h = c.digits(2);
    c.literal(":");
    m = c.digits(2);
    c.literal(":");
    s = c.digits(2);
    return c.ok();
}

std::int64_t current_year() {
    std::time_t now = std::time(nullptr);
    return civil_from_days(static_cast<std::int64_t>(now) / 86400).year;
}

}  // namespace

std::string_view make_etag(EtagBuffer& out, std::uint64_t inode, std::uint64_t size,
                           std::int64_t mtime_sec, std::int64_t mtime_nsec) noexcept {
    // Formatted by hand: this runs for every file served, and printf costs several times more.
    char* p = out;
    char* const end = out + sizeof out;
    *p++ = '"';
    const std::uint64_t parts[] = {inode, size, static_cast<std::uint64_t>(mtime_sec),
                                   static_cast<std::uint64_t>(mtime_nsec)};
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) *p++ = '-';
        p = std::to_chars(p, end, parts[i], 16).ptr;
    }
    *p++ = '"';
    return {out, static_cast<std::size_t>(p - out)};
}

std::string make_etag(std::uint64_t inode, std::uint64_t size, std::int64_t mtime_sec,
                      std::int64_t mtime_nsec) {
    EtagBuffer out;
    return std::string(make_etag(out, inode, size, mtime_sec, mtime_nsec));
}

bool etag_matches(std::string_view field, std::string_view etag, Comparison comparison) {
    // RFC 9110 13.1.1 and 13.1.2: "*" matches any current representation.
    if (trim_ows(field) == "*") return true;
    bool strong_etag = !etag.starts_with("W/");
    std::string_view opaque = strong_etag ? etag : etag.substr(2);
    std::string_view rest = field;
    while (true) {
        skip_ows(rest);
        if (rest.empty()) return false;
        if (rest.front() == ',') {
            rest.remove_prefix(1);
            continue;
        }
        auto tag = take_entity_tag(rest);
        if (!tag) return false;  // an unparsable list matches nothing from here on
        if (tag->opaque == opaque &&
            (comparison == Comparison::Weak || (!tag->weak && strong_etag)))
            return true;
        skip_ows(rest);
        if (!rest.empty() && rest.front() != ',') return false;
    }
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    unsigned h = 0, mi = 0, s = 0;
    {
        // IMF-fixdate = day-name "," SP date1 SP time-of-day SP GMT
        // date1 = day SP month SP year, for example "Sun, 06 Nov 1994 08:49:37 GMT"
        Cursor c(text);
        c.name(kDays);
        c.literal(", ");
        unsigned day = c.digits(2);
        c.literal(" ");
        unsigned month = c.name(kMonths) + 1;
        c.literal(" ");
        unsigned year = c.digits(4);
        c.literal(" ");
        take_time(c, h, mi, s);
        c.literal(" GMT");
        if (c.done()) return to_seconds(year, month, day, h, mi, s);
    }
    {
        // rfc850-date = day-name-l "," SP date2 SP time-of-day SP GMT
        // date2 = day "-" month "-" 2DIGIT, for example "Sunday, 06-Nov-94 08:49:37 GMT"
        Cursor c(text);
        c.name(kLongDays);
        c.literal(", ");
        unsigned day = c.digits(2);
        c.literal("-");
        unsigned month = c.name(kMonths) + 1;
        c.literal("-");
        unsigned yy = c.digits(2);
        c.literal(" ");
        take_time(c, h, mi, s);
        c.literal(" GMT");
        if (c.done()) {
            // RFC 9110 5.6.7: "MUST interpret a timestamp in rfc850 format that appears to be
            // more than 50 years in the future as representing the most recent year in the
            // past that had the same last two digits."
            std::int64_t now = current_year();
            std::int64_t year = now - now % 100 + yy;
            if (year > now + 50) year -= 100;
            return to_seconds(year, month, day, h, mi, s);
        }
    }
    {
        // asctime-date = day-name SP date3 SP time-of-day SP year
        // date3 = month SP ( 2DIGIT / ( SP DIGIT ) ), for example "Sun Nov  6 08:49:37 1994"
        Cursor c(text);
        c.name(kDays);
        c.literal(" ");
        unsigned month = c.name(kMonths) + 1;
        c.literal(" ");
        unsigned day = 0;
        if (c.peek(' ')) {
            c.literal(" ");
            day = c.digits(1);
        } else {
            day = c.digits(2);
        }
        c.literal(" ");
        take_time(c, h, mi, s);
        c.literal(" ");
        unsigned year = c.digits(4);
        if (c.done()) return to_seconds(year, month, day, h, mi, s);
    }
    return std::nullopt;
}

std::string_view format_http_date(HttpDateBuffer& out, std::int64_t seconds) noexcept {
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t in_day = seconds - days * 86400;
    Civil c = civil_from_days(days);
    // 1970-01-01 was a Thursday.
    auto weekday = static_cast<std::size_t>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
    if (c.year < 0 || c.year > 9999) {
        int n = std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                              kDays[weekday].data(), c.day, kMonths[c.month - 1].data(),
                              static_cast<long long>(c.year), int(in_day / 3600),
                              int(in_day / 60 % 60), int(in_day % 60));
        return {out, std::min(static_cast<std::size_t>(n), sizeof out - 1)};
    }
    // The common case by hand: every file answer carries one, and printf costs several times
    // more. "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::string_view kPattern = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    kPattern.copy(out, kPattern.size());
    auto two = [&out](std::size_t at, unsigned v) {
        out[at] = char('0' + v / 10);
        out[at + 1] = char('0' + v % 10);
    };
    kDays[weekday].copy(out, 3);
    two(5, c.day);
    kMonths[c.month - 1].copy(out + 8, 3);
    two(12, unsigned(c.year / 100));
    two(14, unsigned(c.year % 100));
    two(17, unsigned(in_day / 3600));
    two(20, unsigned(in_day / 60 % 60));
    two(23, unsigned(in_day % 60));
    return {out, kPattern.size()};
}

std::string format_http_date(std::int64_t seconds) {
    HttpDateBuffer out;
    return std::string(format_http_date(out, seconds));
}

Precondition evaluate_preconditions(const Request& request, std::string_view etag,
                                    std::int64_t last_modified) {
    const Headers& headers = request.headers();
    // Step 1, else step 2.
    if (headers.contains("If-Match")) {
        if (!etag_matches(combined(headers, "If-Match"), etag, Comparison::Strong))
            return Precondition::Failed;
    } else if (auto since = request.header("If-Unmodified-Since")) {
        // An invalid date is ignored (13.1.4).
        auto date = parse_http_date(trim_ows(*since));
        if (date && last_modified > *date) return Precondition::Failed;
    }
    const bool safe = request.method() == Method::Get || request.method() == Method::Head;
    // Step 3, else step 4: If-None-Match wins over If-Modified-Since.
    if (headers.contains("If-None-Match")) {
        if (etag_matches(combined(headers, "If-None-Match"), etag, Comparison::Weak))
            return safe ? Precondition::NotModified : Precondition::Failed;
    } else if (safe) {
        if (auto since = request.header("If-Modified-Since")) {
            auto date = parse_http_date(trim_ows(*since));
            if (date && last_modified <= *date) return Precondition::NotModified;
        }
    }
    return Precondition::Proceed;
}

bool if_range_holds(std::string_view field, std::string_view etag, std::int64_t last_modified) {
    field = trim_ows(field);
    if (field.starts_with('"') || field.starts_with("W/")) {
        std::string_view rest = field;
        auto tag = take_entity_tag(rest);
        // A weak tag never validates a range (13.1.5).
        return tag && rest.empty() && !tag->weak && tag->opaque == etag;
    }
    auto date = parse_http_date(field);
    return date && *date == last_modified;
}

}  // namespace webserver::http
