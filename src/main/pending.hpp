// The one configuration change that waits for its confirmation: its record on disk, its timer
// and its confirmation or undoing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/pending.hpp"
#include "http/application.hpp"

namespace webserver::main {

struct App;

class PendingChanges {
public:
    // Puts a change back; `account` is whom the history names for it.
    using Undo = std::function<void(const backend::PendingChange& change, std::string_view account)>;

    // The record lives at `path` (under the installation directory on the device).
    explicit PendingChanges(std::string path) : path_(std::move(path)) {}
    PendingChanges(const PendingChanges&) = delete;
    PendingChanges& operator=(const PendingChanges&) = delete;
    ~PendingChanges();
    const std::string& path() const noexcept { return path_; }

    // Before the server listens: a recorded change whose time is up is put back now, one
    // with time left waits again for what is left. Later changes are put back by `undo` too.
    void start(Undo undo);

    // The change that waits, also while it is being put back.
    std::optional<backend::PendingChange> current() const;
    // Records `change` on disk (before its answer leaves) and starts its time; the error's
    // text when it could not be recorded or another change waits already.
    std::optional<std::string> arm(backend::PendingChange change);
    // The waiting change of this id, no longer waiting (its record removed); nullopt for
    // another id.
    std::optional<backend::PendingChange> take(std::uint64_t id);

    // A fresh id, hard to guess.
    static std::uint64_t new_id();

private:
    void run();
    void forget_record();

    const std::string path_;
    Undo undo_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<backend::PendingChange> change_;
    std::optional<backend::PendingChange> undoing_;  // its time ran out; being put back
    bool stopping_ = false;
    std::thread timer_;
};

// 409 with the page that says what waits and for how long.
http::Response change_waits_page(const backend::PendingChange& waiting, std::string_view back);

// GET /api/apply, POST /api/apply/<id>/confirm, POST /api/apply/<id>/undo.
http::Answer apply_state_route(App& app, const http::Request& request);
http::Answer apply_action_route(App& app, const http::Request& request);

}  // namespace webserver::main
