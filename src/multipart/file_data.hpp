// The bytes of one uploaded file, and the process-wide bound on how many uploads keep theirs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace webserver::multipart {

// One of the few uploads whose data the process holds at once. Taken when a request that will
// keep its file begins, given back when the last holder of the data goes.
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

// A file held whole in memory as one contiguous run of bytes. It grows in anonymous mappings
// moved with mremap, so growth never copies and never holds the old and the new run at once:
// memory follows what has arrived, never what a client announced.
class FileData {
public:
    FileData() noexcept = default;
    FileData(FileData&& o) noexcept;
    FileData& operator=(FileData&& o) noexcept;
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    ~FileData();

    // Throws std::bad_alloc when no memory can be had.
    void append(std::string_view bytes);
    // Empties the buffer and gives its memory back.
    void clear() noexcept;

    // Keeps `slot` for as long as this buffer lives.
    void hold(UploadSlot slot) noexcept { slot_ = std::move(slot); }

    const char* data() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {bytes_, size_}; }
    const char* begin() const noexcept { return bytes_; }
    const char* end() const noexcept { return bytes_ + size_; }

    friend bool operator==(const FileData& a, const FileData& b) noexcept { return a.view() == b.view(); }

private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    UploadSlot slot_;
};

}  // namespace webserver::multipart
