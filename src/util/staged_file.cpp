/*
 * Keeps at most one NewFile, created by the first non-empty append() or by commit(). A failure
 * goes through fail(), which drops the file and leaves the error set, so open() refuses more
 * writes. clear() lifts that and keeps the directory, while commit() resets the directory as well.
 */
#include "util/staged_file.hpp"

#include <cerrno>
#include <utility>

namespace webserver::util {

// A moved-from optional stays engaged, so the exchange with nullopt is what leaves the source
// without a file.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      file_(std::exchange(o.file_, std::nullopt)),
      size_(std::exchange(o.size_, 0)),
      error_(std::exchange(o.error_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        dir_ = std::move(o.dir_);
        file_ = std::exchange(o.file_, std::nullopt);
        size_ = std::exchange(o.size_, 0);
        error_ = std::exchange(o.error_, {});
    }
    return *this;
}

StagedFile::~StagedFile() = default;

void StagedFile::fail(std::error_code ec) noexcept {
    if (!error_) error_ = ec;
    // What was written goes at once: a full disk is freed again.
    file_.reset();
    size_ = 0;
}

bool StagedFile::open() noexcept {
    if (file_) return true;
    if (error_) return false;
    if (dir_.empty()) {
        fail({ENOENT, std::system_category()});
        return false;
    }
    NewFile file(dir_.string());
    if (std::error_code ec = file.error()) {
        fail(ec);
        return false;
    }
    file_.emplace(std::move(file));
    return true;
}

void StagedFile::append(std::string_view bytes) noexcept {
    if (bytes.empty() || !open()) return;
    if (std::error_code ec = file_->write(bytes)) return fail(ec);
    size_ += bytes.size();
}

void StagedFile::clear() noexcept {
    file_.reset();
    size_ = 0;
    error_ = {};
}

// With nothing appended so far, open() creates the file here, and an empty one is committed.
std::error_code StagedFile::commit(std::string_view name) {
    // Whatever happens, this object holds nothing afterwards.
    const bool opened = open();
    // Taken out before the reset below, which would destroy it.
    std::optional<NewFile> file = std::exchange(file_, std::nullopt);
    const std::error_code kept = error_;
    *this = StagedFile();
    if (!opened) return kept;
    return file->replace(name, kPolicy);
}

}  // namespace webserver::util
