// A file written in the directory it belongs to, seen under its name only once it is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/file.hpp"

namespace webserver::util {

// An upload's file: a NewFile of the directory, made at the first write, so that its
// name is untouched until commit() and a StagedFile dropped uncommitted leaves nothing.
//
// Writes are plain write() calls into the page cache, which an event loop may make; only
// commit() syncs, and it runs where blocking is allowed.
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

    // Names the file dir/name, replacing what was there, with kPolicy: the name may hold only a
    // regular file of one link: a symlink (ELOOP), a directory (EISDIR), anything else that is
    // not a regular file (EINVAL) or a file with other links (EMLINK) is left as it is, and so
    // is the name on any failure. The file takes the mode and owner of the one it replaces, or
    // mode 0644. Afterwards this object holds nothing.
    std::error_code commit(std::string_view name);

    static constexpr ReplacePolicy kPolicy{ReplacePolicy::Symlink::Refuse,
                                                 ReplacePolicy::HardLink::Refuse, true, 0644};

private:
    bool open() noexcept;
    void fail(std::error_code ec) noexcept;

    std::filesystem::path dir_;
    std::optional<NewFile> file_;
    std::uint64_t size_ = 0;
    std::error_code error_;
};

}  // namespace webserver::util
