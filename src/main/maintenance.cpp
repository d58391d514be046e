#include "main/maintenance.hpp"

#include <string>
#include <string_view>

#include "backend/command.hpp"
#include "backend/page_text.hpp"
#include "backend/respond.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

enum class Output { Confirm, Text, TextNulAsSpace };

// Runs a fixed command line and answers with a fixed confirmation or with the command's
// output as page text; the Back button leads to `back`.
http::Answer run(const char* command, Output output, std::string_view confirmation,
                 std::string_view back) {
    return http::blocking([=](const http::Request&) -> http::Response {
        if (output == Output::Confirm) {
            if (auto ran = backend::cmd(command); !ran) return ran.error().to_response();
            return backend::respond_refer(confirmation, back);
        }
        auto out = backend::cmd_stdout(command);
        if (!out) return out.error().to_response();
        // NUL first: entries of a NUL-separated block end up side by side, separated by blanks.
        std::string text = output == Output::TextNulAsSpace ? backend::nul_to_space(out.value())
                                                            : std::move(out.value());
        return backend::respond_refer(backend::lf_to_br(text), back);
    });
}

}  // namespace

http::Answer reboot(const http::Request& request) {
    if (!is_logged_in(request)) return login_required();
    return run("reboot", Output::Confirm,
               "Reboot in progress <br> This could take up to 5 minutes.", "/logout");
}

http::Answer environment_route(const http::Request& request) {
    if (!is_privileged(request)) return login_required();
    return run("/home/webserver/scripts/readenv.sh", Output::TextNulAsSpace, {}, "/settings");
}

http::Answer eeprom_route(const http::Request& request) {
    if (!is_privileged(request)) return login_required();
    return run("/home/webserver/scripts/readeep.sh", Output::TextNulAsSpace, {}, "/settings");
}

http::Answer mac_route(const http::Request& request) {
    if (!is_privileged(request)) return wrong_user();
    return run("/home/webserver/scripts/checkmac.sh", Output::Text, {}, "/settings");
}

http::Answer bootloader_activated_route(const http::Request& request) {
    if (!is_privileged(request)) return login_required();
    return run("./scripts/togglencflag.sh 6 1", Output::Confirm,
               "Bootloader will be available via netconsole on next boot", "/settings");
}

http::Answer bootloader_deactivated_route(const http::Request& request) {
    if (!is_privileged(request)) return login_required();
    return run("./scripts/togglencflag.sh 2 0", Output::Confirm, "Netconsole has been disabled",
               "/settings");
}

}  // namespace webserver::main
