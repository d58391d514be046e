#include "http/detail/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http/detail/tls_context.hpp"
#include "tls_test_keys.hpp"

namespace webserver::http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Our server stream and a stock Asio client over loopback, both on one loop.
class TlsSocketTest : public ::testing::Test {
protected:
    testing_keys::KeyDir keys;
    std::shared_ptr<TlsContext> context;
    asio::io_context io;
    asio::ssl::context client_context{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<tcp::socket>> client;
    std::optional<TlsSocket> server;

    // Socket buffers in bytes; 0 leaves the system's.
    int client_receive_buffer = 0;
    int server_send_buffer = 0;

    void SetUp() override {
        Error error;
        context = make_tls_context(keys.settings(), &error);
        ASSERT_NE(context, nullptr) << error.message;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.emplace(io, client_context);
        client->next_layer().open(tcp::v4());
        if (client_receive_buffer)
            client->next_layer().set_option(asio::socket_base::receive_buffer_size(client_receive_buffer));
        client->next_layer().connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept(io), context->native());
        if (server_send_buffer)
            server->next_layer().set_option(asio::socket_base::send_buffer_size(server_send_buffer));

        error_code server_ec = asio::error::would_block, client_ec = asio::error::would_block;
        server->async_handshake([&](error_code ec) { server_ec = ec; });
        client->async_handshake(asio::ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
        run();
        ASSERT_FALSE(server_ec) << server_ec.message();
        ASSERT_FALSE(client_ec) << client_ec.message();
    }

    void run() {
        io.restart();
        io.run_for(std::chrono::seconds(20));
    }

    // Reads on the server until an error; returns what arrived and the error.
    std::pair<std::string, error_code> read_to_end() {
        std::string got;
        error_code end;
        std::array<char, 4096> chunk;
        std::function<void()> next = [&] {
            server->async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
                got.append(chunk.data(), n);
                if (ec) {
                    end = ec;
                    // Nothing more is wanted of the client either (it may be waiting for
                    // our close_notify).
                    error_code ignored;
                    client->next_layer().close(ignored);
                    return;
                }
                next();
            });
        };
        next();
        run();
        return {got, end};
    }
};

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char(seed + i * 7 % 251);
    return s;
}

// Far more than the socket buffers hold, in both directions at once: writes must wait for
// the peer to read, and a read and a write are in flight together as HTTP/2 has them.
TEST_F(TlsSocketTest, MovesLargeDataBothWaysAtOnce) {
    const std::string down = pattern(8 << 20, 'a');
    const std::string up = pattern(8 << 20, 'b');
    std::string server_got(up.size(), '\0'), client_got(down.size(), '\0');
    error_code server_write, server_read, client_write, client_read;
    std::size_t server_wrote = 0, server_read_n = 0, client_wrote = 0, client_read_n = 0;

    asio::async_write(*server, asio::buffer(down), [&](error_code ec, std::size_t n) {
        server_write = ec;
        server_wrote = n;
    });
    asio::async_read(*server, asio::buffer(server_got), [&](error_code ec, std::size_t n) {
        server_read = ec;
        server_read_n = n;
    });
    asio::async_write(*client, asio::buffer(up), [&](error_code ec, std::size_t n) {
        client_write = ec;
        client_wrote = n;
    });
    asio::async_read(*client, asio::buffer(client_got), [&](error_code ec, std::size_t n) {
        client_read = ec;
        client_read_n = n;
    });
    run();

    EXPECT_FALSE(server_write) << server_write.message();
    EXPECT_FALSE(server_read) << server_read.message();
    EXPECT_FALSE(client_write) << client_write.message();
    EXPECT_FALSE(client_read) << client_read.message();
    EXPECT_EQ(server_wrote, down.size());
    EXPECT_EQ(client_wrote, up.size());
    ASSERT_EQ(server_read_n, up.size());
    ASSERT_EQ(client_read_n, down.size());
    EXPECT_TRUE(server_got == up);
    EXPECT_TRUE(client_got == down);
}

// How the stream ends tells a session whether the peer finished or vanished.
TEST_F(TlsSocketTest, CloseNotifyIsEndOfStream) {
    asio::write(*client, asio::buffer(std::string("last words")));
    error_code shutdown_ec;
    client->async_shutdown([&](error_code ec) { shutdown_ec = ec; });
    auto [got, end] = read_to_end();
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(end, asio::error::eof) << end.message();
}

TEST_F(TlsSocketTest, TcpCloseWithoutCloseNotifyIsAnError) {
    asio::write(*client, asio::buffer(std::string("cut")));
    client->next_layer().close();
    auto [got, end] = read_to_end();
    EXPECT_EQ(got, "cut");
    EXPECT_TRUE(end);
    EXPECT_NE(end, asio::error::eof);
}

