#include "http/detail/tls_stream.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace webserver::http::detail {

namespace {

// A large record buffer a connection has emptied waits here for the next connection of the
// same thread that needs one: a busy connection does not allocate one per write, and an idle
// one holds none.
struct SpareOutput {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};
thread_local SpareOutput spare_output;

}  // namespace

TlsSocket::TlsSocket(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context);
    if (!ssl_) throw std::bad_alloc();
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
      out_(std::move(other.out_)),
      out_capacity_(std::exchange(other.out_capacity_, 0)),
      out_size_(std::exchange(other.out_size_, 0)),
      out_sent_(std::exchange(other.out_sent_, 0)),
      written_(std::exchange(other.written_, 0)),
      end_after_(other.end_after_),
      ending_(std::exchange(other.ending_, false)),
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

// OpenSSL reads what our last read of the socket brought, and otherwise asks for another (a
// retry), reported as its own socket BIO reports them; an end of stream reads as 0 from then on.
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

// Records are gathered, never sent from here: call() sends what one OpenSSL call sealed at once.
int TlsSocket::bio_write(BIO* bio, const char* in, int size) {
    auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (!self->reserve_output(std::size_t(size))) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(self->out_.get() + self->out_size_, in, std::size_t(size));
    self->out_size_ += std::size_t(size);
    return size;
}

bool TlsSocket::reserve_output(std::size_t n) noexcept {
    if (out_sent_ > 0 && out_size_ + n > out_capacity_) {
        std::memmove(out_.get(), out_.get() + out_sent_, out_size_ - out_sent_);
        out_size_ -= out_sent_;
        out_sent_ = 0;
    }
    if (out_size_ + n <= out_capacity_) return true;
    std::size_t capacity = std::max({out_size_ + n, 2 * out_capacity_, std::size_t(4096)});
    std::unique_ptr<char[]> bigger;
    if (spare_output.capacity >= out_size_ + n) {
        capacity = std::exchange(spare_output.capacity, 0);
        bigger = std::move(spare_output.data);
    } else {
        bigger.reset(new (std::nothrow) char[capacity]);
        if (!bigger) return false;
    }
    if (out_size_ > 0) std::memcpy(bigger.get(), out_.get(), out_size_);
    out_ = std::move(bigger);
    out_capacity_ = capacity;
    return true;
}

TlsSocket::Flush TlsSocket::flush() noexcept {
    while (out_sent_ < out_size_) {
        const std::size_t left = out_size_ - out_sent_;
        // Never blocks, whatever mode the socket is in (an accepted one needs no ioctl).
        ssize_t n = ::send(socket_.native_handle(), out_.get() + out_sent_, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::Blocked;
        if (n < 0) {
            // Nothing more will leave: the records are dropped with their memory.
            int saved = errno;
            out_.reset();
            out_capacity_ = out_size_ = out_sent_ = 0;
            errno = saved;
            return Flush::Failed;
        }
        out_sent_ += std::size_t(n);
        // A short send means the socket buffer is full; asking again would only meet EAGAIN.
        if (std::size_t(n) < left) return Flush::Blocked;
    }
    out_size_ = out_sent_ = 0;
    if (out_capacity_ > kKeepOutput) {
        if (out_capacity_ > spare_output.capacity) {
            spare_output.data = std::move(out_);
            spare_output.capacity = out_capacity_;
        }
        out_.reset();
        out_capacity_ = 0;
    }
    return Flush::Done;
}

long TlsSocket::bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // what is held back leaves at the end of the call
    case BIO_CTRL_EOF: return static_cast<TlsSocket*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default: return 0;
    }
}

bool TlsSocket::nothing_buffered() const noexcept {
    return wake_begin_ == wake_end_ && !eof_ && SSL_has_pending(ssl_) == 0;
}

TlsSocket::Fill TlsSocket::fill(error_code& ec) noexcept {
    const int fd = socket_.native_handle();
    if (!socket_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return Fill::Failed;
    }
    if (QuietScope::quiet(fd)) return Fill::Empty;
    if (!wake_) {
        wake_.reset(new (std::nothrow) char[kWakeBuffer]);
        if (!wake_) {
            ec = boost::asio::error::no_memory;
            return Fill::Failed;
        }
    }
    // Only called once OpenSSL has taken everything the last read brought.
    wake_begin_ = wake_end_ = 0;
    ssize_t n;
    do n = ::recv(fd, wake_.get(), kWakeBuffer, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        wake_end_ = std::size_t(n);
        // A short read emptied the socket: whatever comes next is reported as new input.
        if (std::size_t(n) < kWakeBuffer)
            QuietScope::mark(fd);
        else
            QuietScope::unmark(fd);
        return Fill::Arrived;
    }
    if (n == 0) {
        // OpenSSL learns of the end from the BIO and reports it its own way.
        eof_ = true;
        return Fill::Arrived;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        QuietScope::mark(fd);
        return Fill::Empty;
    }
    ec = error_code(errno, boost::asio::error::get_system_category());
    return Fill::Failed;
}

