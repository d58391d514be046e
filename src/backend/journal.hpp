// Changes of several configuration files that a crash cannot leave half made. Before its first
// rename such a change is written down whole (the journal, under the installation directory);
// a start that finds a journal finishes the change before anything is served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/regex.hpp"
#include "backend/server_error.hpp"

namespace webserver::backend {

// What the journal holds: each file with the digest of the text it must hold before and the
// whole text it gets, the history entry the change ends in, and the commands that make it take
// effect.
struct JournalRecord {
    struct File {
        std::string path;
        std::string before_sha256;  // 64 lowercase hex digits
        std::string text;
        friend bool operator==(const File&, const File&) = default;
    };
    std::string id;         // the history entry carries it, so that it is recorded once
    std::int64_t time = 0;  // when the change was made, seconds since the epoch
    std::string user;
    std::string action;
    std::vector<LineChange> changes;
    std::vector<File> files;
    std::vector<std::string> reload;
    friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// As JSON; nullopt for text that is not a whole record (or not UTF-8 where text belongs).
std::optional<std::string> format_journal(const JournalRecord& record);
std::optional<JournalRecord> parse_journal(std::string_view text);

// The journal file of the process. Changes of several files are made one at a time, so one
// file is enough.
class Journal {
public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    const std::string& path() const noexcept { return path_; }

    // Held while a change of several files is made, from its journal to the journal's removal.
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }

private:
    std::string path_;
    mutable std::mutex mutex_;
};

// Who makes a change of several files and where it is written down: the journal before its
// first rename, the history after its last.
struct ChangeRecord {
    const Journal& journal;
    const History& history;
    std::string user;
    // Set once the change's history entry was written, or tried.
    bool recorded = false;
    // Set when the history entry could not be written: why.
    std::optional<std::string> unrecorded = {};
};

// One file of such a change: the text it held when the change was made, which it must still
// hold when it is replaced (else `changed` is the refusal), and the whole text it gets.
struct FileChange {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::string changed;
};

// Writes one file's new text; the atomic rewrite on the device, one that fails or stops in tests.
using FileWriter = std::function<RegexResult(std::string_view path, const FileEdit& edit)>;

struct Applied {
    // Why nothing changed: the journal or a file could not be written, or a file no longer held
    // its old text. The files written before are put back then.
    std::optional<std::string> refused;
    // What the reload commands gave, once the files were written.
    Result<> reloaded;
};

// Makes a change of several files that a crash cannot leave half made: writes the journal
// (synced, whole or absent), replaces each file, records `changes` in the history as an entry
// of `action` by the record's user, runs `reload` through the target, then removes the
// journal. A file that cannot be written ends the change: the ones written are put back, the
// journal goes and nothing is recorded.
Applied apply_change(ChangeRecord& record, std::string_view action, const std::vector<FileChange>& files,
                     const std::vector<LineChange>& changes, const std::vector<std::string_view>& reload,
                     const ConfigTarget& target, const FileWriter& write = {},
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a start found in the journal and did.
struct Finished {
    bool found = false;          // there was a journal
    std::vector<std::string> written;  // files given their new text now
    std::vector<std::string> left;     // files holding neither text, left as they are
};

// Finishes the change of a journal that a process left when it ended in its middle: each file
// still holding its text from before is given its new text, one holding another text is left
// as it is (logged as an error); the history entry is recorded unless it is there; the reload
// commands run when any file holds its new text; the journal is removed. Only the three files
// of `target` are ever written and only the actions' reload commands run. A journal that
// cannot be read is logged and left.
Finished finish_journal(const Journal& journal, const History& history, const ConfigTarget& target);

// Removes what a rewrite killed between naming its new file and renaming it left beside the
// three files of `target` (and beside the files they link to), and beside `own`, the server's
// own files (the history, the journal, ...); the paths removed.
std::vector<std::string> remove_rewrite_leftovers(const ConfigTarget& target,
                                                  const std::vector<std::string>& own = {});

}  // namespace webserver::backend
