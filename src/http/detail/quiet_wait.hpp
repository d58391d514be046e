// Waiting for a socket to become readable without a system call.
//
// Asio registers each socket with its epoll set once, edge-triggered, for input. Both of its
// own ways to wait for input cost a system call each: a read tries the socket at once (a
// recvfrom that finds nothing when the peer has not answered yet), and async_wait(wait_read)
// re-arms the registration with an epoll_ctl. Where we have just found the socket empty
// ourselves, or it was registered in this very handler, the kernel reports the next byte with
// an edge the loop has not consumed yet, so it is enough to queue behind the registration: the
// operation queued here does nothing when Asio tries it at once and completes on the next input
// event, as Asio's own read would.
//
// The wait is only safe while no input event for the socket can have been consumed since it
// was found empty, that is within the same handler: QuietScope marks such a socket for the
// rest of the handler, and only a marked socket may be waited for this way.
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/version.hpp>

#include <memory>
#include <type_traits>
#include <utility>

// The operation below leans on the epoll reactor of Boost 1.81; any other falls back to
// Asio's readiness wait, which costs an epoll_ctl.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define WEBSERVER_QUIET_WAIT 1
#else
#define WEBSERVER_QUIET_WAIT 0
#endif

namespace webserver::http::detail {

// The socket found empty in the running handler, if any. Every completion handler that looks
// at it opens a scope first; the mark never outlives the outermost one, so it never survives
// into a later turn of the loop (where an input event may have come and gone).
class QuietScope {
public:
    QuietScope() noexcept : saved_(current_) {}
    ~QuietScope() { current_ = saved_; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

    // Within a scope: `fd` holds nothing now, or was registered with the loop just now.
    static void mark(int fd) noexcept { current_ = fd; }
    // Within a scope: `fd` may hold bytes again.
    static void unmark(int fd) noexcept {
        if (current_ == fd) current_ = -1;
    }
    static bool quiet(int fd) noexcept { return fd >= 0 && current_ == fd; }

private:
    static inline thread_local int current_ = -1;
    int saved_;
};

namespace quiet_wait_impl {

// The socket's per-descriptor state, which only the I/O object's protected member leads to.
template <class IoObject>
struct ImplOf : IoObject {
    static auto& get(IoObject& object) noexcept { return (object.*(&ImplOf::impl_)).get_implementation(); }
};

#if WEBSERVER_QUIET_WAIT
template <class Handler>
class Op final : public boost::asio::detail::reactor_op {
public:
    using Allocator = boost::asio::recycling_allocator<Op>;

    explicit Op(Handler&& handler)
        : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
          handler_(std::move(handler)) {}

    // Asio tries an operation once as it is started: this one is not ready then.
    bool starting = true;

private:
    static status perform(reactor_op* base) { return static_cast<Op*>(base)->starting ? not_done : done; }

    // owner is null when the loop is destroyed with the operation still queued.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<Op*>(base);
        boost::system::error_code ec = op->ec_;
        Handler handler(std::move(op->handler_));
        op->~Op();
        Allocator().deallocate(op, 1);
        if (owner) handler(ec);
    }

    Handler handler_;
};
#endif

}  // namespace quiet_wait_impl

// A socket accept4 has just made non-blocking and close-on-exec, which no other descriptor
// shares. Asio is told so: it then sets the mode with no ioctl before its first operation,
// and closes the socket without first taking it out of its epoll set (closing the only
// descriptor of a socket does that), as for the sockets it opens itself.
template <class Socket>
void adopt_accepted(Socket& socket) noexcept {
#if WEBSERVER_QUIET_WAIT
    namespace ops = boost::asio::detail::socket_ops;
    auto& state = quiet_wait_impl::ImplOf<Socket>::get(socket).state_;
    state = ops::state_type((state | ops::internal_non_blocking) & ~ops::possible_dup);
#else
    (void)socket;
#endif
}

// Handler: void(error_code); operation_aborted when the socket is closed or cancelled.
// Only for a socket QuietScope::quiet() says holds nothing.
template <class IoObject, class Handler>
void async_wait_quiet(boost::asio::io_context& io, IoObject& object, Handler&& handler) {
#if WEBSERVER_QUIET_WAIT
    using Op = quiet_wait_impl::Op<std::decay_t<Handler>>;
    using Reactor = boost::asio::detail::reactor;
    auto& impl = quiet_wait_impl::ImplOf<IoObject>::get(object);
    typename Op::Allocator allocator;
    Op* op = allocator.allocate(1);
    try {
        new (op) Op(std::decay_t<Handler>(std::forward<Handler>(handler)));
    } catch (...) {
        allocator.deallocate(op, 1);
        throw;
    }
    boost::asio::use_service<Reactor>(io).start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op,
                                                   false, true);
    op->starting = false;
#else
    (void)io;
    object.async_wait(IoObject::wait_read, std::forward<Handler>(handler));
#endif
}

}  // namespace webserver::http::detail
