/*
 * Collects logs in the public directory and packs them into one archive. full_collection holds the
 * collection lock from removing the old archives to packing the new one, and returns the stamp
 * from which download_link builds the matching link.
 */
#include "backend/diagnostics.hpp"

#include "backend/command.hpp"
#include "util/shell.hpp"

namespace webserver::backend {

namespace {

std::mutex collections;

}  // namespace

std::unique_lock<std::mutex> lock_collections() { return std::unique_lock(collections); }

Result<> run_all(const std::vector<std::string>& commands) {
    for (const std::string& c : commands)
        if (auto r = cmd(c); !r) return r.error();
    return {};
}

// Blanks are replaced one for one: "Jan  5\n" becomes "Jan__5".
std::string date_stamp(std::string_view date_output) {
    std::string out;
    out.reserve(date_output.size());
    for (char c : date_output) {
        if (c == ' ') out.push_back('_');
        else if (c != '\n') out.push_back(c);
    }
    return out;
}

// The steps are joined by semicolons, so a mkdir that fails because logs already exists stops
// neither the move nor the tar.
std::string archive_command(std::string_view public_dir, std::string_view stamp) {
    std::string p(public_dir);
    // The stamp is what "date" printed: quoted, it stays one word whatever the locale made it.
    return "mkdir " + p + "/logs; mv " + p + "/*.log " + p + "/logs; tar -czf " + p + "/" +
           util::shell_quote(stamp) + "_logs.tar.gz " + p + "/logs";
}

std::string download_link(std::string_view stamp) {
    return "<a href='/web/public/" + std::string(stamp) + "_logs.tar.gz' download>Download Logs</a>";
}

Result<std::string> full_collection(const CollectionSetup& s) {
    auto lock = lock_collections();
    // cmd does not look at the exit status, so an rm that finds no archive does not end the
    // collection.
    if (auto r = cmd("rm " + s.public_dir + "/*.tar.gz"); !r) return r.error();
    if (auto r = run_all(s.register_commands); !r) return r.error();
    if (auto r = cmd(s.daemon_log_command); !r) return r.error();
    if (auto r = get_monitoring(s.monitoring); !r) return r.error();
    auto date = cmd_stdout(s.date_command);
    if (!date) return date.error();
    std::string stamp = date_stamp(date.value());
    if (auto r = cmd(archive_command(s.public_dir, stamp)); !r) return r.error();
    return stamp;
}

}  // namespace webserver::backend
