#include "main/maintenance.hpp"

#include <string>
#include <string_view>

#include "backend/command.hpp"
#include "backend/page_text.hpp"
#include "backend/respond.hpp"
#include "main/app.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

using backend::Outcome;

enum class Output { Confirm, Text, TextNulAsSpace };

// The script's file name, as the user knows it from the settings page's wording.
std::string_view script_name(std::string_view command) {
    command = command.substr(0, command.find(' '));
    const std::size_t slash = command.rfind('/');
    return slash == std::string_view::npos ? command : command.substr(slash + 1);
}

// Our scripts say on standard error why they failed; one that said nothing is named, with how
// it ended, so that the page never comes back empty.
http::Response script_failed(std::string_view command, const backend::CommandRun& run) {
    std::string message;
    if (!run.err.empty()) {
        message = backend::lf_to_br(run.err);
    } else {
        message.append(script_name(command)).append(" failed (");
        if (run.signal != 0) {
            message.append("killed by signal ").append(std::to_string(run.signal));
        } else {
            message.append("exit status ").append(std::to_string(run.exit_status));
        }
        message.append(").");
    }
    return backend::respond_refer(message, "/settings", Outcome::Failure);
}

// Runs one of the settings scripts and answers with a fixed confirmation or with what it
// printed as page text, only when it succeeded.
http::Answer run_script(const char* command, Output output, std::string_view confirmation = {}) {
    return http::blocking([=](const http::Request&) -> http::Response {
        auto ran = backend::cmd_run(command);
        if (!ran) return ran.error().to_response();
        const backend::CommandRun& run = ran.value();
        if (!run.succeeded()) return script_failed(command, run);
        std::string message;
        if (output == Output::Confirm) {
            message = confirmation;
        } else {
            // NUL first: entries of a NUL-separated block end up side by side, separated by blanks.
            message = backend::lf_to_br(output == Output::TextNulAsSpace ? backend::nul_to_space(run.out)
                                                                         : run.out);
        }
        return backend::respond_refer(message, "/settings", Outcome::Success);
    });
}

}  // namespace

http::Answer reboot(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return login_required();
    return http::blocking([](const http::Request&) -> http::Response {
        if (auto ran = backend::cmd("reboot"); !ran) return ran.error().to_response();
        return backend::respond_refer("Reboot in progress <br> This could take up to 5 minutes.", "/logout",
                                      Outcome::Success);
    });
}

http::Answer environment_route(App& app, const http::Request& request) {
    if (!is_privileged(app, request)) return login_required();
    return run_script("/home/webserver/scripts/readenv.sh", Output::TextNulAsSpace);
}

http::Answer eeprom_route(App& app, const http::Request& request) {
    if (!is_privileged(app, request)) return login_required();
    return run_script("/home/webserver/scripts/readeep.sh", Output::TextNulAsSpace);
}

http::Answer mac_route(App& app, const http::Request& request) {
    if (!is_privileged(app, request)) return wrong_user();
    return run_script("/home/webserver/scripts/checkmac.sh", Output::Text);
}

http::Answer bootloader_activated_route(App& app, const http::Request& request) {
    if (!is_privileged(app, request)) return login_required();
    return run_script("./scripts/togglencflag.sh 6 1", Output::Confirm,
                      "Bootloader will be available via netconsole on next boot");
}

http::Answer bootloader_deactivated_route(App& app, const http::Request& request) {
    if (!is_privileged(app, request)) return login_required();
    return run_script("./scripts/togglencflag.sh 2 0", Output::Confirm, "Netconsole has been disabled");
}

}  // namespace webserver::main
