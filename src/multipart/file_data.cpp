/*
 * Keeps one upload's bytes in one of two places and bounds how many uploads may hold a slot at
 * once. staged_in fixes the choice at the start: with file_ set, append passes the bytes to it,
 * otherwise they go into an anonymous mapping that grows on demand. The slot travels with the data
 * on a move and returns to the shared counter when its holder is destroyed or assigned over.
 */
#include "multipart/file_data.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace webserver::multipart {

namespace {

std::atomic<int> slots_in_use{0};

constexpr std::size_t kFirstCapacity = 64 * 1024;

std::size_t page_size() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

std::optional<UploadSlot> UploadSlot::take() noexcept {
    int n = slots_in_use.load();
    while (n < kMax) {
        // A failed exchange reloads n, so the bound is checked again against the current count;
        // two threads that both saw 1 cannot both raise it to 2.
        if (slots_in_use.compare_exchange_weak(n, n + 1)) {
            UploadSlot slot;
            slot.held_ = true;
            return slot;
        }
    }
    return std::nullopt;
}

int UploadSlot::in_use() noexcept { return slots_in_use.load(); }

UploadSlot::UploadSlot(UploadSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}

UploadSlot& UploadSlot::operator=(UploadSlot&& o) noexcept {
    if (this != &o) {
        release();
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

UploadSlot::~UploadSlot() { release(); }

void UploadSlot::release() noexcept {
    // The exchange lets only the holder lower the counter, and only once; an empty or moved-from
    // slot changes nothing.
    if (std::exchange(held_, false)) slots_in_use.fetch_sub(1);
}

FileData FileData::staged_in(std::filesystem::path dir) {
    FileData d;
    d.file_.emplace(std::move(dir));
    return d;
}

FileData::FileData(FileData&& o) noexcept
    : bytes_(std::exchange(o.bytes_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      file_(std::exchange(o.file_, std::nullopt)),
      slot_(std::move(o.slot_)) {}

FileData& FileData::operator=(FileData&& o) noexcept {
    if (this != &o) {
        release_memory();
        bytes_ = std::exchange(o.bytes_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        file_ = std::exchange(o.file_, std::nullopt);
        slot_ = std::move(o.slot_);
    }
    return *this;
}

FileData::~FileData() { release_memory(); }

util::StagedFile FileData::take_file() noexcept {
    if (!file_) return {};
    util::StagedFile f = std::move(*file_);
    // A moved-from optional still counts as set; without the reset staged() would stay true.
    file_.reset();
    return f;
}

void FileData::append(std::string_view bytes) {
    if (file_) return file_->append(bytes);
    if (bytes.empty()) return;
    const std::size_t needed = size_ + bytes.size();
    if (needed < size_) throw std::bad_alloc();
    if (needed > capacity_) {
        // Doubling keeps the number of remaps logarithmic; untouched pages of the mapping
        // cost no memory.
        std::size_t want = std::max({needed, capacity_ * 2, kFirstCapacity});
        // Rounded up to whole pages: with 65536 bytes held and 100000 arriving, 165536 are needed,
        // which 4096-byte pages make 167936.
        want = (want + page_size() - 1) / page_size() * page_size();
        void* p = bytes_ == nullptr
                      ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(bytes_, capacity_, want, MREMAP_MAYMOVE);
        // The fields change only after this check, so a failed growth leaves the earlier bytes and
        // their mapping intact.
        if (p == MAP_FAILED) throw std::bad_alloc();
        bytes_ = static_cast<char*>(p);
        capacity_ = want;
    }
    std::memcpy(bytes_ + size_, bytes.data(), bytes.size());
    size_ = needed;
}

void FileData::clear() noexcept {
    release_memory();
    if (file_) file_->clear();
}

void FileData::release_memory() noexcept {
    if (bytes_ != nullptr) ::munmap(bytes_, capacity_);
    bytes_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace webserver::multipart
