// The process: logger, start line, TLS context, both listeners, then serve until a signal.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "http/log.hpp"
#include "http/server.hpp"
#include "main/app.hpp"
#include "main/routes.hpp"

namespace {

constexpr const char* kHttpAddress = "10.0.0.2:80";
constexpr const char* kHttpsAddress = "10.0.0.2:443";

constexpr const char* kCipherList =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "DES-CBC3-SHA:!DSS";

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}  // namespace

int main() {
    namespace http = webserver::http;
    // Standard error on a pipe whose reader went away must fail the write, never end the
    // process. Set here alone: the process's signal dispositions are main's to choose.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked in every thread, which all start from this one. The process's only alarm is
    // lckpwdf's, which unblocks SIGALRM in its own thread while it waits for the password
    // files' lock: so its time-out ends that wait, and never lands in another thread.
    sigset_t alarm;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);

    http::log::init_from_environment();
    http::log::info(http::log::kAppTarget, std::string("HTTP Server on ") + kHttpAddress +
                                               " and HTTPS Server on " + kHttpsAddress + ".");

    // Nothing runs yet: a change a crash left half made is finished before anything is served,
    // whether or not serving can start.
    const std::unique_ptr<webserver::main::App> app = webserver::main::App::on_device();
    app->finish_interrupted_changes();
    // Then a change that waited for its confirmation past its time goes back.
    app->start_pending();
    // An update that did not pass its trial brought this server back: the history says so.
    app->record_update_outcome();

    http::Error error;
    auto tls = http::make_tls_context({"key.pem", "cert.pem", kCipherList}, &error);
    if (!tls) return fail(error.message);

    // On every answer: no other site may frame a page or learn where its links were followed
    // from, and no browser may take a body for another type than the one sent. No script-src:
    // the message pages carry inline onclick.
    const http::Settings settings{.answer_fields = {
                                      {"X-Frame-Options", "DENY"},
                                      {"Content-Security-Policy", "frame-ancestors 'none'"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Referrer-Policy", "same-origin"},
                                  }};
    http::Server server([&app] { return webserver::main::make_application(*app); }, settings);
    app->statistics = server.statistics();
    // One sampler for the process. Off the loop: an interface's counters may come from the
    // switch chip over a slow management bus. Its first run also asks dpkg for the AVB version,
    // so that the first page need not wait for dpkg-query.
    server.repeat(webserver::backend::Sampler::kInterval, [&app, first = true]() mutable {
        if (std::exchange(first, false)) (void)app->avb_version.get();
        app->sampler.sample();
    });
    if (!server.bind_plain(kHttpAddress, &error)) {
        tls.reset();
        return fail(error.message);
    }
    // On failure the server's destructor closes the plain listener: never serve one alone.
    if (!server.bind_tls(kHttpsAddress, std::move(tls), &error)) return fail(error.message);
    return server.run();
}
