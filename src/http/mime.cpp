/*
 * Derives Content-Type and Content-Disposition values from a bare file name. mime_type looks the
 * extension up in a fixed table, and the other functions take a media type such as it returns and
 * test it by prefix or whole value. The append forms do the work and add to the caller's string
 * without clearing it; the forms that return a string wrap them.
 */
#include "http/mime.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "http/message.hpp"

namespace webserver::http {

namespace {

// The size must match the number of rows: a larger one would leave empty pairs at the end, and a
// name such as "a." has an empty extension that would match them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"xml", "text/xml"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"zip", "application/zip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"deb", "application/vnd.debian.binary-package"},
    {"pdf", "application/pdf"},
}};

constexpr std::string_view kDefault = "application/octet-stream";

bool is_token_safe(unsigned char c) noexcept {
    // RFC 8187 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" /
    // "`" / "|" / "~"
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string_view mime_type(std::string_view file_name) noexcept {
    // The last dot counts, so "a.tar.gz" is looked up as gz. The name must come without
    // directories: in "dir/.log" the dot is not at 0 and log would pass for an extension.
    auto dot = file_name.rfind('.');
    // A leading dot starts a name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return kDefault;
    std::string_view ext = file_name.substr(dot + 1);
    for (const auto& [e, type] : kTypes)
        if (iequals(e, ext)) return type;
    return kDefault;
}

void append_content_type(std::string& out, std::string_view mime) {
    out += mime;
    if (mime.starts_with("text/")) out += "; charset=utf-8";
}

std::string content_type(std::string_view mime) {
    std::string value;
    append_content_type(value, mime);
    return value;
}

bool shown_inline(std::string_view mime) noexcept {
    return mime.starts_with("text/") || mime.starts_with("image/") || mime.starts_with("video/") ||
           mime == "application/javascript" || mime == "application/json" ||
           mime == "application/wasm";
}

std::string content_disposition(std::string_view file_name, std::string_view mime) {
    // The longer opening, for an attachment, takes 22 bytes and the closing quote one, so 24
    // covers both.
    std::string value;
    // Enough for the usual plain name, so that the value is built in one allocation.
    value.reserve(24 + file_name.size());
    append_content_disposition(value, file_name, mime);
    return value;
}

void append_content_disposition(std::string& value, std::string_view file_name, std::string_view mime) {
    value += shown_inline(mime) ? "inline; filename=\"" : "attachment; filename=\"";
    // Nearly every name needs no escaping at all and is copied in one go.
    auto ordinary = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    if (std::all_of(file_name.begin(), file_name.end(), ordinary)) {
        value += file_name;
        value += '"';
        return;
    }
    // Stays true for a name that needs nothing but backslashes before quotes or backslashes; such
    // a name gets no filename* part.
    bool ascii = true;
    for (unsigned char c : file_name) {
        if (c >= 0x80) {
            ascii = false;
            value += '_';
        } else if (c < 0x20 || c == 0x7f) {
            // A control byte must never reach a header value.
            ascii = false;
            value += '_';
        } else {
            if (c == '"' || c == '\\') value += '\\';
            value += char(c);
        }
    }
    value += '"';
    if (!ascii) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        value += "; filename*=UTF-8''";
        // Encodes the original bytes, taken as UTF-8, not the replaced ones. "é.txt" gives
        // "__.txt" as the fallback, one underscore per byte, and %C3%A9.txt here.
        for (unsigned char c : file_name) {
            if (is_token_safe(c)) {
                value += char(c);
            } else {
                value += '%';
                // c is unsigned, so both halves index 0 to 15.
                value += kHex[c >> 4];
                value += kHex[c & 0xf];
            }
        }
    }
}

}  // namespace webserver::http
