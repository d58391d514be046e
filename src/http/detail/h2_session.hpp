// HTTP/2 server session. H2Protocol owns the nghttp2 session and maps its streams onto the
// application; it sees bytes, never sockets. H2Session<Stream> is the Asio shell around it:
// one read and at most one write in flight, and one timer for every time-out.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "http/access_log.hpp"
#include "http/detail/deadline.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/out_buffer.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/worker.hpp"

namespace webserver::http::detail {

class H2Protocol {
public:
    using Clock = std::chrono::steady_clock;

    // Output larger than this is left inside nghttp2 until the previous write has gone.
    static constexpr std::size_t kWriteChunk = 64 * 1024;

    H2Protocol(Worker& worker, std::string remote_address, AccessLogFn access_log);
    ~H2Protocol();
    H2Protocol(const H2Protocol&) = delete;
    H2Protocol& operator=(const H2Protocol&) = delete;

    // Queues the server SETTINGS. false when nghttp2 could not be set up. `wake` is called
    // when an answer that waited is ready to go out: the shell then flushes and re-arms.
    // `completed` is called whenever a response has gone out in full.
    bool start(std::function<void()> wake = {}, std::function<void()> completed = {});
    // Feeds bytes from the peer. false when the connection has to end (garbage, flood, a
    // failing callback); whatever nghttp2 queued for the peer may still be flushed.
    bool receive(const std::uint8_t* data, std::size_t size);
    // Appends queued frames to out until it holds about kWriteChunk bytes. false on failure.
    // Response bodies are read straight into out, behind their frame headers: once all of a
    // write's frames are in place, with one read per stream for all of its frames.
    bool collect_output(OutBuffer& out);
    // The shell reports that written bytes left the process.
    void wrote();

    // Nothing left to read or write: the connection is finished.
    bool finished() const;
    bool want_read() const;
    // Some stream waits for blocking work: the connection is not idle, however quiet.
    bool waiting() const;

    // Shutdown notice now, the final GOAWAY a moment later, then open streams finish.
    void stop_gracefully();

    // Earliest moment on_timer() has work; time_point::max() when none.
    Clock::time_point next_deadline() const;
    // Resets stalled streams; false when the connection itself has timed out.
    bool on_timer();

    // Logs responses that had begun but not finished when the connection ends.
    void abandon();

    // nghttp2 callbacks, reached through one-line shims.
    int on_begin_frame(const nghttp2_frame_hd& hd);
    int on_begin_headers(const nghttp2_frame* frame);
    int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
    int on_frame_recv(const nghttp2_frame* frame);
    int on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data, std::size_t size);
    int on_frame_send(const nghttp2_frame* frame);
    int on_stream_close(std::int32_t stream_id);

    struct Stream;
    int send_data(nghttp2_frame* frame, const std::uint8_t* frame_head, std::size_t length,
                  Stream& stream);

private:

    Stream* find(std::int32_t stream_id) const;
    void head_complete(Stream& s, bool end_stream);
    bool take_authority(Stream& s);
    void body_complete(Stream& s);
    void follow(Stream& s, Exchange::Step step);
    void answer(Stream& s);
    void submit(Stream& s);
    bool fill_frames(Stream& s, bool last_unsent);

    // A DATA frame in the output whose payload is still to be read: at, length in out_.
    struct Piece {
        std::int32_t stream_id;
        std::size_t at;
        std::size_t length;
    };
    std::vector<Piece> pieces_;
    static constexpr std::size_t kMaxPieces = 64;

    Worker& worker_;
    std::string remote_address_;
    AccessLogFn access_log_;
    nghttp2_session* session_ = nullptr;
    std::function<void()> wake_;
    std::function<void()> completed_;
    std::map<std::int32_t, Stream> streams_;  // nodes keep their place: Stream* stays valid
    // Closed streams' nodes, emptied, for the next streams: one allocation less per request
    // while no more streams than this run at once.
    static constexpr std::size_t kSpareStreams = 8;
    std::map<std::int32_t, Stream> spare_;
    // Client stream identifiers skipped over, as ranges; a peer that skips more often than
    // this is no longer checked.
    static constexpr std::size_t kMaxSkipped = 64;
    std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;
    std::int32_t last_opened_ = -1;
    // Scratch space for a response's header block; what is written here nghttp2 copies on
    // submit, so one pair of buffers serves every response of the connection.
    std::string field_names_;
    std::vector<nghttp2_nv> fields_;
    // Where collect_output() is putting frames.
    OutBuffer* out_ = nullptr;

    // The time of the read, write, wake-up or timer being handled: everything one of them sets
    // off happens within microseconds, so the clock is read once for all of it.
    Clock::time_point now_;
    Clock::time_point idle_since_;
    Clock::time_point last_io_;
    Clock::time_point head_started_ = Clock::time_point::max();
    Clock::time_point final_goaway_at_ = Clock::time_point::max();
    bool stopping_ = false;
};

