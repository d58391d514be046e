#include "main/app.hpp"

#include <utility>

#include "backend/command.hpp"
#include "main/config.hpp"
#include "settings.hpp"

namespace webserver::main {

void RestoreWaiting::put(PendingRestore pending) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(pending);
}

std::optional<PendingRestore> RestoreWaiting::take(std::string_view token, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!pending_ || token.empty() || pending_->token != token) return std::nullopt;
    std::optional<PendingRestore> taken = std::exchange(pending_, std::nullopt);
    if (now - taken->checked > kWait) return std::nullopt;
    return taken;
}

std::unique_ptr<App> App::on_device() {
    return std::make_unique<App>(
        backend::ConfigTarget{
            "/etc/vbrm.conf",
            "/etc/pqtm8.conf",
            "/etc/netplan/01-eth1.yaml",
            [](std::string_view line) { return backend::cmd(line); },
            std::string(kMemDevice),
        },
        backend::History("./history"),
        backend::PackagePlaces{
            .dir = "/tmp",
            .remount = std::string(backend::kRemountCommand),
            .avb_script = "./scripts/avbupdate.sh",
            .webserver_script = "/home/webserver/scripts/updatews.sh",
            .gpg = "gpg",
            .fingerprint = std::string(settings::PACKAGE_KEY_FINGERPRINT),
            .allow_unsigned = settings::ALLOW_UNSIGNED_PACKAGE,
        });
}

}  // namespace webserver::main
