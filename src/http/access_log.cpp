#include "http/access_log.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "http/log.hpp"
#include "http/word_scan.hpp"

namespace webserver::http {

namespace {

// Client-supplied text cannot end a quoted field or start a new line: quote, backslash and
// control bytes are escaped the way common access-log readers expect.
void append_escaped(std::string& out, std::string_view text) {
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
        out.append(text.data() + i, run - i);
        if (run == text.size()) break;
        auto c = static_cast<unsigned char>(text[run]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
        i = run + 1;
    }
}

template <class Integer>
void append_number(std::string& out, Integer n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_or_dash(std::string& out, std::string_view text) {
    if (text.empty()) out += '-';
    else append_escaped(out, text);
}

}  // namespace

void append_access_line(std::string& line, const AccessRecord& record) {
    line.reserve(line.size() + 96 + record.target.size() + record.referer.size() +
                 record.user_agent.size());
    append_or_dash(line, record.remote_address);
    line += " \"";
    append_escaped(line, record.method);
    line += ' ';
    append_escaped(line, record.target);
    line += ' ';
    line += to_string(record.version);
    line += "\" ";
    append_number(line, record.status);
    line += ' ';
    append_number(line, record.body_bytes);
    line += " \"";
    append_or_dash(line, record.referer);
    line += "\" \"";
    append_or_dash(line, record.user_agent);
    line += "\" ";
    // Six decimals, as printf's "%.6f" writes them, from whole microseconds: to_chars with a
    // precision allocates on every call. (A value within one rounding step of a half
    // microsecond may end one digit apart from printf's; it is a duration, not a key.)
    double seconds = record.seconds > 0 ? record.seconds : 0.0;
    if (seconds < 1e9) {
        auto micros = static_cast<std::uint64_t>(seconds * 1e6 + 0.5);
        append_number(line, micros / 1000000);
        char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
        for (std::uint64_t rest = micros % 1000000, i = 6; rest > 0; rest /= 10, --i)
            fraction[i] = char('0' + rest % 10);
        line.append(fraction, sizeof fraction);
    } else {
        char text[64];
        line.append(text, std::to_chars(text, text + sizeof text, seconds,
                                        std::chars_format::fixed, 6).ptr);
    }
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
