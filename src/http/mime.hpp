// What a file name tells a client: its media type and whether a browser shows it or saves it.
#pragma once

#include <string>
#include <string_view>

namespace webserver::http {

// The media type for the file name's extension (letter case ignored), without parameters;
// "application/octet-stream" when the extension is unknown or missing.
std::string_view mime_type(std::string_view file_name) noexcept;

// The Content-Type value: the media type, with "; charset=utf-8" for text/* types.
std::string content_type(std::string_view mime);
// The same, appended to out: a caller with a buffer of its own allocates nothing.
void append_content_type(std::string& out, std::string_view mime);

// Text, images, video, JavaScript, JSON and WebAssembly are shown in place; the rest is saved.
bool shown_inline(std::string_view mime) noexcept;

// `inline; filename="<name>"` or `attachment; filename="<name>"`. The quoted name is an ASCII
// fallback; a name with other bytes also gets the exact name as filename*=UTF-8''... (RFC 6266).
std::string content_disposition(std::string_view file_name, std::string_view mime);
void append_content_disposition(std::string& out, std::string_view file_name, std::string_view mime);

}  // namespace webserver::http
