/*
 * Serves the routes that change, save, restore and revert the device's configuration. The five
 * settings forms share form_action(), which takes access, texts and behaviour from the action
 * table. Restoring takes two requests: the upload is checked, previewed and left in app.restore
 * under a token, and the confirmation takes it out by that token. Access is checked first, and
 * form actions, confirmations and reverts are then refused while another change waits in
 * app.pending. The device work runs inside http::blocking, whose lambdas hold App by reference, so
 * App must outlive them.
 */
#include "main/config.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "backend/actions.hpp"
#include "backend/backup.hpp"
#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/pending.hpp"
#include "backend/respond.hpp"
#include "backend/restore.hpp"
#include "backend/sfp.hpp"
#include "backend/state.hpp"
#include "http/log.hpp"
#include "main/app.hpp"
#include "main/debug.hpp"
#include "main/login.hpp"
#include "main/update.hpp"
#include "multipart/form.hpp"

namespace webserver::main {

namespace {

using Changes = std::vector<backend::LineChange>;

// A change whose history entry could not be written still happened: logged, and the page says so.
http::Response noted(const App& app, http::Response page, const std::optional<std::string>& unrecorded) {
    if (!unrecorded) return page;
    http::log::error(http::log::kAppTarget,
                     "could not record the change in " + app.history.path() + ": " + *unrecorded);
    return backend::with_note(std::move(page), "The change was not recorded in the history: " + *unrecorded + ".");
}

// Records what an action changed. Recording never fails the action.
http::Response recorded(const App& app, http::Response page, const std::string& user, std::string_view action,
                        const Changes& changes) {
    // record() hands back an error text when it fails, which noted() turns into a log line and a
    // note on the page.
    return noted(app, std::move(page), app.history.record(user, action, changes));
}

// Routes call this while setting up their blocking work, not inside it, so the history names
// whoever sent the request even if the login changes meanwhile.
std::string current_user(const App& app) { return app.login.snapshot().user; }

// The action's page, or the handler's own failure page for a ServerError.
http::Response page_or(backend::Result<http::Response> result, std::string_view failure) {
    // The page shows the caller's failure text, not the error's own.
    if (!result) return backend::with_outcome(backend::respond(failure), backend::Outcome::Failure);
    return std::move(result).value();
}

bool allowed(const App& app, const http::Request& request, backend::Access access) {
    return access == backend::Access::Privileged ? is_privileged(app, request) : is_logged_in(app, request);
}

http::Response bad_apply_timeout() {
    // Both bounds in the text come from the backend's constants, so the message follows when they
    // change.
    return backend::with_outcome(
        http::Response::with_body(400, "text/plain; charset=utf-8",
                                  "X-Apply-Timeout must be a whole number of seconds from " +
                                      std::to_string(backend::kMinApplySeconds) + " to " +
                                      std::to_string(backend::kMaxApplySeconds) + ".\n"),
        backend::Outcome::Failure);
}

// What the SFP register's speed is now; empty when it cannot be read.
std::string sfp_speed(const backend::ConfigTarget& device) {
    // An empty result means "unknown". form_action() compares two readings only when neither is
    // empty, so a failed read is not mistaken for a change of speed.
    backend::Result<std::string> speed = backend::read_sfp_speed(device.register_device);
    return speed ? speed.value() : std::string();
}

// A form's action as the table has it: its access, its run off the event loop, its failure
// page and its history entry. With X-Apply-Timeout a change that happened waits for its
// confirmation and is put back when none comes in time; while one waits, no other runs.
http::Answer form_action(App& app, const http::Request& request, std::string_view name, backend::ActionInput form) {
    // The name must be in the action table, since the result is dereferenced at once. The blocking
    // work keeps a reference to the entry, so the entry must outlive this call.
    const backend::Action& action = *backend::find_action(name);
    if (!allowed(app, request, action.access)) return login_required();
    std::optional<std::int64_t> timeout;
    // Without the header the change stays with no confirmation. A header that does not parse is
    // refused instead of ignored, because ignoring it would make the change without the guard the
    // client asked for.
    if (auto text = request.header("X-Apply-Timeout")) {
        timeout = backend::apply_timeout(*text);
        if (!timeout) return bad_apply_timeout();
    }
    // This holds for requests without X-Apply-Timeout too.
    if (auto waiting = app.pending.current()) return change_waits_page(*waiting, action.back);
    return http::blocking([&app, &action, form = std::move(form), user = current_user(app),
                           timeout](const http::Request&) {
        const bool register_action = action.undo == backend::Undo::Register;
        // The old speed has to be read before the action runs, as it is gone afterwards. It is
        // needed only when the change may have to be put back.
        const std::string speed_before = timeout && register_action ? sfp_speed(app.device) : std::string();
        Changes changes;
        backend::ChangeRecord record{app.journal, app.history, user};
        http::Response page =
            page_or(backend::run_action(action, form, app.device, &changes, &record), action.failure);
        // An action that wrote its own history entry through `record` only has its recording error
        // passed on here; recording it again would list the change twice.
        page = record.recorded ? noted(app, std::move(page), record.unrecorded)
                               : recorded(app, std::move(page), user, action.name, changes);
        if (!timeout) return page;

        // The deadline is counted from after the action has run, so a slow action does not eat
        // into the time to confirm: 60 seconds for an action that ends at 12:00:05 means 12:01:05.
        // It is wall-clock time because a waiting change must keep its deadline across a restart,
        // which a steady clock does not promise.
        backend::PendingChange pending{PendingChanges::new_id(), std::string(action.name), user,
                                       std::chrono::system_clock::now() + std::chrono::seconds(*timeout), changes};
        // The register's speed is added as a change of its own, with the register device in place
        // of a file name. Equal readings add nothing, so setting the speed it already has does not
        // by itself leave a change waiting.
        if (register_action) {
            const std::string speed_after = sfp_speed(app.device);
            if (!speed_before.empty() && !speed_after.empty() && speed_before != speed_after)
                pending.changes.push_back({app.device.register_device, speed_before, speed_after});
        }
        // Nothing changed: nothing to wait for.
        if (pending.changes.empty()) return page;
        // The change is already made at this point; a returned text is the reason it cannot wait
        // for confirmation.
        if (std::optional<std::string> refused = app.pending.arm(pending)) {
            // Unguarded, the change may not stay.
            app.undo_pending(pending, user);
            return backend::respond_refer("The change was put back at once: " + backend::html_escape(*refused) + ".",
                                          action.back, backend::Outcome::Failure);
        }
        // Set only after arming succeeded, so a page without this header tells the client that
        // there is nothing to confirm.
        page.headers().set("X-Apply-Id", std::to_string(pending.id));
        return page;
    });
}

}  // namespace

http::Answer vlan_route(App& app, const http::Request& request, multipart::MultipartRequestVLAN form) {
    return form_action(app, request, "vlan", std::move(form));
}

http::Answer portconf_route(App& app, const http::Request& request, multipart::MultipartRequestPort form) {
    return form_action(app, request, "ports", std::move(form));
}

http::Answer sfp_speed_route(App& app, const http::Request& request, multipart::MultipartRequestLeaveTime form) {
    return form_action(app, request, "sfp", std::move(form));
}

// Uses the same form type as the SFP route, so the table name alone selects the action.
http::Answer avnu_milan_route(App& app, const http::Request& request, multipart::MultipartRequestLeaveTime form) {
    return form_action(app, request, "milan", std::move(form));
}

http::Answer dhcp_static_route(App& app, const http::Request& request, multipart::MultipartRequestIpAddr form) {
    return form_action(app, request, "address", std::move(form));
}

http::Answer backup_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return redirect_page(request);
    return http::blocking([&app](const http::Request&) {
        // One time serves both the archive and its file name, so the two agree.
        const std::time_t now = std::time(nullptr);
        backend::Backup backup = backend::make_backup(app.device, kWebserverVersion, now);
        if (!backup.archive)
            return backend::respond_refer("No backup made: " + backend::html_escape(backup.error),
                                          "/config/history", backend::Outcome::Failure);
        // The zeroed buffer and the size less one keep the name terminated even if it is cut: at
        // most 255 characters, then a zero byte.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        http::Response r = http::Response::with_body(200, "application/gzip", std::move(*backup.archive));
        r.headers().set("Content-Disposition",
                        "attachment; filename=\"" + backend::backup_file_name(host, now) + "\"");
        // The archive holds the device's configuration, which should not linger in a browser's or
        // proxy's cache.
        r.headers().set("Cache-Control", "no-store");
        return r;
    });
}

