/*
 * Replaces, edits and removes files by name so that the name goes from the old content to the new
 * in a single rename. An edit resolves the path to a real directory and a name, takes that path's
 * in-process lock, reads the bytes, lets the callback change them, and hands them to a NewFile,
 * which is written, given owner and mode, synced and renamed. The lock registry is the state
 * shared between threads. Failures travel back as error codes, while descriptors, locks and
 * leftover hidden names are released by destructors. The last functions recognise and list hidden
 * names left in a directory.
 */
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace webserver::util {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// The process id separates running processes and the counter separates calls within one. A
// leftover from an earlier process with the same id can still collide, so callers retry on EEXIST.
std::string hidden_name() {
    static std::atomic<unsigned> counter{0};
    return ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// One lock per real path, held by those who edit it; an entry lives while someone holds or
// waits for it.
class PathLock {
public:
    explicit PathLock(const std::string& path) {
        {
            // The user count goes up under the registry mutex before the wait below, so the entry
            // cannot be erased while this thread is waiting for it.
            std::lock_guard guard(registry_mutex());
            entry_ = &registry()[path];
            ++entry_->users;
            key_ = path;
        }
        // Locked outside the registry mutex: waiting for one path must not hold up threads that
        // work on others.
        entry_->mutex.lock();
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    ~PathLock() {
        // Unlocking first is fine because this user is still counted, which keeps the entry alive
        // until the decrement below. The last user erases it.
        entry_->mutex.unlock();
        std::lock_guard guard(registry_mutex());
        if (--entry_->users == 0) registry().erase(key_);
    }

    static std::size_t held() {
        std::lock_guard guard(registry_mutex());
        return registry().size();
    }

private:
    struct Entry {
        std::mutex mutex;
        std::size_t users = 0;
    };
    // Node-based: an entry stays where it is while others come and go.
    static std::unordered_map<std::string, Entry>& registry() {
        static std::unordered_map<std::string, Entry> entries;
        return entries;
    }
    static std::mutex& registry_mutex() {
        static std::mutex m;
        return m;
    }

    Entry* entry_ = nullptr;
    std::string key_;
};

// ELOOP can come out only for a stat taken without following links; after a followed one the
// link's target is judged instead.
std::error_code regular_file(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
    return {};
}

// Where a path's file lives: the directory's real path and the name in it.
struct Place {
    std::string dir;
    std::string name;
    std::string key() const { return dir == "/" ? dir + name : dir + "/" + name; }
};

std::error_code real_path(const std::string& path, std::string& out) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return os_error(errno);
    out = resolved;
    std::free(resolved);
    return {};
}

// With Follow, a path "conf/a" that links to "/srv/b" gives dir "/srv" and name "b". With Refuse
// just the directory is resolved, so a link stays as the name and is turned down later with ELOOP.
// A dangling link under Follow with create ends the same way.
std::error_code place_of(std::string_view path, const ReplacePolicy& policy, Place& place) {
    std::string p(path);
    if (policy.symlink == ReplacePolicy::Symlink::Follow) {
        std::string real;
        if (std::error_code ec = real_path(p, real); !ec) {
            p = std::move(real);
        } else if (ec.value() != ENOENT || !policy.create) {
            return ec;
        }
        // A file yet to be created: its directory resolved below, so that its lock is the
        // same before and after it exists.
    }
    const std::size_t slash = p.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/x/a" gives "/x". A trailing slash as in "x/" leaves an
    // empty name, refused below as a directory.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    place.name = p.substr(slash == std::string::npos ? 0 : slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..") return os_error(EISDIR);
    return real_path(dir, place.dir);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        // Only a write of nothing returns nothing; never wait on it for good.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        // After a short write the loop goes on with the rest: 4 of 10 bytes written leaves 6 for
        // the next call.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// On an error, what was read before it stays appended to the output.
std::error_code read_all(int fd, std::string& out) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            return {};
        else if (errno != EINTR)
            return os_error(errno);
    }
}

NewFile::NewFile(const std::string& dir) noexcept {
    dir_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) {
        error_ = os_error(errno);
        return;
    }
    fd_ = UniqueFd(::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_) return;
    // These three errors can mean that the kernel or file system has no O_TMPFILE, so a named file
    // is tried instead. Another error, such as EACCES, is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error_ = os_error(errno);
        return;
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = hidden_name();
        fd_ = UniqueFd(::openat(dir_.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_) {
            // Recorded only once O_EXCL has created the file, so drop() cannot unlink a name that
            // belongs to someone else.
            hidden_ = std::move(name);
            return;
        }
        if (errno != EEXIST || attempt > 100) {
            error_ = os_error(errno);
            return;
        }
    }
}

