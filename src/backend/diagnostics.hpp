// Debug data collection: the board utility's outputs, the daemons' debug logs and the
// monitoring report gathered in the public directory and packed into one dated archive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/monitoring.hpp"
#include "backend/server_error.hpp"

namespace webserver::backend {

struct CollectionSetup {
    // The public directory as the shell sees it; a fixed path without blanks or quotes.
    std::string public_dir;
    std::vector<std::string> register_commands;  // each writes one .log into public_dir
    std::string daemon_log_command;              // copies the daemons' logs into public_dir
    std::string date_command = "date";
    MonitoringSetup monitoring;
};

// Everything that fills the public directory with .log files or moves them out holds this
// lock, so two collections never take, move or delete each other's files half-way. It is held
// across commands on a thread for blocking work, never on an event loop.
std::unique_lock<std::mutex> lock_collections();

// Runs commands in order; stops at the first that cannot be started.
Result<> run_all(const std::vector<std::string>& commands);

// The full collection, under lock_collections(). Yields the date stamp that names the archive.
Result<std::string> full_collection(const CollectionSetup& setup);

// "date" output with every blank turned into "_" and every line feed removed.
std::string date_stamp(std::string_view date_output);
// mkdir logs; mv *.log into it; tar it into <public_dir>/<stamp>_logs.tar.gz (stamp quoted).
std::string archive_command(std::string_view public_dir, std::string_view stamp);
// <a href='/web/public/<stamp>_logs.tar.gz' download>Download Logs</a>
std::string download_link(std::string_view stamp);

}  // namespace webserver::backend
