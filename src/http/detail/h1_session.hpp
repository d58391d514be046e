// HTTP/1.x server session: one template for plain TCP, TLS and in-memory test streams.
// Beast parses the request head and the body; the body goes to the application's BodyReader
// chunk by chunk as it arrives. Responses are serialised here so that file bodies can be
// streamed from their descriptor.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/detail/deadline.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/out_buffer.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/worker.hpp"

namespace webserver::http::detail {

namespace h1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kBodyChunk = 16 * 1024;
inline constexpr std::size_t kFileChunk = 64 * 1024;
// Output buffer capacity a connection keeps between answers; a larger one is given back.
inline constexpr std::size_t kKeepOutput = 16 * 1024;
// Read buffer: holds one head (at most Limits::max_head) plus whatever follows it.
inline constexpr std::size_t kMaxBuffer = 32 * 1024;

// Reads a request head straight into the request the application gets (no second copy of
// any of its text), and body bytes into whatever room the session offers: with none left it
// stops with need_buffer.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    // Where the head goes; set before the first bytes of it are put.
    void fill(Request& request) noexcept { request_ = &request; }
    // put() over the buffered bytes: the head lies within them, which sizes its block once.
    std::size_t put_head(boost::asio::const_buffer buffered, error_code& ec) {
        buffered_end_ = static_cast<const char*>(buffered.data()) + buffered.size();
        return put(buffered, ec);
    }

    // The room for the next body bytes; what is left of it after a read.
    void body_room(char* data, std::size_t size) noexcept {
        room_ = data;
        room_size_ = size;
    }
    std::size_t body_room_left() const noexcept { return room_size_; }

    // The status for a head that cannot be served: 400 when its framing or Host cannot be
    // trusted, 501 when its body is in a transfer coding we do not decode; 0 when it is sound.
    int refusal() const noexcept;
    bool expects_continue() const noexcept { return version_ >= 11 && continue_; }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    Request* request_ = nullptr;
    const char* buffered_end_ = nullptr;
    int version_ = 11;
    std::size_t hosts_ = 0;
    bool bad_host_ = false;
    bool transfer_encoding_ = false;
    int chunked_codings_ = 0;
    bool chunked_last_ = false;
    bool other_coding_ = false;  // any coding but chunked, wherever it stands in the list
    bool content_length_ = false;
    bool expect_seen_ = false;
    bool continue_ = false;
    char* room_ = nullptr;
    std::size_t room_size_ = 0;
};

// Status line and header block, ending with the blank line. Content-Length is written when
// content_length is set. The response's fields are written as they are: the exchange has
// already dropped any that could split the block, that the session writes itself or that
// `fixed_lines` (the fields every answer carries, as lines) holds.
enum class ConnectionHeader { None, KeepAlive, Close };
void append_response_head(OutBuffer& out, const Response& response, std::string_view fixed_lines,
                          std::optional<std::uint64_t> content_length, std::string_view date,
                          ConnectionHeader connection);

// Errors in what the peer sent (as opposed to the transport failing or ending).
bool is_protocol_error(const error_code& ec) noexcept;

// What the access log shows for a head that could not be parsed.
void make_unparsed(Request& request, std::string_view remote_address);

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Worker& worker, Stream stream, std::string remote_address)
        : worker_(worker),
          stream_(std::move(stream)),
          remote_(std::move(remote_address)),
          buffer_(kMaxBuffer),
          deadline_(worker.io()) {}

    ~Session() override { worker_.remove(this); }

    void start() {
        worker_.add(this->shared_from_this());
        deadline_.start(this->weak_from_this(), [this] { on_deadline(); });
        next_request();
    }

    void stop_gracefully() override {
        graceful_ = true;
        if (state_ == State::Idle) end();
    }

    void stop_now() override { close(); }

