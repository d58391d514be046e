/*
 * Builds the App that the routes share on the device, and holds its work on the change history,
 * the update record and the backup awaiting confirmation. undo_pending() puts back a change that
 * was not kept; it is called through the callback start_pending() registers and by the form routes
 * when a change cannot be armed. record_update_outcome() checks the update record against the
 * history. The backup slot has its own mutex, so upload and confirmation may run on different
 * threads.
 */
#include "main/app.hpp"

#include <utility>

#include "backend/command.hpp"
#include "backend/regex.hpp"
#include "backend/webserver_update.hpp"
#include "http/log.hpp"
#include "main/config.hpp"
#include "main/debug.hpp"
#include "settings.hpp"
#include "util/auth.hpp"

namespace webserver::main {

namespace {

// Another thread's change of the password files takes a moment; one that waits this long
// behind it is told to try again.
constexpr std::chrono::seconds kPasswordFilesWait{20};

}  // namespace

void RestoreWaiting::put(PendingRestore pending) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(pending);
}

std::optional<PendingRestore> RestoreWaiting::take(std::string_view token, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A token that does not match leaves the backup in place, so a stale confirmation page cannot
    // use up a newer upload.
    if (!pending_ || token.empty() || pending_->token != token) return std::nullopt;
    // The slot is emptied before the age check, so an expired backup is dropped too and a repeated
    // confirmation finds nothing. One checked at 12:00:00 is still handed out at exactly 12:10:00,
    // not later.
    std::optional<PendingRestore> taken = std::exchange(pending_, std::nullopt);
    if (now - taken->checked > kWait) return std::nullopt;
    return taken;
}

std::optional<std::string> query_avb_version() {
    // The status comes before the version, so "ii 1.2" for an installed package differs from "rc
    // 1.2" for a removed one whose configuration files remain.
    auto out = backend::cmd_stdout("dpkg-query -W -f='${db:Status-Abbrev}${Version}' kt9avb-armada 2>/dev/null");
    if (!out) return std::nullopt;
    return std::move(out.value());
}

std::unique_ptr<App> App::on_device() {
    // The "./" paths resolve against the working directory, so the process must run from its
    // installation directory.
    return std::make_unique<App>(
        backend::ConfigTarget{
            "/etc/vbrm.conf",
            "/etc/pqtm8.conf",
            "/etc/netplan/01-eth1.yaml",
            [](std::string_view line) { return backend::cmd(line); },
            std::string(kMemDevice),
        },
        backend::History("./history"),
        "./journal",
        backend::PackagePlaces{
            .dir = "/tmp",
            .remount = std::string(backend::kRemountCommand),
            .avb_script = "./scripts/avbupdate.sh",
            .webserver_script = "/home/webserver/scripts/updatews.sh",
            .gpg = "gpg",
            .fingerprint = std::string(settings::PACKAGE_KEY_FINGERPRINT),
            .allow_unsigned = settings::ALLOW_UNSIGNED_PACKAGE,
            .installation = "/home/webserver",
            .manifest = "./MANIFEST",
            .update_record = "/home/webserver.update",
        },
        "./pending-change", "/var/lib/dpkg/status",
        backend::ShadowFile{
            "/etc/shadow",
            [](std::string_view line) { return backend::cmd(line); },
            [] { return util::auth::lock_password_files(kPasswordFilesWait); },
        });
}

bool App::undo_pending(const backend::PendingChange& change, std::string_view account) {
    backend::ChangeRecord record{journal, history, std::string(account)};
    backend::Result<http::Response> page = backend::undo_change(change, device, record);
    // A page alone does not mean success: the undo may answer with a page that reports failure, so
    // its X-Outcome header decides, and a missing header counts as failure.
    const bool undone = page && page.value().headers().get("X-Outcome").value_or("") == "success";
    if (record.unrecorded)
        http::log::error(http::log::kAppTarget, "could not record the rollback in " + history.path() + ": " + *record.unrecorded);
    if (undone)
        http::log::info(http::log::kAppTarget, "the " + change.action + " change was put back");
    else
        http::log::error(http::log::kAppTarget, "the " + change.action + " change could not be put back" +
                                                    (page ? std::string() : ": " + page.error().diagnostic()));
    return undone;
}

std::string App::webserver_version() const {
    backend::TextResult manifest = backend::read_text(packages.manifest);
    if (manifest.text)
        if (auto version = backend::manifest_version(*manifest.text)) return *version;
    return std::string(kWebserverVersion);
}

void App::record_update_outcome() const {
    const std::optional<backend::UpdateRecord> update = backend::read_update_record(packages.update_record);
    if (!update || update->state != backend::kUpdateRolledBack) return;
    const backend::RollbackEntry entry = backend::rollback_entry(*update, packages.installation, webserver_version());
    // Nothing here clears the update record, so a later start can find the same rollback again.
    // The entry's id, kept in the history's journal field, stops a second log line and a second
    // entry.
    const backend::History::Listing listing = history.entries();
    for (const backend::HistoryEntry& e : listing.entries)
        if (e.journal == entry.id) return;  // a start after the first
    http::log::write(http::log::kAppTarget, http::log::Level::Warn, "The web-server update to " + update->version +
                                               " was rolled back: " + update->reason + ".");
    if (auto error = history.record_once(entry.id, "system", entry.action, entry.changes, std::chrono::system_clock::now()))
        http::log::error(http::log::kAppTarget, "could not record the rollback in " + history.path() + ": " + *error);
}

void App::finish_interrupted_changes() const {
    backend::remove_rewrite_leftovers(device, {history.path(), journal.path(), pending.path()});
    backend::finish_journal(journal, history, device);
}

}  // namespace webserver::main
