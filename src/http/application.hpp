// What a session hands a request to: the application decides from the head alone whether it
// answers at once or wants the body, which then arrives chunk by chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace webserver::http {

// Consumes one request body as it arrives. The session enforces limit(): a body that declares
// or reaches more bytes is answered with 413 and never reaches on_data past the limit.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual std::uint64_t limit() const noexcept = 0;
    virtual void on_data(std::string_view chunk) = 0;
    // The whole body has arrived. If the body never completes (client gone, stalled), the
    // reader is destroyed without this call and nothing is answered.
    virtual Response on_end(const Request& request) = 0;
};

struct Dispatch {
    // Exactly one of the two is set.
    std::optional<Response> response;
    std::unique_ptr<BodyReader> body;
};

class Application {
public:
    virtual ~Application() = default;
    // Called on the worker's own thread with the complete head.
    virtual Dispatch dispatch(const Request& request) = 0;
};

// Called once per worker thread, on that thread.
using ApplicationFactory = std::function<std::unique_ptr<Application>()>;

}  // namespace webserver::http

namespace webserver::http {

// 413 with a short plain-text message: the answer of both sessions to a body over the limit.
Response body_too_large();

}  // namespace webserver::http
