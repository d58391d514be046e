/*
 * Holds at most one change that waits for confirmation and puts it back if none comes in time.
 * arm() writes a record to disk and then sets change_; a timer thread in run() sleeps until the
 * deadline and calls the undo function given to start(). The confirm and undo routes claim the
 * change through take(), so either a request or the timer gets it, never both. mutex_ guards
 * change_, undoing_ and stopping_, and wake_ tells the thread that they changed. start() comes
 * first: it picks up a record left by an earlier run and starts the thread.
 */
#include "main/pending.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <charconv>

#include "backend/actions.hpp"
#include "backend/respond.hpp"
#include "http/log.hpp"
#include <nlohmann/json.hpp>

#include "main/api.hpp"
#include "main/app.hpp"
#include "main/login.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace webserver::main {

namespace {

using Clock = std::chrono::system_clock;

// Rounded up, so 0.2 s left shows as 1 and 0 appears only once the deadline is reached. A deadline
// in the past gives 0, not a negative number.
std::int64_t seconds_left(const backend::PendingChange& c) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(c.deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
}

// Plain text, which change_waits_page escapes for HTML. An action that find_action does not know
// is shown by its raw name.
std::string what_waits(const backend::PendingChange& c) {
    const backend::Action* action = backend::find_action(c.action);
    const std::string title = action ? std::string(action->title) : c.action;
    return "The " + title + " change by " + c.account + " waits for its confirmation for " +
           std::to_string(seconds_left(c)) + " s more";
}

}  // namespace

// The flag is set under the mutex so that run() cannot miss it between its test and its wait. The
// join lasts until an undo in progress has ended. A change still waiting keeps its record, which
// the next start() reads.
PendingChanges::~PendingChanges() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

// A short or failed read counts as 0 and is tried again. The shift leaves 64 - 11 = 53 bits, at
// most 9007199254740991, which a double holds without rounding.
std::uint64_t PendingChanges::new_id() {
    std::uint64_t id = 0;
    while (id == 0)
        if (::getrandom(&id, sizeof id, 0) != sizeof id) id = 0;
    // Decimal digits that fit a JSON number exactly.
    return id >> 11;
}

// To be called once: assigning to timer_ while it still holds a running thread would end the
// process.
void PendingChanges::start(Undo undo) {
    undo_ = std::move(undo);
    std::string text;
    // O_NOFOLLOW refuses a symbolic link in place of the record. If the file cannot be opened, as
    // when no change waits, nothing is logged.
    util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd && !util::read_all(fd.get(), text)) {
        if (std::optional<backend::PendingChange> found = backend::parse_pending(text)) {
            // The deadline is wall-clock time, so it keeps its meaning across a restart. With a
            // deadline of 12:00, a start at 12:05 undoes the change right here, while a start at
            // 11:58 leaves it two more minutes.
            if (found->deadline <= Clock::now()) {
                http::log::info(http::log::kAppTarget, "putting back the unconfirmed " + found->action + " change");
                undo_(*found, "system");
                forget_record();
            } else {
                std::lock_guard lock(mutex_);
                change_ = std::move(found);
            }
        } else {
            http::log::error(http::log::kAppTarget, "unreadable record of a pending change: " + path_);
        }
    }
    // Started last, so that the thread finds undo_ and change_ already in place.
    timer_ = std::thread([this] { run(); });
}

// Returns a copy, usable without the lock. A change being put back is still reported, although
// take() no longer finds it.
std::optional<backend::PendingChange> PendingChanges::current() const {
    std::lock_guard lock(mutex_);
    return change_ ? change_ : undoing_;
}

// Returns nothing on success, otherwise the reason for the refusal as text.
std::optional<std::string> PendingChanges::arm(backend::PendingChange change) {
    std::lock_guard lock(mutex_);
    if (change_ || undoing_) return what_waits(change_ ? *change_ : *undoing_);
    const util::ReplacePolicy policy{util::ReplacePolicy::Symlink::Refuse, util::ReplacePolicy::HardLink::Refuse,
                                     true, 0600};
    // Recorded before it is armed: if the write fails, change_ stays empty and the caller learns
    // why.
    if (std::error_code ec = util::replace_file(path_, backend::format_pending(change), policy))
        return "the change could not be recorded: " + backend::os_error_text(ec.value());
    change_ = std::move(change);
    // With nothing pending, run() waits without a time limit and would not notice the new deadline
    // by itself.
    wake_.notify_all();
    return std::nullopt;
}

// The first caller with the right id gets the change; a later one gets nothing, as does one that
// comes after the timer has moved it to undoing_.
std::optional<backend::PendingChange> PendingChanges::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!change_ || change_->id != id) return std::nullopt;
    std::optional<backend::PendingChange> taken = std::exchange(change_, std::nullopt);
    forget_record();
    wake_.notify_all();
    return taken;
}

