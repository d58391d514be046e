// What a session hands a request to: the application decides from the head alone whether it
// answers at once or wants the body, which then arrives chunk by chunk. An answer is either a
// response now or work that may wait (commands, hashing, fsync), run off the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/message.hpp"

namespace webserver::http {

// Work that blocks its thread. The server runs it on its pool of threads for blocking work;
// the request it is given stays valid until it returns. An exception it throws becomes 500.
class BlockingWork {
public:
    virtual ~BlockingWork() = default;
    virtual Response run(const Request& request) = 0;
};

class Answer;

// An answer that someone else gives later, from any thread, once: a request waiting for its
// turn at something shared. Copies share the one answer. When the last copy goes without an
// answer having been given, the request is answered 500, so it never hangs.
class Reply {
public:
    class Target {
    public:
        virtual ~Target() = default;
        virtual void deliver(Answer answer) noexcept = 0;
    };

    explicit Reply(std::shared_ptr<Target> target);
    // Later calls do nothing.
    void operator()(Answer answer) const noexcept;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A handler's answer: a response now, blocking work whose response is sent when it returns, or
// an answer given later by someone else (Reply). The worker that received the request goes on
// serving every other connection and stream meanwhile. A client that goes away does not cut the
// work short; only its answer is dropped.
class Answer {
public:
    Answer(Response response) : response_(std::move(response)) {}  // NOLINT: implicit on purpose

    template <class F>
        requires std::is_invocable_r_v<Response, F&, const Request&>
    static Answer blocking(F work) {
        struct Work final : BlockingWork {
            explicit Work(F f) : f_(std::move(f)) {}
            Response run(const Request& request) override { return f_(request); }
            F f_;
        };
        Answer a;
        a.work_ = std::make_unique<Work>(std::move(work));
        return a;
    }

    // An answer given later: `begin` runs on the worker's loop and hands the Reply on.
    template <class F>
        requires std::is_invocable_v<F&, Reply>
    static Answer later(F begin) {
        Answer a;
        a.later_ = std::move(begin);
        return a;
    }

    // The same answer, begun only after `delay` has passed. The wait holds no thread: the
    // worker serves everything else meanwhile (a slowed-down login, say).
    Answer after(std::chrono::milliseconds delay) && {
        delay_ = delay;
        return std::move(*this);
    }

    bool waits() const noexcept { return work_ != nullptr || later_ != nullptr; }
    bool given_later() const noexcept { return later_ != nullptr; }
    std::function<void(Reply)> take_later() noexcept { return std::move(later_); }
    std::chrono::milliseconds delay() const noexcept { return delay_; }
    // The response of an answer that does not wait.
    Response& response() noexcept { return response_; }
    std::unique_ptr<BlockingWork> take_work() noexcept { return std::move(work_); }

private:
    Answer() = default;
    Response response_;
    std::unique_ptr<BlockingWork> work_;
    std::function<void(Reply)> later_;
    std::chrono::milliseconds delay_{0};
};

// The one way to write a handler that waits:
//   return http::blocking([form](const http::Request& r) { ...; return respond("Done!"); });
template <class F>
Answer blocking(F work) {
    return Answer::blocking(std::move(work));
}

// Runs an answer's blocking work here and now, delay ignored; waits for an answer given later.
// For tests and tools, never on an event loop.
Response resolve(Answer answer, const Request& request);

// Consumes one request body as it arrives. The session enforces limit(): a body that declares
// or reaches more bytes is answered with 413 and never reaches on_data past the limit.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual std::uint64_t limit() const noexcept = 0;
    virtual void on_data(std::string_view chunk) = 0;
    // The whole body has arrived. If the body never completes (client gone, stalled), the
    // reader is destroyed without this call and nothing is answered.
    virtual Answer on_end(const Request& request) = 0;
};

struct Dispatch {
    // Exactly one of the two is set.
    std::optional<Answer> answer;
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

// 413 with a short plain-text message: the answer of both sessions to a body over the limit.
Response body_too_large();

}  // namespace webserver::http
