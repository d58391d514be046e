/*
 * Runs diagnostic commands for a logged-in user and answers with their output as a page or a log
 * file. The handlers that answer text refuse a stranger with login_required() and pass their
 * result through done(); the two that answer a log file refuse with redirect_page() and pass it
 * through dump(). A command that fails ends the work early with the error's own response, which
 * gets no Success outcome here.
 */
#include "main/debug.hpp"

#include <string>
#include <utility>
#include <vector>

#include "backend/command.hpp"
#include "backend/diagnostics.hpp"
#include "backend/monitoring.hpp"
#include "backend/page_text.hpp"
#include "backend/respond.hpp"
#include "main/app.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

// The public download directory: command lines name it absolutely, the server's own file
// answers relative to its working directory, /home/webserver. The same directory.
constexpr const char* kPublicDir = "/home/webserver/web/public";

// One setup for the monitoring page and the full collection, so both look at the same roots and
// write the same logs. In services_command the semicolons let date and uptime run even when
// systemctl status exits non-zero.
backend::MonitoringSetup monitoring() {
    return {
        .roots = {"/proc", "/sys"},
        .sysinfo_log = "/home/webserver/web/public/sysinfo.log",
        .services_command = "systemctl status;date;uptime --pretty",
        // Batch mode: without a terminal, top refuses to run otherwise.
        .top_command = "top -b -n 1 > /home/webserver/web/public/top.log",
    };
}

// Built once, on the first call, even when several blocking threads arrive together; the reference
// stays valid from then on. Each redirection overwrites the previous dump, so runs that overlap
// would write to the same files.
const std::vector<std::string>& register_commands() {
    static const std::vector<std::string> commands = {
        "armada_util -r > /home/webserver/web/public/r.log",
        "armada_util -a > /home/webserver/web/public/a.log",
        "armada_util -q > /home/webserver/web/public/q.log",
        "armada_util -v > /home/webserver/web/public/v.log",
    };
    return commands;
}

constexpr const char* kDaemonLogCommand =
    "systemctl restart {vbrm,pqtm8}; cp /tmp/vbrmd_debugmem.log /home/webserver/web/public; "
    "cp /tmp/pqtm8d_debugmem.log /home/webserver/web/public;";

// Register dumps and daemon logs must not outlive a logout in a shared browser's cache. The
// file answered is the action's result; a missing one (404) says nothing more.
http::Response dump(http::Response r) {
    // Set before the status test, so that a 404 is not cached either and a later dump can be seen.
    r.headers().set("Cache-Control", "no-store");
    if (r.status() == 404) return r;
    return backend::with_outcome(std::move(r), backend::Outcome::Success);
}

// Called after the error checks: whatever reaches it is recorded as a success.
http::Response done(http::Response page) {
    return backend::with_outcome(std::move(page), backend::Outcome::Success);
}

}  // namespace

http::Answer monitor_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return login_required();
    return http::blocking([](const http::Request&) -> http::Response {
        auto report = backend::get_monitoring(monitoring());
        if (!report) return report.error().to_response();
        return done(backend::respond_refer(report.value(), "/debug"));
    });
}

http::Answer uptime_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return login_required();
    return http::blocking([](const http::Request&) -> http::Response {
        auto out = backend::cmd_stdout("uptime --pretty");
        if (!out) return out.error().to_response();
        return done(backend::respond_refer(out.value(), "/debug"));
    });
}

http::Answer full_debug_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return login_required();
    return http::blocking([](const http::Request&) -> http::Response {
        // The stamp that comes back on success is what download_link() turns into the link on the
        // page.
        auto stamp = backend::full_collection({
            .public_dir = kPublicDir,
            .register_commands = register_commands(),
            .daemon_log_command = kDaemonLogCommand,
            .date_command = "date",
            .monitoring = monitoring(),
        });
        if (!stamp) return stamp.error().to_response();
        return done(backend::respond_refer(backend::download_link(stamp.value()), "/debug"));
    });
}

http::Answer reg_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return redirect_page(request);
    // The work captures nothing and takes the request it is handed when it runs, so it does not
    // depend on the handler's own references still being alive.
    return http::blocking([](const http::Request& r) -> http::Response {
        // Held until the file is open, so a full collection cannot move it away in between.
        auto lock = backend::lock_collections();
        // Runs all four dumps although r.log alone is answered. A failure returns before the file
        // is opened, so an older r.log is not passed off as the new one.
        if (auto ran = backend::run_all(register_commands()); !ran) return ran.error().to_response();
        return dump(backend::answer_file(r, "./web/public/r.log"));
    });
}

http::Answer avb_log_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return redirect_page(request);
    return http::blocking([](const http::Request& r) -> http::Response {
        // The same lock as in reg_route. It is a local, so it is let go after the return
        // expression has opened the file.
        auto lock = backend::lock_collections();
        if (auto ran = backend::cmd(kDaemonLogCommand); !ran) return ran.error().to_response();
        return dump(backend::answer_file(r, "./web/public/vbrmd_debugmem.log"));
    });
}

http::Answer version_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return login_required();
    return http::blocking([](const http::Request&) -> http::Response {
        auto out = backend::cmd_stdout("armada_util -i; uname -v");
        if (!out) return out.error().to_response();
        // Converts the command output alone; the version line is appended afterwards and keeps its
        // plain newline.
        std::string text = backend::lf_to_br(out.value());
        text.append("\nWebserver Version: ").append(kWebserverVersion);
        return done(backend::respond_refer(text, "/landing"));
    });
}

}  // namespace webserver::main
