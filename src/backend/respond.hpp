// The three kinds of answer: a message page, a message page with a Back button, a file.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/static_files.hpp"

namespace webserver::backend {

// 200, Content-Type "text/html", the message unescaped in a fixed page.
http::Response respond(std::string_view message);
// As respond(), plus a Back button that loads `target`.
http::Response respond_refer(std::string_view message, std::string_view target);

// The same message page with `note` as a further line of its message.
http::Response with_note(http::Response page, std::string_view note);

// Whether an action took place, said in one response field beside the page, so that the
// browser reads the outcome instead of guessing it from the page's words. The page keeps its
// bytes.
enum class Outcome { Success, Failure, Refused };
inline constexpr std::string_view kOutcomeField = "X-Outcome";
// "success", "failure" or "refused".
std::string_view to_string(Outcome outcome) noexcept;
http::Response with_outcome(http::Response response, Outcome outcome);
// respond_refer() with the outcome it reports.
http::Response respond_refer(std::string_view message, std::string_view target, Outcome outcome);
// The message page of an action that was made, or was not, with the link back.
inline http::Response succeeded(std::string_view message, std::string_view back) {
    return respond_refer(message, back, Outcome::Success);
}
inline http::Response failed(std::string_view message, std::string_view back) {
    return respond_refer(message, back, Outcome::Failure);
}

// Opens a file relative to the working directory; nullopt when it cannot be opened.
std::optional<http::OpenFile> open_html(std::string_view path);

// The file answer for `path`; a file that cannot be opened is logged at error level and
// answered 404, and the process serves on.
http::Response answer_file(const http::Request& request, std::string_view path);

}  // namespace webserver::backend
