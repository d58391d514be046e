#include "http/detail/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace webserver::http::detail {

TlsSocket::TlsSocket(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context);
    if (!ssl_) throw std::bad_alloc();
    // OpenSSL gets EAGAIN instead of blocking the worker; Asio's own operations on the
    // socket (the waits) do not mind.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // Records are read in as large pieces as the socket holds, not header and body apart.
    SSL_set_read_ahead(ssl_, 1);
    BIO_METHOD* method = bio_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO both ways; the connection object takes the one reference.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : wake_(std::move(other.wake_)),
      wake_begin_(other.wake_begin_),
      wake_end_(other.wake_end_),
      eof_(other.eof_),
      socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)) {
    if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsSocket::~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
}

BIO_METHOD* TlsSocket::bio_method() noexcept {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webserver socket");
        if (!m) return m;
        BIO_meth_set_read(m, &TlsSocket::bio_read);
        BIO_meth_set_write(m, &TlsSocket::bio_write);
        BIO_meth_set_ctrl(m, &TlsSocket::bio_ctrl);
        return m;
    }();
    return method;
}

// OpenSSL reads what the last Asio read brought, and otherwise asks for another (a retry),
// reported as its own socket BIO reports them; an end of stream reads as 0 from then on.
int TlsSocket::bio_read(BIO* bio, char* out, int size) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (self->wake_begin_ < self->wake_end_) {
        std::size_t n = std::min(std::size_t(size), self->wake_end_ - self->wake_begin_);
        std::memcpy(out, self->wake_.get() + self->wake_begin_, n);
        self->wake_begin_ += n;
        return static_cast<int>(n);
    }
    if (self->eof_) return 0;
    BIO_set_retry_read(bio);
    return -1;
}

int TlsSocket::bio_write(BIO* bio, const char* in, int size) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    ssize_t n;
    do {
        n = ::send(self->socket_.native_handle(), in, std::size_t(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
}

long TlsSocket::bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back
    case BIO_CTRL_EOF: return static_cast<TlsSocket*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default: return 0;
    }
}

bool TlsSocket::nothing_buffered() const noexcept {
    return wake_begin_ == wake_end_ && !eof_ && SSL_has_pending(ssl_) == 0;
}

boost::asio::mutable_buffer TlsSocket::wake_buffer() {
    if (!wake_) wake_ = std::make_unique_for_overwrite<char[]>(kWakeBuffer);
    // Only asked for once OpenSSL has taken everything the last one brought.
    wake_begin_ = wake_end_ = 0;
    return {wake_.get(), kWakeBuffer};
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
    case Call::Write: {
        // A context with partial writes seals and sends one record per call: the calls go on
        // here, rather than one turn of the loop per record.
        auto* bytes = static_cast<const char*>(data);
        for (std::size_t n = 0; r.bytes < size; r.bytes += n) {
            rc = SSL_write_ex(ssl_, bytes + r.bytes, size - r.bytes, &n);
            if (rc != 1) break;
        }
        // What went out before the socket filled up counts; the rest is the next call's.
        if (r.bytes > 0) rc = 1;
        break;
    }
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
