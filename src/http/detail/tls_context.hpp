// The OpenSSL server context behind the opaque http::TlsContext, and the ALPN choice.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string_view>

namespace webserver::http {

class TlsContext {
public:
    // Takes ownership of ctx.
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}

    SSL_CTX* native() noexcept { return ctx_.get(); }

private:
    struct Free {
        void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
    };
    std::unique_ptr<SSL_CTX, Free> ctx_;
};

}  // namespace webserver::http

namespace webserver::http::detail {

// The protocol the server picks from a client's ALPN list (wire form: length-prefixed names):
// "h2" when offered, else "http/1.1" when offered, else empty (no ALPN; HTTP/1.1 is spoken).
// A malformed list is treated as offering nothing.
std::string_view select_alpn(std::span<const unsigned char> client_list) noexcept;

// Advertises "http/1.1" and "h2" and installs the selection callback. false on failure.
bool add_alpn(TlsContext& context);

}  // namespace webserver::http::detail