std::size_t TlsSocket::read_buffered(void* data, std::size_t size, error_code& ec) noexcept {
    ec = {};
    if (size == 0 || nothing_buffered()) return 0;
    Outcome r = call(Call::Read, data, size);
    ec = r.ec;
    return r.bytes;
}

bool TlsSocket::end_at_once() noexcept {
    if (!socket_.is_open()) return true;
    if (!nothing_buffered() || output_waits()) return false;
    int unread = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &unread) != 0 || unread > 0) return false;
    if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
        ERR_clear_error();
        // 0: sealed, and the peer's close_notify is not awaited.
        if (SSL_shutdown(ssl_) < 0) {
            ERR_clear_error();
            return false;
        }
    }
    return flush() != Flush::Blocked;
}

TlsSocket::Outcome TlsSocket::call(Call what, void* data, std::size_t size) noexcept {
    Outcome r;
    if (!socket_.is_open()) {
        r.ec = boost::asio::error::bad_descriptor;
        return r;
    }
    if ((what == Call::Read || what == Call::Write) && size == 0) return r;
    // Records sealed earlier leave before anything new is sealed. A read does not wait for
    // them: the write that sealed them waits, and anything a read seals queues behind them.
    if (what != Call::Read && output_waits()) {
        switch (flush()) {
        case Flush::Done: break;
        case Flush::Blocked: r.want = Want::Write; return r;
        case Flush::Failed:
            written_ = 0;
            r.ec = error_code(errno, boost::asio::error::get_system_category());
            return r;
        }
    }
    // The write whose records waited is complete. Like SSL_write's own retry, a write that
    // did not complete has to be called again with the same bytes.
    if (what == Call::Write && written_ > 0) {
        r.bytes = std::exchange(written_, 0);
        return r;
    }
    r = seal(what, data, size);
    // A write waiting for the socket sends, with its own records, what a read sealed.
    if (!output_waits() || (what == Call::Read && written_ > 0)) return r;
    switch (flush()) {
    case Flush::Done: break;
    case Flush::Blocked:
        // A read has what it came for; its records go with the next call.
        if (what == Call::Read || r.ec) break;
        // The plaintext counts once its records are out: the call is repeated then.
        if (what == Call::Write) written_ = std::exchange(r.bytes, 0);
        r.want = Want::Write;
        break;
    case Flush::Failed:
        written_ = 0;
        // A read keeps what it read; the next write meets the error.
        if (what == Call::Read || r.ec) break;
        r.ec = error_code(errno, boost::asio::error::get_system_category());
        r.bytes = 0;
        r.want = Want::Nothing;
        break;
    }
    return r;
}

TlsSocket::Outcome TlsSocket::seal(Call what, void* data, std::size_t size) noexcept {
    Outcome r;
    // SSL_get_error() reads the thread's error queue: it must hold nothing older.
    ERR_clear_error();
    int rc = 0;
    switch (what) {
    case Call::Handshake: rc = SSL_do_handshake(ssl_); break;
    case Call::Read: rc = SSL_read_ex(ssl_, data, size, &r.bytes); break;
    case Call::Write: {
        // Bounded, so that one send() carries a bounded run of records.
        const std::size_t limit = std::min(size, kWriteBatch);
        // Room for every record at once; the buffer grows if a suite adds more than this.
        constexpr std::size_t kRecord = 16 * 1024, kRecordOverhead = 128;
        if (!reserve_output(limit + (limit + kRecord - 1) / kRecord * kRecordOverhead)) {
            r.ec = boost::asio::error::no_memory;
            return r;
        }
        // A context with partial writes seals one record per call: the calls go on here.
        auto* bytes = static_cast<const char*>(data);
        for (std::size_t n = 0; r.bytes < limit; r.bytes += n) {
            rc = SSL_write_ex(ssl_, bytes + r.bytes, limit - r.bytes, &n);
            if (rc != 1) break;
        }
        // What was sealed before a failure counts; the failure is the next call's.
        if (r.bytes > 0) rc = 1;
        if (ending_ && rc == 1) {
            end_after_ -= std::min(end_after_, r.bytes);
            if (end_after_ == 0) {
                ending_ = false;
                // Sealed behind the last records; a failure here is met again by the shutdown.
                if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
            }
        }
        break;
    }
    case Call::Shutdown:
        rc = SSL_shutdown(ssl_);
        // 0: our close_notify is sealed; the peer's is still to come.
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