// The exchange leaves the source's hidden name empty for certain, which a plain string move does
// not promise; otherwise two objects could claim the same name.
NewFile::NewFile(NewFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      hidden_(std::exchange(o.hidden_, {})),
      error_(std::exchange(o.error_, {})) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
    if (this != &o) {
        // Must come before dir_ is overwritten, since the old hidden name is removed relative to
        // the old directory.
        drop();
        dir_ = std::move(o.dir_);
        fd_ = std::move(o.fd_);
        hidden_ = std::exchange(o.hidden_, {});
        error_ = std::exchange(o.error_, {});
    }
    return *this;
}

NewFile::~NewFile() { drop(); }

// An unnamed file needs no unlink: it disappears when its descriptor closes.
void NewFile::drop() noexcept {
    if (!hidden_.empty()) ::unlinkat(dir_.get(), hidden_.c_str(), 0);
    hidden_.clear();
    fd_ = UniqueFd();
}

std::error_code NewFile::write(std::string_view bytes) noexcept {
    // A failed constructor shows up here with its own error, so callers may skip error(). EBADF is
    // for an object that was default-made, moved from or already used by replace().
    if (!fd_) return error_ ? error_ : os_error(EBADF);
    return write_all(fd_.get(), bytes);
}

std::error_code NewFile::replace(std::string_view name, const ReplacePolicy& policy) {
    // Empties the object on every return, which also unlinks a hidden name still set. The returned
    // error is built before this runs, so the cleanup cannot change the errno it reports.
    struct Done {
        NewFile& file;
        ~Done() { file = NewFile(); }
    } done{*this};
    if (!fd_) return error_ ? error_ : os_error(EBADF);

    const std::string target(name);
    mode_t mode = policy.new_mode;
    struct stat st;
    // Checked here again even after edit_file() did so, because another program may have changed
    // the name in between.
    if (::fstatat(dir_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::error_code ec = regular_file(st)) return ec;
        if (st.st_nlink != 1 && policy.hard_link == ReplacePolicy::HardLink::Refuse) return os_error(EMLINK);
        // Owner before mode: a change of owner clears the set-id bits.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
            ::fchown(fd_.get(), st.st_uid, st.st_gid) != 0)
            return os_error(errno);
        // Keeps the permission, set-id and sticky bits and drops the file type: 0100640 becomes
        // 0640.
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return os_error(errno);
    } else if (!policy.create) {
        // Gone meanwhile: whoever removed it meant it.
        return os_error(ENOENT);
    }
    if (::fchmod(fd_.get(), mode) != 0) return os_error(errno);
    // The content has to reach the disk before the rename, or a crash could leave the name
    // pointing at an incomplete file.
    if (::fsync(fd_.get()) != 0) return os_error(errno);

    // linkat cannot overwrite an existing name, so an unnamed file first gets a hidden one that
    // renameat can move over the target. A file created under a hidden name skips the loop.
    for (int attempt = 0; hidden_.empty(); ++attempt) {
        std::string hidden = hidden_name();
        if (::linkat(fd_.get(), "", dir_.get(), hidden.c_str(), AT_EMPTY_PATH) == 0) {
            hidden_ = std::move(hidden);
            break;
        }
        // Without the capability for AT_EMPTY_PATH the descriptor's /proc link works.
        if (errno != EEXIST) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
            if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                hidden_ = std::move(hidden);
                break;
            }
        }
        // errno belongs to the last linkat that ran. A taken name is retried with the next counter
        // value, up to attempt 101.
        if (errno != EEXIST || attempt > 100) return os_error(errno);
    }
    if (::renameat(dir_.get(), hidden_.c_str(), dir_.get(), target.c_str()) != 0) return os_error(errno);
    // The name is the target's now: nothing of ours is left to remove.
    hidden_.clear();
    // The rename is durable only once the directory is. The new content is in place, so a
    // failure here is reported but cannot be undone.
    if (::fsync(dir_.get()) != 0) return os_error(errno);
    return {};
}

