// A file written in the directory it belongs to, seen under its name only once it is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "http/message.hpp"

namespace webserver::backend {

// The file is private to this process while it is written (mode 0600): unnamed where the file
// system allows it (O_TMPFILE), so that even a killed process leaves nothing, else under a hidden
// name created O_EXCL | O_NOFOLLOW. commit() puts it in place with one rename; until then the
// final name is untouched, and a StagedFile dropped uncommitted removes what it wrote.
//
// Writes are plain write() calls into the page cache, which an event loop may make; nothing
// here syncs.
class StagedFile {
public:
    StagedFile() noexcept = default;  // no directory: every write fails
    // Nothing is created until the first write or commit().
    explicit StagedFile(std::filesystem::path dir) noexcept : dir_(std::move(dir)) {}
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&& o) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Appends all of `bytes`. The first failure is kept for commit() to report, and what was
    // written goes at once (a full disk is freed again); later appends are ignored.
    void append(std::string_view bytes) noexcept;
    // Empties the file and forgets a failure.
    void clear() noexcept;

    std::uint64_t size() const noexcept { return size_; }
    std::error_code error() const noexcept { return error_; }

    // Names the file dir/name, replacing what was there. The name may hold only a regular file
    // of one link: a symlink (ELOOP), a directory (EISDIR), anything else that is not a regular
    // file (EINVAL) or a file with other links (EMLINK) is left as it is, and so is the name on
    // any failure. The file takes the mode and owner of the one it replaces, or mode 0666 less
    // the process's umask. Afterwards this object holds nothing.
    std::error_code commit(std::string_view name);

private:
    bool open() noexcept;
    void fail(int code) noexcept;
    void drop() noexcept;

    std::filesystem::path dir_;
    http::UniqueFd dir_fd_;
    http::UniqueFd fd_;
    std::string name_;  // hidden name of a named file; empty while it is unnamed
    std::uint64_t size_ = 0;
    std::error_code error_;
};

}  // namespace webserver::backend
