// The bytes of one uploaded file, and the process-wide bound on how many uploads keep theirs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/staged_file.hpp"

namespace webserver::multipart {

// One of the few uploads whose data the process holds at once, in memory or staged in /tmp
// (often a RAM file system itself). Taken when a request that will keep its file
// begins, given back when the last holder of the data goes.
class UploadSlot {
public:
    static constexpr int kMax = 2;

    // A slot, or nullopt when kMax are held already.
    static std::optional<UploadSlot> take() noexcept;
    // Slots held now, for tests.
    static int in_use() noexcept;

    UploadSlot() noexcept = default;  // holds nothing
    UploadSlot(UploadSlot&& o) noexcept;
    UploadSlot& operator=(UploadSlot&& o) noexcept;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    ~UploadSlot();

    explicit operator bool() const noexcept { return held_; }

private:
    void release() noexcept;
    bool held_ = false;
};

// A file as it arrives: held whole in memory as one contiguous run of bytes, or staged on disk
// in the directory where it is to be stored (then the upload's memory is a constant whatever
// its size). In memory it grows in anonymous mappings moved with mremap, so growth never copies
// and never holds the old and the new run at once: memory follows what has arrived, never
// what a client announced.
class FileData {
public:
    FileData() noexcept = default;  // in memory
    // Staged in a private file of `dir`, put in place later by storing take_file().
    static FileData staged_in(std::filesystem::path dir);

    FileData(FileData&& o) noexcept;
    FileData& operator=(FileData&& o) noexcept;
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    ~FileData();

    // In memory, throws std::bad_alloc when no memory can be had. Staged, a failure to write
    // is reported when the file is stored.
    void append(std::string_view bytes);
    // Empties the buffer and gives its memory (or its staged file) back.
    void clear() noexcept;

    // Keeps `slot` for as long as this buffer lives.
    void hold(UploadSlot slot) noexcept { slot_ = std::move(slot); }

    bool staged() const noexcept { return file_.has_value(); }
    // The staged file, to be stored; this keeps only its slot. Empty when in memory.
    util::StagedFile take_file() noexcept;

    std::size_t size() const noexcept { return file_ ? static_cast<std::size_t>(file_->size()) : size_; }
    bool empty() const noexcept { return size() == 0; }
    // The bytes held in memory; none when staged.
    const char* data() const noexcept { return bytes_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {bytes_, size_}; }
    const char* begin() const noexcept { return bytes_; }
    const char* end() const noexcept { return bytes_ + size_; }

    friend bool operator==(const FileData& a, const FileData& b) noexcept { return a.view() == b.view(); }

private:
    void release_memory() noexcept;

    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::optional<util::StagedFile> file_;
    UploadSlot slot_;
};

}  // namespace webserver::multipart