template <class Stream>
class H2Session final : public Connection,
                        public std::enable_shared_from_this<H2Session<Stream>> {
public:
    H2Session(Worker& worker, Stream stream, std::string remote_address,
              AccessLogFn access_log = &log_access)
        : worker_(worker),
          stream_(std::move(stream)),
          deadline_(worker.io()),
          protocol_(worker, std::move(remote_address), access_log) {}

    // A read or a write in flight holds the session; the timer does not.
    ~H2Session() override { close(); }

    void start() {
        worker_.add(this->shared_from_this());
        deadline_.start(this->weak_from_this(), [this] { on_deadline(); });
        // The protocol lives inside this session, so it never calls back a session that is gone.
        if (!protocol_.start(
                [this] { after_io(); },
                [this] { completed_request(); }))
            return close();
        if (worker_.stopping()) protocol_.stop_gracefully();
        do_read();
        do_write();
        arm_timer();
    }

    void stop_gracefully() override {
        if (closed_ || ending_) return;
        protocol_.stop_gracefully();
        do_write();
        arm_timer();
    }

    void stop_now() override { close(); }

private:
    // Reading pauses while a write of this size is outstanding, so a peer that sends but
    // never reads cannot make us queue without bound.
    static constexpr std::size_t kPauseReadAt = 16 * 1024;
    static constexpr std::chrono::seconds kDrainTime{1};

    void do_read() {
        if (closed_ || ending_ || reading_ || !protocol_.want_read()) return;
        if (writing_ && out_.size() >= kPauseReadAt) return;
        reading_ = true;
        stream_.async_read_some(
            boost::asio::buffer(in_),
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->on_read(ec, n);
            });
    }

    void on_read(boost::system::error_code ec, std::size_t n) {
        reading_ = false;
        if (closed_) return;
        // The read end() cancelled, or one that completed meanwhile: what it brought is dropped.
        if (ending_) return linger();
        if (ec) return close();
        bool received;
        transferred(n);
        {
            // Everything that arrived with this read is taken in this turn: the answers leave
            // in one write, and each file asked for is checked once for all of them.
            auto batch = worker_.batch_files();
            while ((received = protocol_.receive(in_.data(), n))) {
                n = read_received(stream_, boost::asio::buffer(in_), ec);
                if (n == 0) break;
                transferred(n);
            }
        }
        if (ec) {
            // What the answers so far made leaves first, as before a read that fails.
            do_write();
            return close();
        }
        // On failure let the GOAWAY nghttp2 may have queued go out, then end.
        if (!received) start_drain();
        after_io();
    }

    void do_write() {
        if (closed_ || ending_ || writing_) return;
        out_.clear();
        if (!protocol_.collect_output(out_)) return close();
        if (out_.empty()) return;
        writing_ = true;
        boost::asio::async_write(
            stream_, boost::asio::buffer(out_.data(), out_.size()),
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (!ec) self->transferred(n);
                self->on_write(ec);
            });
    }

    void on_write(boost::system::error_code ec) {
        writing_ = false;
        if (closed_) return;
        if (ec) return close();
        protocol_.wrote();
        after_io();
    }

    void after_io() {
        if (closed_ || ending_) return;
        do_write();
        if (!writing_ && (draining_ || protocol_.finished())) return end();
        if (!draining_) do_read();
        arm_timer();
    }

    void start_drain() {
        if (draining_) return;
        draining_ = true;
        drain_deadline_ = H2Protocol::Clock::now() + kDrainTime;
    }

    // Every byte for the peer is out: the connection ends as HTTP/1 connections end. A read
    // still waiting is cancelled first; its completion goes on from there.
    void end() {
        ending_ = true;
        // Nothing more reaches the peer: the streams still open are logged as they stand now.
        protocol_.abandon();
        deadline_.set_after(kLinger);
        if (reading_)
            cancel_reads(stream_);
        else
            linger();
    }

    void linger() {
        async_linger(stream_, boost::asio::buffer(in_), [self = this->shared_from_this()] { self->close(); });
    }

    // The earliest of the protocol's deadlines, or while draining the drain's own.
    void arm_timer() {
        if (closed_ || ending_) return;
        deadline_.set(draining_ ? drain_deadline_ : protocol_.next_deadline());
    }

    void on_deadline() {
        if (closed_) return;
        // The last write did not get out in time, or the peer did not end in time.
        if (draining_ || ending_) return close();
        if (!protocol_.on_timer()) start_drain();
        after_io();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        protocol_.abandon();
        deadline_.cancel();
        close_transport(stream_);
        worker_.remove(this);
    }

    Worker& worker_;
    Stream stream_;
    Deadline deadline_;
    H2Protocol protocol_;
    std::array<std::uint8_t, 16 * 1024> in_;
    OutBuffer out_;
    H2Protocol::Clock::time_point drain_deadline_;
    bool reading_ = false;
    bool writing_ = false;
    bool draining_ = false;
    bool ending_ = false;
    bool closed_ = false;
};

extern template class H2Session<TlsStream>;

}  // namespace webserver::http::detail
