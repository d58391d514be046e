// Form routes: a handler that takes a form record, behind a reader that builds it from the body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "http/router.hpp"
#include "multipart/records.hpp"

namespace webserver::multipart {

// 400, text/plain, the stream's message.
http::Response stream_error_response(StreamError error);

// The request's Content-Length, when it has a valid one.
std::optional<std::uint64_t> content_length(const http::Request& request) noexcept;

template <FormRecord Record>
using FormHandler = std::function<http::Answer(const http::Request&, Record)>;

// Feeds the body to the record's reader as it arrives. The handler runs only when the record
// was read and validated; otherwise the answer is the error's (500 for a failed check, 400 for
// a malformed body).
template <FormRecord Record>
class FormBodyReader final : public http::BodyReader {
public:
    // `extra` goes to the record's reader after the content type and length.
    template <class... Extra>
    FormBodyReader(const http::Request& request, std::shared_ptr<const FormHandler<Record>> handler,
                   Extra&&... extra)
        : reader_(request.header("Content-Type"), content_length(request), std::forward<Extra>(extra)...),
          handler_(std::move(handler)) {}

    std::uint64_t limit() const noexcept override { return limit_; }
    // A route whose file is small by nature refuses a larger body early.
    void set_limit(std::uint64_t limit) noexcept { limit_ = limit; }
    void on_data(std::string_view chunk) override { reader_.feed(chunk); }

    http::Answer on_end(const http::Request& request) override {
        FormResult<Record> result = reader_.finish();
        if (auto* record = std::get_if<Record>(&result)) return (*handler_)(request, std::move(*record));
        if (auto* error = std::get_if<backend::ServerError>(&result)) return error->to_response();
        return stream_error_response(std::get<StreamError>(result));
    }

private:
    typename FromMultipart<Record>::Reader reader_;
    std::shared_ptr<const FormHandler<Record>> handler_;
    std::uint64_t limit_ = FromMultipart<Record>::body_limit;
};

template <FormRecord Record>
http::BodyHandler form_route(FormHandler<Record> handler) {
    auto shared = std::make_shared<const FormHandler<Record>>(std::move(handler));
    return [shared = std::move(shared)](const http::Request& request) {
        http::Dispatch d;
        d.body = std::make_unique<FormBodyReader<Record>>(request, shared);
        return d;
    };
}

}  // namespace webserver::multipart
