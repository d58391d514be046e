// One request from its head to its access-log line, the same for HTTP/1 and HTTP/2. The
// sessions drive it (begin on the head, feed body chunks, finish; then send what it prepared)
// and keep only what their protocol needs. Dispatch, the 500 for anything a handler throws,
// the refusals (a head or a body too large), the body limits, the response-field rules, the
// no-content rule, body reads and blocking work live here once.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/access_log.hpp"
#include "http/application.hpp"
#include "http/detail/worker.hpp"

namespace webserver::http::detail {

using AccessLogFn = void (*)(const Request& request, int status, std::uint64_t body_bytes,
                             double seconds);

// Fields every answer carries besides its own (Settings::answer_fields), made once at start-up
// in the form each session writes: for HTTP/1 one run of "Name: value\r\n" lines copied into
// the head, for HTTP/2 lower-case names beside their values, which nghttp2 reads in place and
// indexes after the first answer. Nothing is built per answer. Neither copied nor moved: the
// sessions hand out views into it.
class AnswerFields {
public:
    AnswerFields() = default;
    // Throws std::invalid_argument for a field that could not stand in a header block as it
    // is, or one the sessions write themselves.
    explicit AnswerFields(const std::vector<Field>& fields);
    AnswerFields(const AnswerFields&) = delete;
    AnswerFields& operator=(const AnswerFields&) = delete;

    std::string_view h1_lines() const noexcept { return h1_lines_; }
    const std::vector<Headers::value_type>& h2_fields() const noexcept { return h2_fields_; }
    // An answer's own field of one of these names is dropped: ours is never doubled.
    bool covers(std::string_view name) const noexcept;

private:
    std::string h1_lines_;
    std::string h2_text_;  // what h2_fields_ views
    std::vector<Headers::value_type> h2_fields_;
    std::uint64_t name_sizes_ = 0;  // bit n: a name of n bytes, for names under 64
};

// A Content-Length value: digits only (RFC 9110 8.6). HTTP/2 hands the field on as received,
// after nghttp2 has checked it; HTTP/1 takes the length from its parser's framing instead.
std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept;

class Exchange;
void intrusive_ptr_add_ref(Exchange* e) noexcept;
void intrusive_ptr_release(Exchange* e) noexcept;
// Whoever holds one keeps the exchange: the session, and work or a timer running for it.
using ExchangeRef = boost::intrusive_ptr<Exchange>;

class Exchange final {
public:
    using Clock = std::chrono::steady_clock;

    enum class Step {
        ReadBody,  // feed the body, then finish()
        Respond,   // the response is prepared: send it
        Wait,      // blocking work or a delay runs; the ready callback says when to send
    };

    // An exchange for the next request of a connection, its request empty. The memory of the
    // exchanges that ended on this thread is used again, with the block their requests' text
    // was kept in: a request's head then usually costs no allocation at all.
    static ExchangeRef make(Worker& worker, std::string_view remote_address, bool secure,
                            AccessLogFn access_log = &log_access);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const Request& request() const noexcept { return request_; }
    // The request while its head arrives: the session fills it in place, then calls begin()
    // or refuse_head().
    Request& head() noexcept { return request_; }

    // The head is complete: the application decides. `declared`: the body length the
    // request's framing announces. A body declared over the reader's limit is refused before
    // any of it is read: 413, and drains_body() is false. `started`: when the head was
    // complete, if the caller has just read the clock.
    Step begin(std::optional<std::uint64_t> declared = std::nullopt,
               Clock::time_point started = Clock::now());
    // A head refused before the application sees it (malformed, over Limits::max_head, a
    // coding we do not undo): the status alone, the same on both protocols.
    Step refuse_head(int status, Clock::time_point started = Clock::now());
    // Answers without the application (a malformed body).
    Step respond(Response response);

    // When the body must be complete, beyond the stall timer that each byte restarts: a
    // trickle of bytes must not hold a connection for weeks. A small body (a text form, or a
    // body only skipped) has Limits::form_time from its head; a larger one must keep up
    // Limits::min_body_rate on average once Limits::body_grace has passed.
    Clock::time_point body_deadline() const noexcept;
    // Once the answer is known while body bytes may still come: true while they are worth
    // reading and dropping (see Limits::discard); false when the answer goes at once and the
    // rest of the body is refused (HTTP/1 closes, HTTP/2 resets the stream).
    bool drains_body() const noexcept;
    // Body bytes, for the reader or to be dropped. Respond when the answer must go now, before
    // the body's end: the body went over the reader's limit (413), the reader failed (500), or
    // a body nobody wants stopped being worth reading.
    Step feed(std::string_view chunk);
    // The whole body has arrived.
    Step finish();

