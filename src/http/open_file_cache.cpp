#include "http/open_file_cache.hpp"

#include <fcntl.h>

namespace webserver::http {

namespace {

thread_local OpenFileCache* current_cache = nullptr;

bool unchanged(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// The path names the kept file as it was. A path that leads through a symlink lands on the
// same inode only if that inode is the kept one, unchanged, and so still linked where it was
// opened. The keys are absolute, so the cache holds no directory descriptor: a lookup may name
// one of the caller's, and any directory it names the file through gives the same answer.
bool still_names(int dir, const char* path, const struct stat& seen) noexcept {
    struct stat now {};
    return ::fstatat(dir, path, &now, 0) == 0 && unchanged(now, seen);
}

}  // namespace

OpenFileCache::OpenFileCache() : OpenFileCache(Bounds{}) {}

const OpenFileCache::File* OpenFileCache::find(std::string_view path, Opened how, int dir,
                                               const char* relative) {
    auto it = files_.find(path);
    if (it == files_.end()) return nullptr;
    Entry& e = it->second;
    if (how == Opened::Beneath && e.how != Opened::Beneath) return nullptr;
    if (batch_ != 0 && e.checked_in == batch_) {
        e.used = true;
        return &e;
    }
    const bool checked = dir >= 0 && relative && *relative
                             ? still_names(dir, relative, e.seen)
                             : still_names(AT_FDCWD, it->first.c_str(), e.seen);
    if (!checked) {
        files_.erase(it);
        return nullptr;
    }
    e.used = true;
    e.checked_in = batch_;
    return &e;
}

std::shared_ptr<const UniqueFd> OpenFileCache::keep(std::string_view path, UniqueFd& fd,
                                                    const struct stat& seen, Opened how) {
    if (!fd || path.empty() || path.front() != '/' || !S_ISREG(seen.st_mode) ||
        std::uint64_t(seen.st_size) > bounds_.file_size)
        return nullptr;
    auto it = files_.find(path);
    // Full: the files already kept stay; the sweep makes room once they go unused.
    if (it == files_.end() && files_.size() >= bounds_.entries) return nullptr;
    auto shared = std::make_shared<const UniqueFd>(std::move(fd));
    Entry e{{shared, seen}, how, true, batch_};
    if (it == files_.end())
        files_.emplace(std::string(path), std::move(e));
    else
        it->second = std::move(e);
    return shared;
}

void OpenFileCache::sweep() {
    for (auto it = files_.begin(); it != files_.end();) {
        Entry& e = it->second;
        if (!e.used || !still_names(AT_FDCWD, it->first.c_str(), e.seen)) {
            it = files_.erase(it);
        } else {
            e.used = false;
            ++it;
        }
    }
}

OpenFileCache::Batch::Batch(OpenFileCache* cache) noexcept
    : cache_(cache), previous_(cache ? cache->batch_ : 0) {
    if (cache_) cache_->batch_ = ++cache_->batches_;
}

OpenFileCache::Batch::~Batch() {
    if (cache_) cache_->batch_ = previous_;
}

OpenFileCache* OpenFileCache::current() noexcept { return current_cache; }

OpenFileCache::Use::Use(OpenFileCache& cache) noexcept : previous_(current_cache) {
    current_cache = &cache;
}

OpenFileCache::Use::~Use() { current_cache = previous_; }

}  // namespace webserver::http
