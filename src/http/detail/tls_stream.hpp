// TLS on a connected socket, with OpenSSL reading and writing the socket's descriptor itself
// and Asio only reporting readiness. asio::ssl::stream instead passes every record through a
// memory BIO pair, one more copy and several more calls each way; this stream offers the
// subset of its interface the sessions use (async_handshake as server, async_read_some,
// async_write_some, async_shutdown, next_layer, native_handle).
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
#include <type_traits>
#include <utility>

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
    TlsSocket(TlsSocket&& other) noexcept
        : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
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

    // One OpenSSL call; Want says which readiness to wait for before calling again.
    Outcome call(Call what, void* data, std::size_t size) noexcept;

    // Calls, waits for readiness while OpenSSL asks for it, calls again, then completes.
    // A result known at once still completes through the executor, never inside start().
    struct Operation {
        TlsSocket& stream;
        Call what;
        void* data;
        std::size_t size;
        bool waited = false;

        template <class Self>
        void operator()(Self& self, error_code wait_ec = {}) {
            if (wait_ec) return self.complete(wait_ec, 0);
            Outcome r = stream.call(what, data, size);
            if (r.want == Want::Nothing) {
                if (waited) return self.complete(r.ec, r.bytes);
                waited = true;
                // Completes on the next turn of the loop with the same result.
                return boost::asio::post(
                    stream.get_executor(),
                    [self = std::move(self), r]() mutable { self.complete(r.ec, r.bytes); });
            }
            waited = true;
            stream.socket_.async_wait(r.want == Want::Read ? Socket::wait_read
                                                           : Socket::wait_write,
                                      std::move(self));
        }
    };

    template <class Handler>
    void start(Call what, void* data, std::size_t size, Handler&& handler) {
        using Decayed = std::decay_t<Handler>;
        Decayed h(std::forward<Handler>(handler));
        boost::asio::async_compose<Decayed, void(error_code, std::size_t)>(
            Operation{*this, what, data, size}, h, socket_);
    }

    Socket socket_;
    SSL* ssl_ = nullptr;
};

}  // namespace webserver::http::detail