namespace {

// Room for the multipart framing around a backup: boundaries, part heads, a long file name.
constexpr std::uint64_t kFormOverhead = 16 * 1024;

constexpr std::string_view kHistoryPage = "/config/history";

// Pass a plain clause without a final period; it is escaped and the period is added here.
http::Response restore_failed(std::string_view why) {
    return backend::respond_refer("Nothing restored: " + backend::html_escape(why) + ".", kHistoryPage,
                                  backend::Outcome::Failure);
}

// The preview: each changed run of lines before and after, and the button that confirms.
http::Response restore_preview(const PendingRestore& p) {
    std::string message;
    if (p.preview.changes.empty()) {
        message = "The backup holds the configuration as it is now.";
    } else {
        message = "Restoring this backup changes:";
        for (const backend::LineChange& c : p.preview.changes)
            message += "<br><b>" + backend::html_escape(c.file) + "</b><pre>- " +
                       backend::html_escape(c.before) + "</pre><pre>+ " + backend::html_escape(c.after) +
                       "</pre>";
    }
    // The hidden id carries the token back to restore_confirm_route(). The form is added even when
    // the preview lists no changes.
    message +=
        "<form method='post' enctype='multipart/form-data' action='/config/restore_confirm'>"
        "<input type='hidden' name='id' value='" + p.token + "'>"
        "<input type='submit' value='Restore'></form>";
    return backend::respond_refer(message, kHistoryPage, backend::Outcome::Success);
}

http::Answer restore_route(App& app, const http::Request& request, multipart::MultipartRequestWithFile form) {
    // restore_form() checked this before the body was read; the login may have ended while the
    // upload was arriving, so it is checked again.
    if (!is_privileged(app, request)) return login_required();
    return http::blocking([&app, form = std::move(form)](const http::Request&) {
        // The reader's limit covers the whole body and allows 16384 bytes for framing, so a file
        // slightly over the maximum can get this far and has to be measured by itself.
        if (form.data.size() > backend::kMaxBackupArchive)
            return restore_failed("the file is larger than a backup can be");
        backend::Checked checked = backend::check_backup(form.data.view());
        if (!checked.plan) return restore_failed(checked.error);
        backend::Preview preview = backend::preview_restore(*checked.plan, app.device);
        if (preview.error) return restore_failed(*preview.error);
        PendingRestore pending{new_token(), std::move(*checked.plan), std::move(preview),
                               std::chrono::steady_clock::now()};
        http::Response page = restore_preview(pending);
        // The page is built first because this moves the token, plan and preview away.
        app.restore.put(std::move(pending));
        return page;
    });
}

}  // namespace

