#include "http/detail/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

    void SetUp() override {
        Error error;
        context = make_tls_context(keys.settings(), &error);
        ASSERT_NE(context, nullptr) << error.message;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.emplace(io, client_context);
        client->next_layer().connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept(io), context->native());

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

}  // namespace
}  // namespace webserver::http::detail
