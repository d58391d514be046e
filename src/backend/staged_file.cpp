/*
 * Collects bytes in a temporary file inside the target directory, then renames it over the final
 * name, so a reader opening that name gets the old content or the whole new one. append() opens
 * the file on first use; a failure stays in error_ and blocks further writes until clear() or
 * commit(). commit() checks what holds the target name, takes over its owner and mode, links an
 * unnamed file under a hidden name and renames that. A non-empty name_ tells drop() that a
 * directory entry must be removed.
 */
#include "backend/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace webserver::backend {

namespace {

std::string hidden_name() {
    // The process id separates processes and the atomic counter separates threads, as in
    // ".staged-812-0" and ".staged-812-1". A file left by an earlier process with the same id can
    // still collide, so both users of this name retry on EEXIST.
    static std::atomic<unsigned> counter{0};
    return ".staged-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// The umask cannot be read without setting it, and setting it races with other threads that
// create files; the kernel shows it here instead.
mode_t process_umask() {
    // Read once per process: a umask changed after the first call is not noticed.
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // The value starts after the six characters of "Umask:"; strtoul skips the blank and
            // reads it as octal, so "0022" becomes 022.
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

}  // namespace

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      dir_fd_(std::move(o.dir_fd_)),
      fd_(std::move(o.fd_)),
      name_(std::exchange(o.name_, {})),
      size_(std::exchange(o.size_, 0)),
      error_(std::exchange(o.error_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        // Must come before dir_fd_ is replaced: the hidden name is relative to the old directory.
        drop();
        dir_ = std::move(o.dir_);
        dir_fd_ = std::move(o.dir_fd_);
        fd_ = std::move(o.fd_);
        name_ = std::exchange(o.name_, {});
        size_ = std::exchange(o.size_, 0);
        error_ = std::exchange(o.error_, {});
    }
    return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() noexcept {
    if (!name_.empty()) ::unlinkat(dir_fd_.get(), name_.c_str(), 0);
    name_.clear();
    fd_ = http::UniqueFd();
    size_ = 0;
}

void StagedFile::fail(int code) noexcept {
    if (!error_) error_ = std::error_code(code, std::system_category());
    drop();
}

bool StagedFile::open() noexcept {
    if (fd_) return true;
    if (error_) return false;
    if (dir_.empty()) {
        fail(ENOENT);
        return false;
    }
    if (!dir_fd_) dir_fd_ = http::UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) {
        fail(errno);
        return false;
    }
    fd_ = http::UniqueFd(::openat(dir_fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_) return true;
    // These errors mean that O_TMPFILE is not supported here, so a named file is tried; others,
    // such as ENOSPC, are final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail(errno);
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = hidden_name();
        fd_ = http::UniqueFd(
            ::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_) {
            name_ = std::move(name);
            return true;
        }
        // A taken name gets another try; attempt 101, the 102nd name, is the last.
        if (errno != EEXIST || attempt > 100) {
            fail(errno);
            return false;
        }
    }
}

void StagedFile::append(std::string_view bytes) noexcept {
    if (bytes.empty() || !open()) return;
    if (std::error_code ec = http::write_all(fd_.get(), bytes)) return fail(ec.value());
    size_ += bytes.size();
}

void StagedFile::clear() noexcept {
    drop();
    error_ = {};
}

std::error_code StagedFile::commit(std::string_view name) {
    // Whatever happens, this object holds nothing afterwards.
    auto done = [this](std::error_code ec) {
        *this = StagedFile();
        return ec;
    };
    auto failed = [&](int code) {
        fail(code);
        return done(error_);
    };
    // With nothing appended this creates an empty file, so the target becomes empty; after an
    // earlier failure it returns the kept error.
    if (!open()) return done(error_);

    const std::string target(name);
    // fchmod ignores the umask, so it is applied by hand: with 022, 0666 becomes 0644.
    mode_t mode = 0666 & ~process_umask();
    struct stat st;
    if (::fstatat(dir_fd_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return failed(ELOOP);
        if (S_ISDIR(st.st_mode)) return failed(EISDIR);
        if (!S_ISREG(st.st_mode)) return failed(EINVAL);
        // A second link would keep the old content under another name.
        if (st.st_nlink != 1) return failed(EMLINK);
        // As if the file had been rewritten in place. Owner before mode: a change of owner
        // clears the set-id bits.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
            ::fchown(fd_.get(), st.st_uid, st.st_gid) != 0)
            return failed(errno);
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    // Done before the rename, so the final name never shows the private mode 0600.
    if (::fchmod(fd_.get(), mode) != 0) return failed(errno);

    // Skipped when open() already made a named file. linkat cannot replace an existing name, hence
    // the detour through a hidden one that renameat can move over the target.
    for (int attempt = 0; name_.empty(); ++attempt) {
        std::string hidden = hidden_name();
        if (::linkat(fd_.get(), "", dir_fd_.get(), hidden.c_str(), AT_EMPTY_PATH) == 0) {
            name_ = std::move(hidden);
            break;
        }
        // Without the capability for AT_EMPTY_PATH the descriptor's /proc link works.
        if (errno != EEXIST) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
            if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_.get(), hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = std::move(hidden);
                break;
            }
        }
        if (errno != EEXIST || attempt > 100) return failed(errno);
    }
    if (::renameat(dir_fd_.get(), name_.c_str(), dir_fd_.get(), target.c_str()) != 0) return failed(errno);
    // The name is the target's now: nothing of ours is left to remove.
    name_.clear();
    return done({});
}

}  // namespace webserver::backend