private:
    enum class State { Idle, Head, Body, Continue, Wait, Write, Closing, Closed };

    // Runs a completion step; nothing may escape into the event loop.
    template <class F>
    void guarded(F&& step) noexcept {
        try {
            step();
        } catch (...) {
            close();
        }
    }

    template <class Member>
    auto handler(Member member) {
        return [self = this->shared_from_this(), member](error_code ec, std::size_t n) {
            self->guarded([&] { ((*self).*member)(ec, n); });
        };
    }

    // Every step of a request moves the one deadline; reaching it closes the connection.
    void arm(Clock::duration d) { deadline_.set_after(d); }
    void arm_at(Clock::time_point t) { deadline_.set(t); }
    // Reading a body: the stall limit, and the whole body's own deadline.
    void arm_body() {
        arm_at(std::min(Clock::now() + worker_.limits().body_stall, exchange_->body_deadline()));
    }

    // ---- request head ----

    // `now`: when the previous answer ended, if the caller has just read the clock.
    void next_request(Clock::time_point now = Clock::now()) {
        if (state_ == State::Closed) return;
        if (graceful_ || worker_.stopping()) return linger();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(worker_.limits().max_head));
        parser_->body_limit(boost::none);  // limits are the application's, enforced below
        exchange_.reset();
        close_after_ = false;
        if (buffer_.size() > 0 || take_received()) return read_head(now);
        state_ = State::Idle;
        arm_at(now + (first_ ? worker_.limits().head : worker_.limits().keep_alive));
        stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kMaxBuffer)),
                                handler(&Session::on_head_read));
    }

    // The head is parsed from what is buffered before anything is read: a request that
    // arrived whole (nearly every one) is answered without another trip through the loop.
    // `now`: when the bytes were read, the time the head's deadline and its exchange start from.
    void read_head(Clock::time_point now) {
        if (state_ != State::Head) {
            state_ = State::Head;
            arm_at(now + worker_.limits().head);
        }
        do {
            error_code ec;
            if (buffer_.size() > 0) {
                if (!exchange_) {
                    exchange_ = Exchange::make(worker_, remote_, std::is_same_v<Stream, TlsStream>);
                    parser_->fill(exchange_->head());
                }
                buffer_.consume(parser_->put_head(buffer_.data(), ec));
                if (ec == bhttp::error::need_more) ec = {};
                if (ec || parser_->is_header_done()) return on_head(ec, now);
            }
            if (buffer_.size() >= buffer_.max_size()) return on_head(bhttp::error::buffer_overflow, now);
        } while (take_received());
        stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kMaxBuffer)),
                                handler(&Session::on_head_read));
    }

    // What TLS already holds of the stream (records that came with the last read, the first
    // request with the handshake's end), taken without a trip through the loop. A failure is
    // left for the read that follows to meet.
    bool take_received() {
        error_code ec;
        std::size_t n = read_received(stream_, buffer_.prepare(beast::read_size(buffer_, kMaxBuffer)), ec);
        buffer_.commit(n);
        return n > 0;
    }

    void on_head_read(error_code ec, std::size_t n) {
        if (state_ == State::Closed) return;
        if (state_ == State::Closing) return end_transport();
        // The peer left or the transport failed, within a head or before one: nothing to answer.
        if (ec) return close();
        buffer_.commit(n);
        read_head(Clock::now());
    }

    void on_head(error_code ec, Clock::time_point now) {
        if (state_ == State::Closed) return;
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            return reject(431, now);
        if (is_protocol_error(ec)) return reject(400, now);
        if (ec) return close();
        first_ = false;
        if (int status = parser_->refusal()) return reject(status, now);
        std::optional<std::uint64_t> declared;
        if (auto length = parser_->content_length()) declared = *length;
        switch (exchange_->begin(declared, now)) {
        case Exchange::Step::ReadBody: return start_body();
        case Exchange::Step::Respond: return skip_body();
        case Exchange::Step::Wait: return await(&Session::skip_body);
        }
    }

    // Blocking work runs for this request: no reads and no time-out meanwhile (the work
    // decides how long it takes), then `next` once the answer is prepared.
    void await(void (Session::*next)()) {
        state_ = State::Wait;
        deadline_.set(Deadline::kNone);
        exchange_->when_ready([self = this->shared_from_this(), next] {
            self->guarded([&] {
                if (self->state_ == State::Wait) ((*self).*next)();
            });
        });
    }

    // A head that could not be parsed: answered, logged without a request line, closed.
    void reject(int status, Clock::time_point now) {
        if (!exchange_) exchange_ = Exchange::make(worker_, remote_, false);
        make_unparsed(exchange_->head(), remote_);
        exchange_->refuse_head(status, now);
        answer_and_close();
    }

    // ---- request body ----

    void start_body() {
        if (parser_->is_done()) return finish_body();
        if (parser_->expects_continue()) return send_continue();
        read_body();
    }

    // The answer is known already (a body refused for its declared size among them); the body
    // only stands between us and the next request.
    void skip_body() {
        if (parser_->is_done()) return write_response();
        // A client waiting for 100 Continue may send the body or not: the stream position
        // is unknown after the answer, so the connection ends with it. No 100 Continue goes
        // out for a body refused unread.
        if (parser_->expects_continue() || !exchange_->drains_body()) return answer_and_close();
        read_body();
    }

    void send_continue() {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        state_ = State::Continue;
        arm_body();
        boost::asio::async_write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                                 handler(&Session::on_continue_sent));
    }

    void on_continue_sent(error_code ec, std::size_t) {
        if (state_ == State::Closed) return;
        if (ec) return close();
        read_body();
    }

    void read_body() {
        state_ = State::Body;
        if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        parser_->body_room(chunk_.get(), kBodyChunk);
        // Beast reads only as much as the buffer takes without growing, and it was sized for
        // a head: a body that goes on past its first read would come 512 bytes a read.
        if (exchange_->body_received() > 0 && buffer_.capacity() < kMaxBuffer) buffer_.reserve(kMaxBuffer);
        arm_body();
        bhttp::async_read_some(stream_, buffer_, *parser_, handler(&Session::on_body));
    }

    void on_body(error_code ec, std::size_t) {
        if (state_ == State::Closed) return;
        if (state_ == State::Closing) return end_transport();
        if (ec == bhttp::error::need_buffer) ec = {};
        // A malformed body: the request is answered, but the reader never completes.
        if (is_protocol_error(ec)) return answer_and_close(Response(400));
        if (ec) return close();  // gone or stalled: nothing to answer
        std::size_t got = kBodyChunk - parser_->body_room_left();
        transferred(got);
        // Answered before the body's end: over the limit, the reader failed, or a body being
        // dropped is no longer worth reading.
        if (got > 0 && exchange_->feed(std::string_view(chunk_.get(), got)) == Exchange::Step::Respond)
            return answer_and_close();
        if (parser_->is_done()) return finish_body();
        read_body();
    }

    void finish_body() {
        chunk_.reset();
        if (exchange_->finish() == Exchange::Step::Wait) return await(&Session::write_response);
        write_response();
    }

    // Answers before the body has been read to its end: the reader is dropped, and the stream
    // position is lost, so the connection ends with the answer.
    void answer_and_close(Response response) {
        exchange_->respond(std::move(response));
        answer_and_close();
    }
    void answer_and_close() {
        close_after_ = true;
        write_response();
    }

    // ---- response ----

    void write_response() {
        state_ = State::Write;
        chunk_.reset();
        const Response& r = exchange_->response();
        keep_alive_ = !close_after_ && !graceful_ && !worker_.stopping() && parser_ &&
                      parser_->is_header_done() && parser_->keep_alive();
        bool http10 = exchange_->request().version() == Version::Http10;
        auto connection = !keep_alive_ ? ConnectionHeader::Close
                        : http10      ? ConnectionHeader::KeepAlive
                                      : ConnectionHeader::None;
        send_body_ = exchange_->sends_body();
        std::optional<std::uint64_t> length;
        if (exchange_->has_content()) length = exchange_->body_length();

        out_.clear();
        append_response_head(out_, r, worker_.answer_fields().h1_lines(), length, worker_.http_date(),
                             connection);
        exchange_->sending();
        head_size_ = out_.size();
        head_unsent_ = head_size_;
        body_sent_ = 0;
        if (!keep_alive_ && client_finished()) {
            std::uint64_t body = !send_body_ ? 0 : r.has_file() ? exchange_->body_left() : r.text().size();
            end_after(stream_, static_cast<std::size_t>(head_size_ + body));
        }

        // A file's pieces set their own deadline.
        if (send_body_ && r.has_file()) return write_file_chunk();
        arm(worker_.limits().body_stall);
        if (send_body_ && !r.text().empty()) {
            const std::string& text = r.text();
            if (text.size() <= kFileChunk) {
                out_ += text;
            } else {
                std::array<boost::asio::const_buffer, 2> buffers{
                    boost::asio::buffer(out_.data(), out_.size()), boost::asio::buffer(text)};
                return boost::asio::async_write(stream_, buffers, handler(&Session::on_written));
            }
        }
        boost::asio::async_write(stream_, boost::asio::buffer(out_.data(), out_.size()),
                                 handler(&Session::on_written));
    }

    // Streams the file range in pieces read straight behind the head, so that a small file
    // leaves in one write (and over TLS in one record run: the stream writes only the first
    // of several buffers at a time).
    void write_file_chunk() {
        if (exchange_->body_left() == 0 && out_.empty()) return finished_response(error_code{});
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(exchange_->body_left(), kFileChunk));
        if (want > 0) {
            std::ptrdiff_t got = exchange_->read_body(out_.prepare(want), want);
            // The file shrank or failed under us: the promised length cannot be kept.
            if (got <= 0) {
                close_after_ = true;
                keep_alive_ = false;
                return finished_response(boost::asio::error::broken_pipe);
            }
            out_.commit(std::size_t(got));
        }
        arm(worker_.limits().body_stall);
        boost::asio::async_write(stream_, boost::asio::buffer(out_.data(), out_.size()),
                                 handler(&Session::on_file_written));
    }

    void on_file_written(error_code ec, std::size_t n) {
        if (state_ == State::Closed) return;
        if (ec) return finished_response(ec);
        transferred(n);
        body_sent_ += n - head_unsent_;
        head_unsent_ = 0;
        out_.clear();
        if (exchange_->body_left() == 0) return finished_response(ec);
        write_file_chunk();
    }

    void on_written(error_code ec, std::size_t n) {
        if (state_ == State::Closed) return;
        if (!ec && send_body_) body_sent_ = n - head_size_;
        if (!ec) transferred(n);
        finished_response(ec);
    }

    void finished_response(error_code ec) {
        chunk_.reset();
        // A large answer does not keep its buffer for the rest of the connection.
        if (out_.capacity() > kKeepOutput) out_.release();
        auto now = Clock::now();
        exchange_->log(body_sent_, now);
        exchange_.reset();
        if (ec) return close();
        completed_request();
        if (!keep_alive_) return linger();
        next_request(now);
    }

    // ---- closing ----

    // The client asked for the end, and all it sent is read.
    bool client_finished() const noexcept {
        return parser_ && parser_->is_done() && !parser_->keep_alive() && buffer_.size() == 0;
    }

    // Our side is done; the peer gets our last bytes and an orderly end instead of a reset.
    void linger() {
        state_ = State::Closing;
        // A client that asked for the end sends nothing after its request: once all of it is
        // read, the connection ends with our answer instead of waiting for the client's end.
        if (client_finished() && end_at_once(stream_)) return close();
        arm(kLinger);
        end_transport();
    }

    // A deadline passed. While the connection waits for the peer (a request, the rest of its
    // head or body), it ends the orderly way, as HTTP/2 ends on its time-outs; an answer the
    // peer does not take, or a peer that did not end in time, is cut off at once.
    void on_deadline() {
        if (state_ == State::Idle || state_ == State::Head || state_ == State::Body) return end();
        close();
    }

    // Ends the connection while a read of ours waits: the read is cancelled, and its
    // completion ends the transport.
    void end() {
        state_ = State::Closing;
        arm(kLinger);
        cancel_reads(stream_);
    }

    void end_transport() {
        buffer_.clear();
        async_linger(stream_, buffer_.prepare(4096), [self = this->shared_from_this()] { self->close(); });
    }

    void close() noexcept {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        deadline_.cancel();
        close_transport(stream_);
        // An answer cut off on its way (a time-out, a failed write) is logged here.
        if (exchange_) exchange_->abandon(body_sent_);
        chunk_.reset();
    }

    Worker& worker_;
    Stream stream_;
    std::string remote_;
    beast::flat_buffer buffer_;
    Deadline deadline_;
    State state_ = State::Idle;
    bool first_ = true;
    bool graceful_ = false;

    std::optional<RequestParser> parser_;
    ExchangeRef exchange_;
    std::unique_ptr<char[]> chunk_;  // request body piece, only while one is in flight

    bool close_after_ = false;
    bool keep_alive_ = false;
    bool send_body_ = false;
    OutBuffer out_;
    std::size_t head_size_ = 0;
    std::size_t head_unsent_ = 0;  // head bytes at the front of out_, for body_sent_
    std::uint64_t body_sent_ = 0;
};

}  // namespace h1

// Starts an HTTP/1.x session on any stream; the plain and TLS entry points use this, tests
// pass in-memory streams.
template <class Stream>
void start_h1_session_on(Worker& worker, Stream stream, std::string remote_address,
                         std::shared_ptr<Place> place = {}) {
    auto session = std::make_shared<h1::Session<Stream>>(worker, std::move(stream), std::move(remote_address));
    session->hold(std::move(place));
    session->start();
}

}  // namespace webserver::http::detail
