#include "http/detail/tls_stream.hpp"

#include <cerrno>
#include <new>

namespace webserver::http::detail {

TlsSocket::TlsSocket(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context);
    if (!ssl_) throw std::bad_alloc();
    // OpenSSL gets EAGAIN instead of blocking the worker; Asio's own operations on the
    // socket (the readiness waits) do not mind.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // Records are read in as large pieces as the socket holds, not header and body apart.
    SSL_set_read_ahead(ssl_, 1);
    if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
}

TlsSocket::Outcome TlsSocket::call(Call what, void* data, std::size_t size) noexcept {
    Outcome r;
    if (!socket_.is_open()) {
        r.ec = boost::asio::error::bad_descriptor;
        return r;
    }
    if ((what == Call::Read || what == Call::Write) && size == 0) return r;
    // SSL_get_error() reads the thread's error queue: it must hold nothing older.
    ERR_clear_error();
    int rc = 0;
    switch (what) {
    case Call::Handshake: rc = SSL_do_handshake(ssl_); break;
    case Call::Read: rc = SSL_read_ex(ssl_, data, size, &r.bytes); break;
    case Call::Write: rc = SSL_write_ex(ssl_, data, size, &r.bytes); break;
    case Call::Shutdown:
        rc = SSL_shutdown(ssl_);
        // 0: our close_notify is out; the peer's is still to come.
        if (rc == 0) rc = SSL_shutdown(ssl_);
        if (rc == 0) {
            r.want = Want::Read;
            return r;
        }
        break;
    }
    if (rc == 1) return r;
    r.bytes = 0;
    int saved_errno = errno;
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: r.want = Want::Read; break;
    case SSL_ERROR_WANT_WRITE: r.want = Want::Write; break;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify: an orderly end of the stream.
        r.ec = boost::asio::error::eof;
        break;
    case SSL_ERROR_SYSCALL:
        if (saved_errno != 0 && ERR_peek_error() == 0)
            r.ec = error_code(saved_errno, boost::asio::error::get_system_category());
        else
            r.ec = boost::asio::ssl::error::stream_truncated;
        break;
    case SSL_ERROR_SSL: {
        unsigned long e = ERR_get_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            r.ec = boost::asio::ssl::error::stream_truncated;
        else
            r.ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
        break;
    }
    default:
        r.ec = boost::asio::ssl::error::stream_truncated;
        break;
    }
    if (r.ec) ERR_clear_error();
    return r;
}

}  // namespace webserver::http::detail