http::Dispatch restore_form(App& app, const http::Request& request) {
    using Reader = multipart::FormBodyReader<multipart::MultipartRequestWithFile>;
    auto handler = std::make_shared<const multipart::FormHandler<multipart::MultipartRequestWithFile>>(
        [&app](const http::Request& r, multipart::MultipartRequestWithFile form) {
            return restore_route(app, r, std::move(form));
        });
    http::Dispatch d;
    // Access is decided before any of the body is read. The dispatch carries either a finished
    // answer or a body reader.
    if (!is_privileged(app, request)) {
        d.answer.emplace(login_required());
        return d;
    }
    // Taken after the access check, so a refused request does not occupy an upload slot. The
    // reader owns the slot from its construction on.
    std::optional<multipart::UploadSlot> slot = multipart::UploadSlot::take();
    if (!slot) {
        d.answer.emplace(uploads_busy());
        return d;
    }
    auto reader = std::make_unique<Reader>(request, handler, [](std::string_view) { return true; }, std::move(*slot));
    // A backup is small: anything much larger is refused before it is read, with 413.
    reader->set_limit(backend::kMaxBackupArchive + kFormOverhead);
    d.body = std::move(reader);
    return d;
}

http::Answer restore_confirm_route(App& app, const http::Request& request, multipart::MultipartRequestRevert form) {
    if (!is_privileged(app, request)) return login_required();
    // Checked before the token is used, so a confirmation refused here leaves the backup waiting
    // and can be sent again within its time.
    if (auto waiting = app.pending.current()) return change_waits_page(*waiting, kHistoryPage);
    return http::blocking([&app, token = std::move(form.id), user = current_user(app)](const http::Request&) {
        // Taking the backup uses it up: if the restore then fails, the file must be uploaded
        // again.
        std::optional<PendingRestore> pending = app.restore.take(token, std::chrono::steady_clock::now());
        if (!pending)
            return restore_failed("this backup is no longer waiting to be restored; upload it again");
        backend::ChangeRecord record{app.journal, app.history, user};
        http::Response page = page_or(backend::restore_backup(pending->plan, pending->preview, app.device, record),
                                      "Something went wrong while restoring the configuration.");
        return noted(app, std::move(page), record.unrecorded);
    });
}

http::Answer revert_route(App& app, const http::Request& request, multipart::MultipartRequestRevert form) {
    const Access a = access(app, request);
    if (!a.logged_in()) return login_required();
    if (auto waiting = app.pending.current()) return change_waits_page(*waiting, kHistoryPage);
    return http::blocking([&app, id_text = std::move(form.id), privileged = a.privileged(),
                           user = current_user(app)](const http::Request&) {
        constexpr std::string_view back = "/config/history";
        // An id that is not a number matches no entry and ends in the same "no change" page as an
        // unknown one.
        const auto id = backend::decimal_value(id_text);
        backend::History::Listing listing = app.history.entries();
        const backend::HistoryEntry* entry = nullptr;
        for (const backend::HistoryEntry& e : listing.entries)
            if (id && e.id == static_cast<std::uint64_t>(*id)) entry = &e;
        if (!entry) {
            // An unreadable history can be why the entry was not found, so its error is added to
            // the answer.
            const std::string why = listing.error ? ": " + backend::html_escape(*listing.error) : std::string();
            return backend::respond_refer(
                "There is no change " + backend::html_escape(id_text) + " in the history" + why + ".", back,
                backend::Outcome::Failure);
        }
        // The access needed depends on the entry, so it can only be checked once the history is
        // read. It is compared with the privilege held when the request came in.
        if (backend::revert_access(*entry) == backend::Access::Privileged && !privileged) return login_required();
        backend::ChangeRecord record{app.journal, app.history, user};
        http::Response page = page_or(backend::revert_entry(*entry, app.device, record),
                                      "Something went wrong while reverting the change.");
        return noted(app, std::move(page), record.unrecorded);
    });
}

}  // namespace webserver::main
