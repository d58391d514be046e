// TLS on a connected socket, with OpenSSL reading and writing the socket's descriptor itself
// (through a small BIO of ours) and Asio only waking us. asio::ssl::stream instead passes every
// record through a memory BIO pair, one more copy and several more calls each way; this stream
// offers the subset of its interface the sessions use (async_handshake as server,
// async_read_some, async_write_some, async_shutdown, next_layer, native_handle).
//
// Every read of the socket is ours, into a buffer that OpenSSL then reads from. Once a read
// finds the socket empty, or short of what it asked for, the next one waits for input first
// (quiet_wait.hpp: no system call to wait): after we send a flight the peer's answer takes a
// round trip, and reading at once would only meet EAGAIN.
//
// Every record OpenSSL seals lands in a buffer of ours, and what one call sealed leaves in one
// send(): a 64 KiB write is then one system call instead of one per record. What the socket
// does not take waits there; a write reports its plaintext only once all of its records are
// out, so a completed write means the bytes are in the kernel, as with a plain socket.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "http/detail/quiet_wait.hpp"

namespace webserver::http::detail {

// A TCP socket bound to its worker's loop: the sessions' operations then carry that loop's
// executor itself instead of a type-erased one, whose copies every operation pays for.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                boost::asio::io_context::executor_type>;

class TlsSocket {
public:
    using tcp = boost::asio::ip::tcp;
    using executor_type = Socket::executor_type;
    using next_layer_type = Socket;
    using lowest_layer_type = Socket;
    using error_code = boost::system::error_code;

    // Throws std::bad_alloc when OpenSSL cannot make the connection object.
    TlsSocket(Socket socket, SSL_CTX* context);
    TlsSocket(TlsSocket&& other) noexcept;
    TlsSocket& operator=(TlsSocket&&) = delete;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;
    ~TlsSocket();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Socket& next_layer() noexcept { return socket_; }
    Socket& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_; }

    // Handler: void(error_code).
    template <class Handler>
    void async_handshake(Handler&& handler) {
        start(Call::Handshake, nullptr, 0, [h = std::forward<Handler>(handler)](
                                                error_code ec, std::size_t) mutable { h(ec); });
    }

    // Handler: void(error_code). Sends our close_notify and waits for the peer's.
    template <class Handler>
    void async_shutdown(Handler&& handler) {
        start(Call::Shutdown, nullptr, 0, [h = std::forward<Handler>(handler)](
                                               error_code ec, std::size_t) mutable { h(ec); });
    }

    // Handler: void(error_code, std::size_t). Like the socket's, these move at most the
    // first non-empty buffer of the sequence; callers loop (asio::async_write, Beast).
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        auto b = first(buffers, boost::asio::mutable_buffer{});
        start(Call::Read, b.data(), b.size(), std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        auto b = first(buffers, boost::asio::const_buffer{});
        start(Call::Write, const_cast<void*>(b.data()), b.size(), std::forward<Handler>(handler));
    }

    // Seals our close_notify right behind the next `bytes` of plaintext written, so that it
    // leaves in the same send as the last of them.
    void end_after(std::size_t bytes) noexcept {
        end_after_ = bytes;
        ending_ = true;
    }

    // The end of a connection whose peer has nothing more to send: when nothing it sent waits
    // unread (here, in OpenSSL or in the socket), seals our close_notify and sends it without
    // waiting. True when the socket may now be closed: a close then cannot become a reset that
    // overtakes our last records. False leaves the orderly async_shutdown to do the rest.
    bool end_at_once() noexcept;

    // Plaintext of records already received, without touching the socket: 0 with `ec` clear
    // once a read would have to wait. A session that has just read takes the rest of what
    // arrived with it in the same turn.
    std::size_t read_buffered(void* data, std::size_t size, error_code& ec) noexcept;

private:
    enum class Call { Handshake, Read, Write, Shutdown };
    enum class Want { Nothing, Read, Write };

    struct Outcome {
        Want want = Want::Nothing;
        error_code ec;
        std::size_t bytes = 0;
    };

