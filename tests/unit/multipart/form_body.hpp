// Builds multipart/form-data bodies the way browsers write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "multipart/records.hpp"

namespace webserver::multipart::testing {

// The boundary itself begins with four dashes, so a delimiter in a body shows six: the two that
// multipart requires plus these.
inline const std::string kBoundary = "----WebKitFormBoundaryx2Jv4ZpQn7TbW0aR";
// Must stay below kBoundary: the two are initialised in order of definition, and this one reads
// the other.
inline const std::string kContentType = "multipart/form-data; boundary=" + kBoundary;

struct Part {
    std::string name;
    std::string value;
    // With nullopt the head has neither a filename nor a Content-Type; an empty string still
    // writes filename="".
    std::optional<std::string> filename = std::nullopt;
};

// Names and filenames go in unescaped, so a quote or line break in them alters the head itself.
// The head ends in the blank line, so the value's first byte must follow directly.
inline std::string part_head(const Part& p) {
    std::string s = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) s += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    return s + "\r\n\r\n";
}

// An empty list yields just the closing delimiter, which is a valid form without parts.
inline std::string form_body(const std::vector<Part>& parts) {
    std::string s;
    for (const Part& p : parts) s += part_head(p) + p.value + "\r\n";
    return s + "--" + kBoundary + "--\r\n";
}

// One line per outcome, so tables can state what they expect: "ok", a check's message, or
// "400 " and the stream's message.
template <class Record>
std::string outcome(const FormResult<Record>& r) {
    if (std::holds_alternative<Record>(r)) return "ok";
    if (auto* e = std::get_if<backend::ServerError>(&r)) return std::string(e->message());
    return "400 " + std::string(std::get<StreamError>(r).message);
}

// Passing nullopt as content_type stands for a request that has no such header.
template <FormRecord Record>
FormResult<Record> read_form(const std::vector<std::string>& chunks,
                             std::optional<std::string_view> content_type = kContentType) {
    return from_multipart<Record>(content_type, chunks);
}

template <FormRecord Record>
FormResult<Record> read_form(const std::vector<Part>& parts) {
    return read_form<Record>(std::vector<std::string>{form_body(parts)});
}

}  // namespace webserver::multipart::testing
