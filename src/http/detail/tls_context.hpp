// The OpenSSL server context behind the opaque http::TlsContext, and the ALPN choice.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// How often session tickets get a new key. A key is kept two periods at most (the one before
// the current is still accepted, and its tickets renewed): a ticket resumes for at least one
// period, and a key that leaks opens no session sealed more than two periods before. OpenSSL
// lets a session live two hours by default, so keys kept longer would add exposure, not
// resumption.
inline constexpr std::chrono::hours kTicketKeyPeriod{1};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Session tickets sealed with keys of our own, drawn from the OpenSSL random source and replaced
// every `period` (checked at each handshake, so no timer is needed). `now` is the clock; tests
// pass their own. Installing again replaces the keys. false when no random key can be drawn.
bool add_ticket_keys(SSL_CTX* ctx, std::chrono::seconds period, SteadyNow now = {});

// The start-up warning for a private key file that group or others may read; nullopt when its
// mode is private or it cannot be examined (loading it reports that).
std::optional<std::string> key_file_warning(const std::string& key_file);

}  // namespace webserver::http::detail
