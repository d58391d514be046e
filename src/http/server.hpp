// The server: worker threads with their own event loop and application, a plain and a TLS
// listener, and the signal-driven stop. The only entry point main() needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/application.hpp"
#include "http/statistics.hpp"

namespace webserver::http {

class TlsContext;  // an OpenSSL server context, opaque outside the server layer

struct TlsSettings {
    std::string key_file;   // PEM private key
    std::string cert_file;  // PEM chain, server certificate first
    std::string cipher_list;
};

struct Error {
    std::string message;  // names the failing step and the OpenSSL or OS error
};

// Builds the server context with the fixed protocol options, modes, DH group and ciphers, and
// loads key and chain. nullptr and *error filled on failure.
std::shared_ptr<TlsContext> make_tls_context(const TlsSettings& settings, Error* error);

// What the application fixes for the whole server at start-up.
struct Settings {
    // Fields every answer carries besides its own, whatever its route, status or protocol, the
    // server's own refusals and errors among them (interim 100 Continue aside). An answer's own
    // field of one of these names is dropped. A field that could not stand in a header block
    // as it is, or one the server writes itself (Date, Content-Length, Connection, ...), makes
    // the constructor throw std::invalid_argument.
    std::vector<Field> answer_fields;
};

class Server {
public:
    // Workers are created at run(); the factory is called once on each worker thread.
    explicit Server(ApplicationFactory factory, const Settings& settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "host:port". false and *error filled when binding fails.
    bool bind_plain(const std::string& address, Error* error);
    // Adds ALPN (h2, then http/1.1) to the context and binds.
    bool bind_tls(const std::string& address, std::shared_ptr<TlsContext> tls, Error* error);

    // Work the server repeats while it serves, at once and then every `period`, such as
    // sampling the system: the timer lives on one worker's loop, and the work runs off the
    // loop, on the threads for blocking work, so whatever it waits for holds up no request. A
    // run still going when the next is due makes that one skipped. It ends when a stop
    // begins. Call before run().
    void repeat(std::chrono::milliseconds period, std::function<void()> work);

    // Serves until SIGTERM (graceful, up to 30 s for requests in progress), SIGINT or SIGQUIT
    // (at once). Returns the exit status. Sockets are written without SIGPIPE; whether a
    // closed pipe ends the process is left to main().
    int run();

    // What the server counted; valid while the server exists.
    StatisticsSource statistics() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webserver::http
