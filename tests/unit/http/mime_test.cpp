/*
 * Checks how a file name alone decides the Content-Type and Content-Disposition sent with a file.
 * Both tests run a table of names through mime_type and pass its result to content_disposition, so
 * the second header depends on the type found first. No file is opened.
 */
#include "http/mime.hpp"

#include <gtest/gtest.h>

namespace webserver::http {
namespace {

struct TypeCase {
    std::string_view name;
    std::string_view content_type;
    std::string_view disposition;  // inline or attachment
};

// Extensions match in any letter case (pic.JPG) and the last one decides, so logs_2024.tar.gz is
// gzip, not tar. A name with no dot, with only a leading dot (.html) or with nothing after the dot
// falls back to application/octet-stream as an attachment.
TEST(Mime, ContentTypeAndDispositionByExtension) {
    const TypeCase cases[] = {
        {"login.html", "text/html; charset=utf-8", "inline"},
        {"top.log", "text/plain; charset=utf-8", "inline"},
        {"notes.txt", "text/plain; charset=utf-8", "inline"},
        {"style.css", "text/css; charset=utf-8", "inline"},
        {"app.js", "text/javascript; charset=utf-8", "inline"},
        {"data.json", "application/json", "inline"},
        {"mod.wasm", "application/wasm", "inline"},
        {"logo.svg", "image/svg+xml", "inline"},
        {"pic.png", "image/png", "inline"},
        {"pic.JPG", "image/jpeg", "inline"},
        {"anim.gif", "image/gif", "inline"},
        {"favicon.ico", "image/x-icon", "inline"},
        {"clip.mp4", "video/mp4", "inline"},
        {"fontawesome-webfont.woff", "font/woff", "attachment"},
        {"fontawesome-webfont.woff2", "font/woff2", "attachment"},
        {"fontawesome-webfont.ttf", "font/ttf", "attachment"},
        {"FontAwesome.otf", "font/otf", "attachment"},
        {"logs_2024.tar.gz", "application/gzip", "attachment"},
        {"logs.tgz", "application/gzip", "attachment"},
        {"logs.tar", "application/x-tar", "attachment"},
        {"logs.zip", "application/zip", "attachment"},
        {"kt9avb-armada_arm64.deb", "application/vnd.debian.binary-package", "attachment"},
        {"manual.pdf", "application/pdf", "attachment"},
        {"blob.unknownext", "application/octet-stream", "attachment"},
        {"Makefile", "application/octet-stream", "attachment"},
        {".html", "application/octet-stream", "attachment"},
        {"trailingdot.", "application/octet-stream", "attachment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mime = mime_type(c.name);
        EXPECT_EQ(content_type(mime), c.content_type);
        // The expected header is built by plain quoting, so a name that needs escaping belongs in
        // the table of the next test, not in this one.
        EXPECT_EQ(content_disposition(c.name, mime),
                  std::string(c.disposition) + "; filename=\"" + std::string(c.name) + "\"");
    }
}

TEST(Mime, DispositionKeepsTheHeaderValueSafe) {
    // Quote and backslash are escaped within the quotes and need no second form. Each byte that
    // cannot stand there becomes one underscore, so C3 BC gives "__", and filename* then carries
    // the exact name percent-encoded. CR and LF are replaced the same way, so a name cannot start
    // a header line of its own.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\"b\\c.txt", R"(inline; filename="a\"b\\c.txt")"},
        {"\xc3\xbc" "bung.pdf",
         "attachment; filename=\"__bung.pdf\"; filename*=UTF-8''%C3%BCbung.pdf"},
        {"bad\r\nSet-Cookie: x.txt",
         "inline; filename=\"bad__Set-Cookie: x.txt\"; filename*=UTF-8''bad%0D%0ASet-Cookie%3A%20x.txt"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content_disposition(name, mime_type(name)), expected);
    }
}

}  // namespace
}  // namespace webserver::http
