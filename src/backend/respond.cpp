/*
 * Builds the answers the backend sends: short HTML pages from one common head, and files from
 * disk. The pages have status 200 even for a failure; the outcome travels in a header field that
 * with_outcome sets. Messages and targets are inserted as they stand, so text that may hold markup
 * must be escaped by the caller, as undo_change does with the speed it reports.
 */
#include "backend/respond.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "http/log.hpp"

namespace webserver::backend {

namespace {

constexpr std::string_view kHead =
    "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
    "<meta charset='UTF-8'></head><body><p>";

http::Response html_page(std::string body) {
    return http::Response::with_body(200, "text/html", std::move(body));
}

}  // namespace

http::Response respond(std::string_view message) {
    std::string body;
    // 18 is the length of the closing tags appended below.
    body.reserve(kHead.size() + message.size() + 18);
    body.append(kHead).append(message).append("</p></body></html>");
    return html_page(std::move(body));
}

http::Response respond_refer(std::string_view message, std::string_view target) {
    std::string body;
    // The fixed text after the head is 88 characters, so 96 avoids a second allocation. The target
    // sits in single quotes within a double-quoted attribute and must contain neither kind.
    body.reserve(kHead.size() + message.size() + target.size() + 96);
    body.append(kHead)
        .append(message)
        .append("</p><input type='button' onclick=")
        .append("\"")
        .append("location.href='")
        .append(target)
        .append("' ")
        .append("\"")
        .append(" value='Back'></input></body></html>");
    return html_page(std::move(body));
}

http::Response with_note(http::Response page, std::string_view note) {
    // A page served from a file has no text here to insert into and is returned unchanged.
    if (page.has_file()) return page;
    std::string body = page.text();
    // The first closing tag ends the message's paragraph, so "Saved." with the note "Restarted"
    // reads "<p>Saved.<br>Restarted</p>". Without such a tag the note is dropped.
    const std::size_t end = body.find("</p>");
    if (end == std::string::npos) return page;
    body.insert(end, "<br>" + std::string(note));
    page.set_body(std::move(body));
    return page;
}

std::string_view to_string(Outcome outcome) noexcept {
    switch (outcome) {
    case Outcome::Success: return "success";
    case Outcome::Failure: return "failure";
    case Outcome::Refused: return "refused";
    }
    // Reached only by a value outside the enumeration, which is reported as a failure rather than
    // a success.
    return "failure";
}

http::Response with_outcome(http::Response response, Outcome outcome) {
    response.headers().set(kOutcomeField, to_string(outcome));
    return response;
}

http::Response respond_refer(std::string_view message, std::string_view target, Outcome outcome) {
    return with_outcome(respond_refer(message, target), outcome);
}

std::optional<http::OpenFile> open_html(std::string_view path) {
    return http::open_file(std::filesystem::path(path));
}

http::Response answer_file(const http::Request& request, std::string_view path) {
    std::optional<http::Response> answer = http::negotiated_file_response(request, std::filesystem::path(path));
    if (!answer) {
        // errno is copied before any string is built, since an allocation could overwrite it. The
        // path and reason go to the log, while the client gets a bare 404.
        std::error_code ec(errno, std::system_category());
        std::string text = "cannot open \"";
        text.append(path)
            .append("\": ")
            .append(ec.message())
            .append(" (os error ")
            .append(std::to_string(ec.value()))
            .append(")");
        http::log::error(http::log::kAppTarget, text);
        return http::Response(404);
    }
    http::Response response = std::move(*answer);
    // Which page a route answers with depends on the login: the browser must ask each time
    // (a 304 still spares the body), or it shows a logged-out user a cached protected page.
    response.headers().set("Cache-Control", "no-cache");
    return response;
}

}  // namespace webserver::backend