    template <class Buffer, class Sequence>
    static Buffer first(const Sequence& buffers, Buffer) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer{};
    }

    // One OpenSSL call and the send of what it sealed; Want says which readiness to wait for
    // before calling again.
    Outcome call(Call what, void* data, std::size_t size) noexcept;
    Outcome seal(Call what, void* data, std::size_t size) noexcept;

    // A read would find nothing: neither OpenSSL nor our buffer holds received bytes.
    bool nothing_buffered() const noexcept;

    enum class Fill { Arrived, Empty, Failed };
    // Reads the socket into our buffer for OpenSSL, unless it is known to be empty. Arrived
    // covers the end of the stream; Failed sets ec.
    Fill fill(error_code& ec) noexcept;

    static int bio_read(BIO* bio, char* out, int size);
    static int bio_write(BIO* bio, const char* in, int size);
    static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
    static BIO_METHOD* bio_method() noexcept;

    // Calls, waits for readiness while OpenSSL asks for it, calls again, then completes.
    // A result known at once still completes through the executor, never inside start().
    struct Operation {
        TlsSocket& stream;
        Call what;
        void* data;
        std::size_t size;
        bool waited = false;

        // Called to start, and after a wait for input or for room to write (ec).
        template <class Self>
        void operator()(Self& self, error_code wait_ec = {}) {
            // What this handler learns of the socket being empty holds until it returns.
            QuietScope scope;
            if (wait_ec) return self.complete(wait_ec, 0);
            for (;;) {
                Outcome r;
                // A read with nothing received yet goes to the socket first: the call would
                // only fail.
                bool input = what == Call::Read && size > 0 && stream.nothing_buffered();
                if (!input) {
                    r = stream.call(what, data, size);
                    if (r.want == Want::Write) {
                        waited = true;
                        return stream.socket_.async_wait(Socket::wait_write, std::move(self));
                    }
                    input = r.want == Want::Read;
                }
                if (input) {
                    switch (stream.fill(r.ec)) {
                    case Fill::Arrived: continue;
                    case Fill::Empty:
                        waited = true;
                        return async_wait_quiet(stream.socket_.get_executor().context(), stream.socket_,
                                                std::move(self));
                    case Fill::Failed: break;
                    }
                }
                if (waited) return self.complete(r.ec, r.bytes);
                waited = true;
                // Completes on the next turn of the loop with the same result.
                return boost::asio::post(
                    stream.get_executor(),
                    [self = std::move(self), r]() mutable { self.complete(r.ec, r.bytes); });
            }
        }
    };

    template <class Handler>
    void start(Call what, void* data, std::size_t size, Handler&& handler) {
        using Decayed = std::decay_t<Handler>;
        Decayed h(std::forward<Handler>(handler));
        boost::asio::async_compose<Decayed, void(error_code, std::size_t)>(
            Operation{*this, what, data, size}, h, socket_);
    }

    enum class Flush { Done, Blocked, Failed };
    // Sends what waits in out_; Failed leaves errno set.
    Flush flush() noexcept;
    bool output_waits() const noexcept { return out_sent_ < out_size_; }
    // Room for n more bytes of records; false when memory ran out.
    bool reserve_output(std::size_t n) noexcept;

    // What the last read brought that OpenSSL has not taken yet: [wake_begin_, wake_end_).
    // Room for a whole record of the largest size, so one read feeds one record.
    static constexpr std::size_t kWakeBuffer = 16 * 1024 + 512;
    std::unique_ptr<char[]> wake_;
    std::size_t wake_begin_ = 0;
    std::size_t wake_end_ = 0;
    bool eof_ = false;

    // Plaintext taken by one write call at most: it bounds the records gathered for one send.
    static constexpr std::size_t kWriteBatch = 128 * 1024;
    // Room for one full record is kept between writes; a larger buffer is given back once
    // empty (to the thread, for the next connection that needs one), so an idle connection
    // holds no more.
    static constexpr std::size_t kKeepOutput = 16 * 1024 + 512;
    // Sealed records not yet taken by the socket: [out_sent_, out_size_).
    std::unique_ptr<char[]> out_;
    std::size_t out_capacity_ = 0;
    std::size_t out_size_ = 0;
    std::size_t out_sent_ = 0;
    // Plaintext of the write whose records still wait in out_.
    std::size_t written_ = 0;

    // Plaintext still to be sealed before our close_notify, when ending_.
    std::size_t end_after_ = 0;
    bool ending_ = false;

    Socket socket_;
    SSL* ssl_ = nullptr;
};

}  // namespace webserver::http::detail
