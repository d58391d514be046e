// Open files, and the one way a file is replaced: a new file beside it, written, synced and
// renamed over it, then the directory synced. A reader sees the old file or the new one, whole,
// also after a crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace webserver::util {

// An open file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, again after a short or interrupted write; the error of the
// write that failed, else none.
std::error_code write_all(int fd, std::string_view bytes) noexcept;

// Appends what is left of `fd` to `out`.
std::error_code read_all(int fd, std::string& out);

// How a replacement treats the name it replaces. The defaults are the strict ones, for files
// whose names come from outside (uploads, the files of tokens and pending changes).
struct ReplacePolicy {
    // Follow: the file a symlink names is replaced and the link stays, as an editor would
    // (the daemons' configuration files may be links). Refuse: ELOOP.
    enum class Symlink { Refuse, Follow } symlink = Symlink::Refuse;
    // Break: the name gets the new file and any other name keeps the old one, as the shadow
    // tools do. Refuse: EMLINK, so no second name keeps content that was meant to go.
    enum class HardLink { Refuse, Break } hard_link = HardLink::Refuse;
    // Whether a missing file is created, and its mode then; an existing file keeps its mode
    // and owner.
    bool create = false;
    mode_t new_mode = 0600;
};

// A file being written in the directory of the file it will replace. It is private to this
// process (mode 0600) while it is written: unnamed where the file system allows it
// (O_TMPFILE), so that even a killed process leaves nothing, else under a hidden name created
// O_EXCL | O_NOFOLLOW, which is removed when the object goes uncommitted.
class NewFile {
public:
    NewFile() noexcept = default;
    // Opens the file in `dir`; error() tells when that failed.
    explicit NewFile(const std::string& dir) noexcept;
    NewFile(NewFile&& o) noexcept;
    NewFile& operator=(NewFile&& o) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    std::error_code error() const noexcept { return error_; }
    int fd() const noexcept { return fd_.get(); }
    std::error_code write(std::string_view bytes) noexcept;

    // Puts the file in place of dir/name: owner and mode of the file it replaces (or the
    // policy's mode for a new one), synced, renamed over the name, the directory synced. The
    // name must hold a regular file (EISDIR, EINVAL) and not a symlink (ELOOP): links are
    // resolved before a NewFile is made. On any failure the name keeps what it held. The
    // object holds nothing afterwards.
    std::error_code replace(std::string_view name, const ReplacePolicy& policy);

private:
    void drop() noexcept;

    UniqueFd dir_;
    UniqueFd fd_;
    std::string hidden_;  // the hidden name of a named file; empty while it is unnamed
    std::error_code error_;
};

// The bytes of the file at `path`, replaced by what `edit` makes of them. The edit runs under
// a lock of the real file's path, so that edits by this process never lose each other and an
// edit that checks the current bytes sees what it replaces. A missing file is edited from no
// bytes when the policy creates it. An error returned by `edit` leaves the file as it is and is
// the result. The errors of reading are the system's (ENOENT, EISDIR for a directory, EINVAL
// for another kind of file).
using Editor = std::function<std::error_code(std::string& bytes)>;
std::error_code edit_file(std::string_view path, const Editor& edit, const ReplacePolicy& policy);

// The whole file at `path` replaced by `bytes`, under the same lock.
std::error_code replace_file(std::string_view path, std::string_view bytes, const ReplacePolicy& policy);

// Removes the name at `path` and syncs its directory, so that the removal outlasts a crash. A
// name already gone is no error.
std::error_code remove_file(std::string_view path);

// Whether `name` is one that a replacement of a file named in `bases` may leave in its
// directory when the process is killed between naming its new file and renaming it:
// ".new-<pid>-<n>" as NewFile names it, or ".<base>.new-<pid>-<n>" as older builds did.
bool is_new_file_name(std::string_view name, const std::vector<std::string>& bases);

// The regular files of `dir` with such names (links, directories and every other name are
// never listed), or the error of reading the directory.
struct NewFiles {
    std::vector<std::string> names;
    std::error_code error;
};
NewFiles new_files_in(const std::string& dir, const std::vector<std::string>& bases);

// The paths whose locks are held or awaited now; the registry keeps no others.
std::size_t paths_locked();

}  // namespace webserver::util