std::error_code edit_file(std::string_view path, const Editor& edit, const ReplacePolicy& policy) {
    Place place;
    if (std::error_code ec = place_of(path, policy, place)) return ec;
    // Taken before the file is opened, so the bytes read include the last edit this process made.
    // It is released after the replacement object is gone.
    PathLock lock(place.key());

    UniqueFd dir(::open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_error(errno);
    std::string bytes;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; regular_file() then refuses
    // it.
    UniqueFd file(::openat(dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file) {
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return os_error(errno);
        if (std::error_code ec = regular_file(st)) return ec;
        if (st.st_nlink != 1 && policy.hard_link == ReplacePolicy::HardLink::Refuse) return os_error(EMLINK);
        if (std::error_code ec = read_all(file.get(), bytes)) return ec;
        file = UniqueFd();
    } else if (errno != ENOENT || !policy.create) {
        return os_error(errno);
    }

    // Runs with the path lock held, and that lock is not recursive: the callback must not edit or
    // replace the same path.
    if (std::error_code ec = edit(bytes)) return ec;
    NewFile replacement(place.dir);
    if (std::error_code ec = replacement.write(bytes)) return ec;
    return replacement.replace(place.name, policy);
}

std::error_code replace_file(std::string_view path, std::string_view bytes, const ReplacePolicy& policy) {
    // Lets a missing file get past place_of(). The caller's own policy goes to replace(), which
    // still answers ENOENT if it does not create.
    ReplacePolicy any = policy;
    any.create = true;
    Place place;
    if (std::error_code ec = place_of(path, any, place)) return ec;
    PathLock lock(place.key());
    NewFile replacement(place.dir);
    if (std::error_code ec = replacement.write(bytes)) return ec;
    return replacement.replace(place.name, policy);
}

std::error_code remove_file(std::string_view path) {
    const std::string p(path);
    const std::size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    // unlink acts on the name itself, so a symlink goes and its target stays. When the name is
    // already gone the directory is still synced, which makes an earlier removal durable; a
    // missing directory is an error at the open.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return os_error(errno);
    if (::fsync(d.get()) != 0) return os_error(errno);
    return {};
}

namespace {

// A decimal number as std::to_string writes one: digits, no leading zero but in "0" itself.
bool is_number(std::string_view s) {
    // Twenty digits are enough for any unsigned 64-bit value. The text is never converted, so it
    // cannot overflow.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "new-<pid>-<n>"
bool is_new_suffix(std::string_view s) {
    if (s.substr(0, 4) != "new-") return false;
    s.remove_prefix(4);
    const std::size_t dash = s.find('-');
    // Split at the first dash: "12-3" passes, while "12-3-4" fails because "3-4" is not a number.
    return dash != std::string_view::npos && is_number(s.substr(0, dash)) && is_number(s.substr(dash + 1));
}

}  // namespace

// With base "a", both ".new-12-3" and ".a.new-12-3" match. The length test in the loop comes first
// so that the index after the base stays within the name.
bool is_new_file_name(std::string_view name, const std::vector<std::string>& bases) {
    if (name.empty() || name[0] != '.') return false;
    name.remove_prefix(1);
    if (is_new_suffix(name)) return true;
    for (const std::string& base : bases)
        if (!base.empty() && name.size() > base.size() + 1 && name.substr(0, base.size()) == base &&
            name[base.size()] == '.' && is_new_suffix(name.substr(base.size() + 1)))
            return true;
    return false;
}

NewFiles new_files_in(const std::string& dir, const std::vector<std::string>& bases) {
    NewFiles found;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        found.error = os_error(errno);
        return found;
    }
    DIR* stream = ::fdopendir(fd.get());
    if (!stream) {
        found.error = os_error(errno);
        return found;
    }
    // Released only after fdopendir succeeded; until then the UniqueFd closes the descriptor on
    // the error return.
    const int dir_fd = fd.release();  // closedir closes it
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // to tell them apart. It is cleared again in the loop because fstatat may set it.
    errno = 0;
    while (const dirent* e = ::readdir(stream)) {
        struct stat st {};
        if (is_new_file_name(e->d_name, bases) && ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            found.names.emplace_back(e->d_name);
        errno = 0;
    }
    // The names found before the failure stay in the result beside the error.
    if (errno != 0) found.error = os_error(errno);
    ::closedir(stream);
    return found;
}

// Counts paths, not threads: one holder and two waiters on the same path make 1.
std::size_t paths_locked() { return PathLock::held(); }

}  // namespace webserver::util