    // For Wait: called on the worker's loop once the response is prepared. Never called after
    // abandon().
    void when_ready(std::function<void()> ready) { ready_ = std::move(ready); }
    // The connection or stream is gone. Work already running completes (a rewrite or install
    // is never cut short); its answer is dropped and logged. An answer that had begun to go
    // out (a time-out, a reset or the peer leaving cut it off) is logged now, once, with the
    // body bytes that went: `body_bytes_sent`.
    void abandon(std::uint64_t body_bytes_sent = 0) noexcept;

    // ---- the prepared response ----
    const Response& response() const noexcept { return response_; }
    int status() const noexcept { return response_.status(); }
    // RFC 9110 6.4.1, 15.3.5, 15.4.5: 1xx, 204 and 304 carry no content and no length.
    bool has_content() const noexcept;
    // Content that is sent: not for HEAD, which gets the length of the GET.
    bool sends_body() const noexcept;
    std::uint64_t body_length() const noexcept { return body_length_; }
    // Request body bytes taken so far.
    std::uint64_t body_received() const noexcept { return body_received_; }
    std::uint64_t body_left() const noexcept { return body_length_ - body_read_; }
    // The body as text, when it is one (a session may send it without copying).
    const std::string* text_body() const noexcept;
    // Copies the next body bytes into buf. -1 when a file failed or shrank: the promised
    // length cannot be kept.
    std::ptrdiff_t read_body(char* buf, std::size_t size) noexcept;
    // Fills `parts` in order with the next body bytes, a file's with one system call for as
    // many parts as it takes at once; the parts are used up on the way. Returns the bytes
    // filled: fewer than the parts hold when a file failed or shrank.
    std::size_t read_body(std::span<iovec> parts) noexcept;
    // The answer's file is closed until its bytes are about to be sent: an answer that waits
    // for the peer (a shut flow-control window) holds no descriptor. The file is opened again
    // on the first read and must be the same file, unchanged; otherwise the read fails.
    void close_file_until_sent() noexcept;

    // The session hands the answer's head to its transport: from here on the answer is
    // logged however it ends.
    void sending() noexcept { sending_ = true; }
    // The access-log line, once; later calls do nothing. `now` is when the answer ended.
    void log(std::uint64_t body_bytes_sent, Clock::time_point now = Clock::now());

private:
    friend void intrusive_ptr_add_ref(Exchange* e) noexcept;
    friend void intrusive_ptr_release(Exchange* e) noexcept;

    Exchange(Worker& worker, Request request, AccessLogFn access_log) noexcept;
    ~Exchange();
    // The last holder has let go: the memory and the request's block go to this thread's
    // spares, or back to the system.
    void recycle() noexcept;

    Step take(Answer answer);
    // Answers before the body has been read to its end; the rest of it is not wanted.
    Step refuse_body(Response response);
    Step prepare(Response response);
    void start_work(std::unique_ptr<BlockingWork> work);
    void begin_later(std::function<void(Reply)> begin);
    void resume_later(Answer answer);
    void complete(Response response);
    // A response that may not leave yet waits on a timer, holding no thread.
    void hold(Response response);
    void resume_delayed();
    void notify_ready();
    static Response failure(std::string_view where) noexcept;

    std::atomic<std::uint32_t> refs_{0};
    Worker& worker_;
    Request request_;
    AccessLogFn access_log_;
    Clock::time_point started_{};

    std::unique_ptr<BodyReader> reader_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t body_received_ = 0;
    bool body_refused_ = false;

    std::optional<Answer> delayed_;
    std::optional<Response> held_;
    std::unique_ptr<boost::asio::steady_timer> delay_timer_;
    std::optional<Worker::Pending> pending_;
    std::function<void()> ready_;
    bool abandoned_ = false;

    Response response_;
    std::uint64_t body_length_ = 0;
    std::uint64_t body_read_ = 0;
    bool sending_ = false;
    bool logged_ = false;
};

}  // namespace webserver::http::detail