TEST_F(TlsSocketTest, ClosingTheSocketAbortsAPendingRead) {
    bool called = false;
    error_code read_ec;
    std::array<char, 64> chunk;
    server->async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t) {
        called = true;
        read_ec = ec;
    });
    asio::post(io, [&] { server->next_layer().close(); });
    run();
    EXPECT_TRUE(called);
    EXPECT_EQ(read_ec, asio::error::operation_aborted);
}

// Our close_notify goes out and the shutdown completes once the peer answers with its own.
TEST_F(TlsSocketTest, ShutdownCompletesWithThePeersCloseNotify) {
    error_code server_ec = asio::error::would_block, client_ec = asio::error::would_block;
    server->async_shutdown([&](error_code ec) { server_ec = ec; });
    std::array<char, 16> chunk;
    client->async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        client->async_shutdown([&](error_code e) { client_ec = e; });
    });
    run();
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_FALSE(client_ec) << client_ec.message();
}

// Small socket buffers on both sides: a large write meets a full socket many times over.
class TlsSocketFullSocket : public TlsSocketTest {
protected:
    TlsSocketFullSocket() {
        client_receive_buffer = 4096;
        server_send_buffer = 4096;
    }

    // Reads on the client in small sips, running the loop, until `enough` holds or the
    // stream ends; `at_end` sees the error that ended it, which is returned.
    error_code sip(std::string& got, const std::function<bool()>& enough,
                   const std::function<void(error_code)>& at_end = {}) {
        error_code end;
        std::array<char, 1000> chunk;
        std::function<void()> next = [&] {
            if (enough()) return;
            client->async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
                got.append(chunk.data(), n);
                if (!ec) return next();
                end = ec;
                if (at_end) at_end(ec);
            });
        };
        next();
        run();
        return end;
    }
};

// A write completes only once its records have left: what it reports reaches the peer with
// no further call on the server, and one call takes a bounded part of a large buffer.
TEST_F(TlsSocketFullSocket, WriteReportsOnlyBytesThatHaveLeft) {
    const std::string data = pattern(1 << 20, 'w');
    std::optional<std::size_t> wrote;
    server->async_write_some(asio::buffer(data), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        wrote = n;
    });
    std::string got;
    error_code end = sip(got, [&] { return wrote && got.size() >= *wrote; });
    ASSERT_FALSE(end) << end.message();
    ASSERT_TRUE(wrote);
    EXPECT_GT(*wrote, 0u);
    EXPECT_LT(*wrote, data.size());
    ASSERT_EQ(got.size(), *wrote);
    EXPECT_TRUE(got == data.substr(0, got.size()));
}

// A write given up while its records wait (a cancel, a session closing) leaves them queued:
// they go out ahead of whatever follows, and nothing is lost or sent twice.
class TlsSocketAbandonedWrite : public TlsSocketFullSocket,
                                public testing::WithParamInterface<bool> {};

TEST_P(TlsSocketAbandonedWrite, ItsRecordsLeaveFirst) {
    // true: the same bytes are written again, as asio::async_write does after an error.
    const bool write_again = GetParam();
    const std::string data = pattern(1 << 20, 'r');
    error_code first = asio::error::would_block;
    server->async_write_some(asio::buffer(data), [&](error_code ec, std::size_t) { first = ec; });
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(first, asio::error::would_block) << "the socket never filled up";
    server->next_layer().cancel();
    run();
    ASSERT_EQ(first, asio::error::operation_aborted);

    error_code again, shutdown = asio::error::would_block;
    auto close = [&] { server->async_shutdown([&](error_code ec) { shutdown = ec; }); };
    if (write_again) {
        asio::async_write(*server, asio::buffer(data), [&](error_code ec, std::size_t n) {
            again = ec;
            EXPECT_EQ(n, data.size());
            close();
        });
    } else {
        close();
    }
    std::string got;
    error_code end = sip(got, [] { return false; }, [&](error_code ec) {
        // Our close_notify came after every record; answering it completes our shutdown.
        if (ec == asio::error::eof) client->async_shutdown([](error_code) {});
    });
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_FALSE(again) << again.message();
    EXPECT_FALSE(shutdown) << shutdown.message();
    if (write_again)
        EXPECT_TRUE(got == data) << got.size();
    else
        EXPECT_TRUE(!got.empty() && got == data.substr(0, got.size())) << got.size();
}

INSTANTIATE_TEST_SUITE_P(ThenShutdownOrTheSameWrite, TlsSocketAbandonedWrite, testing::Bool());

