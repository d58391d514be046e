// A worker's static files kept open between requests. A kept descriptor answers for its path
// only while the path still names that very file, unchanged: each lookup stats the path, and
// device, inode, size, mtime, ctime, mode and owner must all equal what was seen when the file
// was opened. While the descriptor is held its inode number cannot be given to another file,
// so equal numbers mean the same file; ctime moves on every write, chmod, chown, link, unlink
// and rename of it. Change notifications would not do: they arrive after the change.
//
// One cache per worker, touched only on the worker's thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.hpp"

namespace webserver::http {

class FileFields;

class OpenFileCache {
public:
    // The served tree is the interface's templates, scripts, style sheets and fonts (about 40
    // files, the largest Font Awesome's SVG font at 434 KiB) and the diagnostics a user
    // downloads from /web/public. 64 entries hold all of them, at 64 descriptors per worker.
    // Larger files are archives and daemon logs fetched once, where an open costs nothing next
    // to the transfer and a held descriptor would keep a deleted file's blocks until the sweep.
    struct Bounds {
        std::size_t entries = 64;
        std::uint64_t file_size = 512 * 1024;
    };

    // How a file was opened: beneath a served directory, where no symlink could lead out, or
    // by its path alone. A served directory takes only the former.
    enum class Opened : std::uint8_t { Beneath, ByPath };

    struct File {
        std::shared_ptr<const UniqueFd> fd;
        struct stat seen;  // at open
        // What answers say about the file, made by the first one that uses it; they hold
        // for as long as the entry answers for its path.
        mutable std::shared_ptr<const FileFields> fields;
    };

    OpenFileCache();
    explicit OpenFileCache(Bounds bounds) : bounds_(bounds) {}
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The kept file of an absolute path, or nullptr. A kept file the path no longer names as
    // it was is let go. The pointer is valid until the cache is next changed.
    const File* find(std::string_view path, Opened how) { return find(path, how, -1, nullptr); }
    // The same, with the path checked as `relative` beneath the directory descriptor `dir`
    // (a served root, which the path goes through): fewer components for the kernel to walk.
    // dir < 0 checks the absolute path.
    const File* find(std::string_view path, Opened how, int dir, const char* relative);

    // Keeps a regular file just opened by `path`, `seen` being its fstat: `fd` moves into the
    // returned descriptor. nullptr, and `fd` untouched, when the file is too large, the cache
    // is full or the path is not absolute.
    std::shared_ptr<const UniqueFd> keep(std::string_view path, UniqueFd& fd,
                                         const struct stat& seen, Opened how);

    // Lets go of the files whose path names another file or none by now, and of those not
    // asked for since the last sweep: an idle worker ends up holding no descriptor.
    void sweep();
    void clear() noexcept { files_.clear(); }
    bool empty() const noexcept { return files_.empty(); }
    std::size_t size() const noexcept { return files_.size(); }

    // Requests that arrived in one read: a file checked (or opened) for one of them is not
    // checked again for another. Every one of them was sent before that check, so none is
    // answered with a file older than what the path named when it was sent; a request that
    // comes in a later read is checked again. A null cache makes this a no-op.
    class Batch {
    public:
        explicit Batch(OpenFileCache* cache) noexcept;
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        OpenFileCache* cache_;
        std::uint64_t previous_;
    };

    // The cache of the worker whose loop runs the current handler; nullptr anywhere else
    // (blocking work, tools, tests without a worker), where files are opened per request.
    static OpenFileCache* current() noexcept;

    // Makes a cache current on this thread for the scope's life.
    class Use {
    public:
        explicit Use(OpenFileCache& cache) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        OpenFileCache* previous_;
    };

private:
    struct Entry : File {
        Opened how;
        bool used;
        std::uint64_t checked_in = 0;  // the batch that last checked it
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };

    Bounds bounds_;
    std::uint64_t batches_ = 0;  // batches begun
    std::uint64_t batch_ = 0;    // the one open now; 0 for none
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> files_;
};

}  // namespace webserver::http
