// Restoring the configuration from a backup archive: every check before anything is written,
// then all three files or none.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backup.hpp"
#include "backend/config.hpp"
#include "backend/journal.hpp"
#include "backend/regex.hpp"

namespace webserver::backend {

// Bounds on what an archive may make the server hold.
inline constexpr std::size_t kMaxBackupArchive = 1024 * 1024;   // as uploaded
inline constexpr std::size_t kMaxBackupMember = 256 * 1024;     // each file, unpacked
inline constexpr std::size_t kMaxBackupUnpacked = 4 * 1024 * 1024;  // the tar stream

// The members of a gzip-compressed tar archive of plain files, in archive order, or why it is
// not one (not gzip, not tar, damaged, oversized, a member of another type or with a path).
// What follows the end of the tar archive is not read.
struct Unpacked {
    std::optional<std::vector<ArchiveMember>> members;
    std::string error;
};
Unpacked untar_gz(std::string_view archive);

// The three files a backup carries, checked.
struct RestorePlan {
    std::string vbrm;
    std::string pqtm8;
    std::string netplan;
};
struct Checked {
    std::optional<RestorePlan> plan;
    std::string error;  // why nothing may be restored, as plain text
};
// Only the three files and the manifest, each once; valid UTF-8; the checksums as the manifest
// says; each file holding every line the actions rewrite (for every port the pages offer).
Checked check_backup(std::string_view archive);

// What writing `plan` would change in each file: the run of whole lines between the first and
// the last that differ (one line of context when a side would be empty), as the history keeps
// a change; and the files' texts it compared. Fails with a file's reason when one cannot be
// read.
struct Preview {
    std::vector<LineChange> changes;
    std::vector<std::string> current;  // vbrm, pqtm8, netplan
    std::optional<std::string> error;
};
Preview preview_restore(const RestorePlan& plan, const ConfigTarget& target);

// Writes the three files, each only when it still holds what `preview` saw, through the journal
// of `record` (see journal.hpp), so that all three change or none, also across a crash; records
// the restore in the history. Then restarts the daemons and runs netplan.
Result<http::Response> restore_backup(const RestorePlan& plan, const Preview& preview,
                                      const ConfigTarget& target, ChangeRecord& record,
                                      const FileWriter& write = {});

}  // namespace webserver::backend
