// Ending a connection's transport at once, the same for every session: plain and TLS sockets
// are shut down both ways and closed (TLS sends no close_notify here; an orderly TLS end is the
// session's own step before this), in-memory test streams only close.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace webserver::http::detail {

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

}  // namespace webserver::http::detail