// Called with mutex_ held, or from start() before the thread exists. A failure is only logged, and
// the caller carries on.
void PendingChanges::forget_record() {
    // Durably gone: a confirmed change found again after a crash would be put back.
    if (std::error_code ec = util::remove_file(path_))
        http::log::error(http::log::kAppTarget, "could not remove " + path_ + ": " + backend::os_error_text(ec.value()));
}

// Every wake-up goes back to the top and tests the state afresh, so spurious wake-ups, a change
// taken meanwhile and a stop are all handled alike.
void PendingChanges::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!change_) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < change_->deadline) {
            wake_.wait_until(lock, change_->deadline);
            continue;
        }
        // Still shown as waiting while it is put back, so that no other change comes between.
        undoing_ = std::exchange(change_, std::nullopt);
        // A copy to work with while the lock is released: the undo may take long, and current()
        // and arm() must be able to answer meanwhile.
        const backend::PendingChange due = *undoing_;
        lock.unlock();
        http::log::info(http::log::kAppTarget, "the " + due.action + " change was not confirmed in time: putting it back");
        undo_(due, "system");
        lock.lock();
        undoing_.reset();
        // Only now: a crash while putting it back finds the record and puts it back again.
        forget_record();
    }
}

http::Response change_waits_page(const backend::PendingChange& waiting, std::string_view back) {
    http::Response r = backend::respond_refer(
        backend::html_escape(what_waits(waiting)) + ". Keep or undo it before the next change.", back,
        backend::Outcome::Refused);
    // Replaces the status respond_refer chose: the request conflicts with the change still
    // waiting.
    r.set_status(409);
    return r;
}

namespace {

using Json = nlohmann::ordered_json;

std::string outcome_json(bool success, std::string_view message) {
    return util::json::dump(Json{{"outcome", success ? "success" : "failure"}, {"message", message}});
}

}  // namespace

// "pending" is null when nothing waits. The remaining seconds are worked out for each request, so
// a client need not share the device's clock.
http::Answer apply_state_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return json_error(401, "login required");
    Json pending = nullptr;
    if (const std::optional<backend::PendingChange> c = app.pending.current())
        pending = {{"id", c->id},
                   {"action", c->action},
                   {"account", c->account},
                   {"seconds_left", seconds_left(*c)},
                   {"changes", changes_json(c->changes)}};
    return json_answer(200, util::json::dump(Json{{"pending", std::move(pending)}}));
}

http::Answer apply_action_route(App& app, const http::Request& request) {
    const Access a = access(app, request);
    if (!a.logged_in()) return json_error(401, "login required");
    // "/api/apply/<id>/confirm" or "/api/apply/<id>/undo".
    std::string_view rest = request.path().substr(std::string_view("/api/apply/").size());
    // "/api/apply/42/undo" leaves "42/undo": slash is 2, the digits are "42" and the verb is
    // "undo". Without a slash the verb is empty and the answer is 404.
    const std::size_t slash = rest.find('/');
    const std::string_view verb = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::uint64_t id = 0;
    const std::string_view digits = rest.substr(0, slash);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character that is no digit, so "42x" is caught by the
    // comparison of end, and a number too large for 64 bits by ec.
    const bool id_ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    if (!id_ok || (verb != "confirm" && verb != "undo")) return json_error(404, "no such change");

    // Only looked at for now: the access check needs the action, and a refused request must leave
    // the change waiting.
    const std::optional<backend::PendingChange> waiting = app.pending.current();
    if (!waiting || waiting->id != id) return json_error(404, "no change of this id waits");
    const backend::Action* action = backend::find_action(waiting->action);
    // An action that find_action does not know is treated as privileged.
    if ((!action || action->access == backend::Access::Privileged) && !a.privileged())
        return json_error(403, "this change needs the privileged account");
    // Can still fail after the check above: the timer or another request may have claimed the
    // change in between, or it was already being put back.
    std::optional<backend::PendingChange> taken = app.pending.take(id);
    if (!taken) return json_error(404, "no change of this id waits");
    // Nothing more to do: take() has removed both the change and its record, so the timer will not
    // undo it.
    if (verb == "confirm") return json_answer(200, outcome_json(true, "The change is kept."));

    const std::string user = app.login.snapshot().user;
    // The closure owns the change and the user name, as it may run after this function has
    // returned. A failed undo is still answered with 200; the outcome member tells the difference.
    return http::blocking([&app, change = std::move(*taken), user](const http::Request&) {
        const bool undone = app.undo_pending(change, user);
        return json_answer(200, outcome_json(undone, undone ? "The change was undone."
                                                            : "The change could not be undone: see the change "
                                                              "history and the log."));
    });
}

}  // namespace webserver::main
