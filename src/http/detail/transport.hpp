// What every session does the same way with its transport, whatever the stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <utility>

namespace webserver::http::detail {

// Ends a connection's transport at once: plain and TLS sockets are shut down both ways and
// closed (TLS sends no close_notify here; an orderly TLS end is the session's own step before
// this), in-memory test streams only close.
template <class Stream>
void close_transport(Stream& stream) noexcept {
    auto& layer = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    if constexpr (requires { layer.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec); })
        layer.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if constexpr (requires { layer.close(ec); })
        layer.close(ec);
    else
        layer.close();
}

// Ends the session's read in flight on the stream: it completes at once, with
// operation_aborted unless it had completed already. In-memory test streams close instead.
template <class Stream>
void cancel_reads(Stream& stream) noexcept {
    auto& layer = boost::beast::get_lowest_layer(stream);
    boost::system::error_code ignored;
    if constexpr (requires { layer.cancel(ignored); })
        layer.cancel(ignored);
    else
        layer.close();
}

// How long an ending connection keeps reading, and dropping, what the peer still sends.
inline constexpr std::chrono::seconds kLinger{2};

namespace transport_impl {

// Reads and drops until the peer's end or a failure, then `done`.
template <class Stream, class Done>
struct Drain {
    Stream& stream;
    boost::asio::mutable_buffer scratch;
    Done done;

    void operator()(boost::system::error_code ec = {}, std::size_t = 0) {
        if (ec) return done();
        stream.async_read_some(scratch, std::move(*this));
    }
};

}  // namespace transport_impl

// The orderly end of a connection, the one way both protocols end theirs once every byte for
// the peer is written and nothing is read or written any more: our end goes out (over TLS
// close_notify, over TCP a half-close), then whatever the peer still sends is read and
// dropped until it ends too, so that closing cannot turn into a reset that overtakes our last
// bytes. `done` runs once, when the peer has ended or the transport failed; the session bounds
// the wait by kLinger on its own deadline and closes the transport in either case. In-memory
// test streams are done at once.
template <class Stream, class Done>
void async_linger(Stream& stream, boost::asio::mutable_buffer scratch, Done done) {
    if constexpr (requires { stream.async_shutdown([](boost::system::error_code) {}); }) {
        // Our close_notify, then the peer's awaited; records before it are dropped unread.
        stream.async_shutdown([done = std::move(done)](boost::system::error_code) mutable { done(); });
    } else if constexpr (requires(boost::system::error_code& ec) {
                             stream.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
                         }) {
        boost::system::error_code ignored;
        stream.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        transport_impl::Drain<Stream, Done>{stream, scratch, std::move(done)}();
    } else {
        done();
    }
}

// For a peer that has said it sends nothing more, before the last `bytes` of our answer are
// written: over TLS, our close_notify then leaves in the same send as the answer's end.
template <class Stream>
void end_after(Stream& stream, std::size_t bytes) noexcept {
    if constexpr (requires { stream.end_after(bytes); }) stream.end_after(bytes);
}

// For a peer that has said it sends nothing more: ends our side of the stream without
// waiting when nothing it sent waits unread, so that closing now cannot reset the connection
// under our last bytes. True when the transport may be closed at once; false leaves the
// session's lingering close to do it, as it always does for in-memory test streams.
template <class Stream>
bool end_at_once(Stream& stream) noexcept {
    if constexpr (requires { stream.end_at_once(); }) {
        return stream.end_at_once();
    } else if constexpr (requires(boost::system::error_code& ec) { stream.available(ec); }) {
        boost::system::error_code ec;
        return stream.available(ec) == 0 && !ec;
    } else {
        return false;
    }
}

// Bytes the stream has already received and hands over without waiting; 0 with `ec` clear
// when there are none. Only TLS holds such bytes (records that came with the one just read);
// for a plain socket, asking would cost a read that mostly finds nothing, so it says 0.
template <class Stream>
std::size_t read_received(Stream& stream, boost::asio::mutable_buffer b,
                          boost::system::error_code& ec) noexcept {
    ec = {};
    if constexpr (requires { stream.read_buffered(b.data(), b.size(), ec); })
        return stream.read_buffered(b.data(), b.size(), ec);
    else
        return 0;
}

}  // namespace webserver::http::detail
