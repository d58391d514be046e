#include "http/access_log.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "http/log.hpp"
#include "http/word_scan.hpp"

namespace webserver::http {

namespace {

// Client-supplied text cannot end a quoted field or start a new line: quote, backslash and
// control bytes are escaped the way common access-log readers expect. Writes at `out`, which
// has room for four bytes per byte of text; returns where the text ends.
char* put_escaped(char* out, std::string_view text) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    // One lookup per byte: the scan runs over every target and user agent.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x7f; ++c) plain[std::size_t(c)] = c != '"' && c != '\\';
        for (int c = 0x80; c < 0x100; ++c) plain[std::size_t(c)] = true;
        return plain;
    }();
    // A word is plain unless a byte lies below 0x20 or is '"', '\\' or DEL (bytes from 0x80 up
    // never are).
    auto suspect = [](std::uint64_t w) {
        return word_scan::has_below(w, 0x20) || word_scan::has_byte(w, '"') ||
               word_scan::has_byte(w, '\\') || word_scan::has_byte(w, 0x7f);
    };
    auto special = [](char c) { return !kPlain[static_cast<unsigned char>(c)]; };
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ordinary bytes, nearly always the whole text, are copied in one go.
        const std::size_t run = i + word_scan::find_first(text.substr(i), suspect, special);
        std::memcpy(out, text.data() + i, run - i);
        out += run - i;
        if (run == text.size()) break;
        auto c = static_cast<unsigned char>(text[run]);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = char(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xf];
        }
        i = run + 1;
    }
    return out;
}

char* put(char* out, std::string_view text) noexcept {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

template <class Integer>
char* put_number(char* out, Integer n) noexcept {
    return std::to_chars(out, out + 24, n).ptr;
}

char* put_or_dash(char* out, std::string_view text) noexcept {
    if (text.empty()) {
        *out++ = '-';
        return out;
    }
    return put_escaped(out, text);
}

}  // namespace

void append_access_line(std::string& line, const AccessRecord& record) {
    // The line is written in place: room for every client byte escaped to four, the numbers
    // and the fixed text, then cut to what was written.
    const std::size_t client = record.remote_address.size() + record.method.size() +
                               record.target.size() + record.referer.size() +
                               record.user_agent.size();
    const std::size_t start = line.size();
    line.resize(start + 4 * client + 160);
    char* p = line.data() + start;
    p = put_or_dash(p, record.remote_address);
    p = put(p, " \"");
    p = put_escaped(p, record.method);
    *p++ = ' ';
    p = put_escaped(p, record.target);
    *p++ = ' ';
    p = put(p, to_string(record.version));
    p = put(p, "\" ");
    p = put_number(p, record.status);
    *p++ = ' ';
    p = put_number(p, record.body_bytes);
    p = put(p, " \"");
    p = put_or_dash(p, record.referer);
    p = put(p, "\" \"");
    p = put_or_dash(p, record.user_agent);
    p = put(p, "\" ");
    // Six decimals, as printf's "%.6f" writes them, from whole microseconds: to_chars with a
    // precision allocates on every call. (A value within one rounding step of a half
    // microsecond may end one digit apart from printf's; it is a duration, not a key.)
    double seconds = record.seconds > 0 ? record.seconds : 0.0;
    if (seconds < 1e9) {
        auto micros = static_cast<std::uint64_t>(seconds * 1e6 + 0.5);
        p = put_number(p, micros / 1000000);
        char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
        for (std::uint64_t rest = micros % 1000000, i = 6; rest > 0; rest /= 10, --i)
            fraction[i] = char('0' + rest % 10);
        p = put(p, {fraction, sizeof fraction});
    } else {
        char text[64];
        p = put(p, {text, std::size_t(std::to_chars(text, text + sizeof text, seconds,
                                                    std::chars_format::fixed, 6).ptr - text)});
    }
    line.resize(std::size_t(p - line.data()));
}

std::string format_access_line(const AccessRecord& record) {
    std::string line;
    append_access_line(line, record);
    return line;
}

void log_access(const Request& request, int status, std::uint64_t body_bytes, double seconds) {
    // Written straight into the logger's line or batch, and only when the access log is on.
    log::write_with(log::kAccessTarget, log::Level::Info, [&](std::string& out) {
        append_access_line(out, AccessRecord{
                                    .remote_address = request.remote_address(),
                                    .method = request.method_text(),
                                    .target = request.target(),
                                    .version = request.version(),
                                    .status = status,
                                    .body_bytes = body_bytes,
                                    .referer = request.header("Referer").value_or(std::string_view{}),
                                    .user_agent = request.header("User-Agent").value_or(std::string_view{}),
                                    .seconds = seconds,
                                });
    });
}

}  // namespace webserver::http
