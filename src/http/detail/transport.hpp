// What every session does the same way with its transport, whatever the stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>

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
