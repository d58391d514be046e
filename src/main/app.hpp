// What the routes share for the life of the process: the device they act on, the change history
// and journal, the login with its limits and queue, and the backup waiting for its
// confirmation. main() makes one and hands it to the route table; a test makes its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/journal.hpp"
#include "backend/metrics.hpp"
#include "http/statistics.hpp"
#include "backend/package.hpp"
#include "backend/password.hpp"
#include "backend/restore.hpp"
#include "backend/sampler.hpp"
#include "backend/state.hpp"
#include "main/login.hpp"
#include "main/login_limits.hpp"
#include "main/pending.hpp"

namespace webserver::main {

// A backup that was checked and shown, waiting for its confirmation.
struct PendingRestore {
    std::string token;
    backend::RestorePlan plan;
    backend::Preview preview;
    std::chrono::steady_clock::time_point checked;
};

// The one backup waiting: a newer upload replaces it; it is taken by its confirmation or
// forgotten after kWait.
class RestoreWaiting {
public:
    static constexpr auto kWait = std::chrono::minutes(10);

    void put(PendingRestore pending);
    // The backup waiting under `token`, taken; nullopt when none does or it waited too long.
    std::optional<PendingRestore> take(std::string_view token, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<PendingRestore> pending_;
};

// Login attempts by how they ended, for the metrics page.
class LoginCounts {
public:
    void count(backend::LoginOutcome outcome) noexcept {
        counts_[std::size_t(outcome)].fetch_add(1, std::memory_order_relaxed);
    }
    std::array<std::uint64_t, 4> snapshot() const noexcept {
        std::array<std::uint64_t, 4> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
        return out;
    }

private:
    std::array<std::atomic<std::uint64_t>, 4> counts_{};
};

// What dpkg-query says of the AVB software (its package file is kt9avb-armada_arm64.deb);
// nullopt when it could not be run.
std::optional<std::string> query_avb_version();

struct App {
    App(backend::ConfigTarget device_files, backend::History change_history, std::string journal_path,
        backend::PackagePlaces package_places, std::string pending_record,
        std::string dpkg_database = "/var/lib/dpkg/status", backend::ShadowFile shadow_file = {})
        : device(std::move(device_files)),
          history(std::move(change_history)),
          journal(std::move(journal_path)),
          packages(std::move(package_places)),
          avb_version(std::move(dpkg_database), query_avb_version),
          shadow(std::move(shadow_file)),
          pending(std::move(pending_record)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The device's own files, commands and places, relative to the installation directory.
    static std::unique_ptr<App> on_device();

    // Before anything is served: removes what a killed rewrite left beside the configuration
    // files and finishes a change of several files that a crash interrupted.
    void finish_interrupted_changes() const;

    const backend::ConfigTarget device;
    const backend::History history;
    // Where a change of several files is written down before it is made (beside the history).
    const backend::Journal journal;
    const backend::PackagePlaces packages;
    // The installed AVB software, as dpkg knows it.
    backend::InstalledVersion avb_version;
    // The last hour of the system and its interfaces; main() has the server take a sample
    // every interval.
    backend::Sampler sampler;
    // The shadow file the password changes rewrite, and its lock.
    const backend::ShadowFile shadow;
    // The one login of the device (the flag, CURRENT_USER, its landing page and token).
    LoginState login;
    // Failed logins per client address, and the attempts waiting for the one hash at a time.
    LoginDelays login_delays;
    CheckQueue password_checks;
    RestoreWaiting restore;
    // The configuration change that waits for its confirmation.
    PendingChanges pending;
    LoginCounts login_counts;
    // What the HTTP server counted; set before it serves.
    http::StatisticsSource statistics;

    // Puts back a change that was not kept, records it in the history under `account`, and
    // says whether it was put back.
    bool undo_pending(const backend::PendingChange& change, std::string_view account);
    // Before the server listens: a web-server update rolled back to this server is written
    // into the change history (by "system", once) and the log.
    void record_update_outcome() const;
    // The version of the tree this server runs from: its MANIFEST's, else the build's.
    std::string webserver_version() const;

    // Before the server listens: puts back an unconfirmed change whose time ran out while the
    // server was down, and waits again for one with time left.
    void start_pending() {
        pending.start([this](const backend::PendingChange& c, std::string_view account) { undo_pending(c, account); });
    }
};

}  // namespace webserver::main