// A peer that goes away while records wait for room ends the write with an error, not a wait.
TEST_F(TlsSocketFullSocket, PeerLeavingFailsAWaitingWrite) {
    const std::string data = pattern(1 << 20, 'x');
    std::optional<error_code> result;
    asio::async_write(*server, asio::buffer(data), [&](error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(result) << "the socket never filled up";
    // Unread data makes the close a reset.
    client->next_layer().set_option(asio::socket_base::linger(true, 0));
    client->next_layer().close();
    run();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}


// The client's bytes reach the server a few at a time, with pauses: nearly every read the
// server makes is short or finds nothing, so it next waits for input without trying the
// socket, and each piece must still wake it (a wait that missed one stalls the handshake).
// A read started later, once more bytes have come in the meantime, tries the socket first:
// that the socket was empty holds only for the handler that found it so.
TEST(TlsSocketTrickle, HandshakeAndDataArriveInSmallPieces) {
    testing_keys::KeyDir keys;
    Error error;
    auto context = make_tls_context(keys.settings(), &error);
    ASSERT_NE(context, nullptr) << error.message;
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint server_at = listener.local_endpoint();

    // The relay passes the client's bytes on five at a time, a millisecond apart, and the
    // server's as they come.
    asio::io_context relay_io;
    tcp::acceptor relay(relay_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint relay_at = relay.local_endpoint();
    auto pump = [](tcp::socket& from, tcp::socket& to, std::size_t piece) {
        std::array<char, 4096> buf;
        error_code ec;
        for (;;) {
            std::size_t n = from.read_some(asio::buffer(buf.data(), std::min(piece, buf.size())), ec);
            if (ec || !asio::write(to, asio::buffer(buf.data(), n), ec) || ec) break;
            if (piece < buf.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        to.shutdown(tcp::socket::shutdown_send, ec);
    };
    std::thread relay_thread([&] {
        tcp::socket client_side = relay.accept();
        tcp::socket server_side(relay_io);
        server_side.connect(server_at);
        std::thread back([&] { pump(server_side, client_side, 4096); });
        pump(client_side, server_side, 5);
        back.join();
    });

    std::promise<std::string> client_got;
    std::thread client_thread([&] {
        asio::io_context client_io;
        asio::ssl::context client_context{asio::ssl::context::tls_client};
        asio::ssl::stream<tcp::socket> client(client_io, client_context);
        error_code ec;
        std::string answer(4, '\0');
        client.next_layer().connect(relay_at, ec);
        if (!ec) client.handshake(asio::ssl::stream_base::client, ec);
        if (!ec) asio::write(client, asio::buffer(std::string("ping")), ec);
        if (!ec) asio::write(client, asio::buffer(std::string("more")), ec);
        if (!ec) asio::read(client, asio::buffer(answer), ec);
        client_got.set_value(ec ? "client: " + ec.message() : answer);
        client.next_layer().close(ec);
    });

    std::optional<TlsSocket> server;
    server.emplace(listener.accept(io), context->native());
    std::string got(4, '\0'), later(4, '\0');
    error_code handshake_ec = asio::error::would_block, read_ec = asio::error::would_block,
               later_ec = asio::error::would_block, write_ec = asio::error::would_block;
    asio::steady_timer pause(io);
    server->async_handshake([&](error_code ec) {
        handshake_ec = ec;
        if (ec) return;
        asio::async_read(*server, asio::buffer(got), [&](error_code ec2, std::size_t) {
            read_ec = ec2;
            if (ec2) return;
            // Meanwhile the rest arrives, and the loop sees it with no read waiting.
            pause.expires_after(std::chrono::milliseconds(200));
            pause.async_wait([&](error_code) {
                asio::async_read(*server, asio::buffer(later), [&](error_code ec3, std::size_t) {
                    later_ec = ec3;
                    if (ec3) return;
                    asio::async_write(*server, asio::buffer(std::string_view("pong")),
                                      [&](error_code ec4, std::size_t) { write_ec = ec4; });
                });
            });
        });
    });
    io.run_for(std::chrono::seconds(20));
    auto answer = client_got.get_future();
    bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.reset();
    client_thread.join();
    relay_thread.join();

    EXPECT_FALSE(handshake_ec) << handshake_ec.message();
    EXPECT_FALSE(read_ec) << read_ec.message();
    EXPECT_EQ(got, "ping");
    EXPECT_FALSE(later_ec) << later_ec.message();
    EXPECT_EQ(later, "more");
    EXPECT_FALSE(write_ec) << write_ec.message();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get(), "pong");
}

}  // namespace
}  // namespace webserver::http::detail
