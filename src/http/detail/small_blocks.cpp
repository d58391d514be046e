/*
 * Rounds each small request up to a multiple of 16 bytes and serves it from the calling thread's
 * free list for that size, or from malloc when that list is empty. The class stored in front of a
 * block travels with it, so release and reallocate need no size from the caller. A released block
 * joins the lists of the thread that releases it, and no lock is needed.
 */
#include "http/detail/small_blocks.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace webserver::http::detail::small_blocks {

namespace {

// In front of every block: its class, or kLarge. The header keeps the block as aligned as
// malloc's own.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 32;  // blocks of up to 512 bytes
constexpr std::size_t kLarge = kClasses;
// Kept at most, per thread; more goes back to malloc.
constexpr std::size_t kKeepBytes = 256 * 1024;

constexpr std::size_t class_bytes(std::size_t c) { return (c + 1) * kGrain; }

struct Free {
    Free* next;
};

struct Lists {
    std::array<Free*, kClasses> head{};
    std::size_t kept = 0;

    ~Lists() {
        for (Free*& h : head)
            while (h) std::free(std::exchange(h, h->next));
    }
};

thread_local Lists lists;

std::size_t& class_of(void* block) noexcept {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeader);
}

void* with_header(void* raw, std::size_t c) noexcept {
    if (!raw) return nullptr;
    *static_cast<std::size_t*>(raw) = c;
    return static_cast<char*>(raw) + kHeader;
}

}  // namespace

void* allocate(std::size_t size) noexcept {
    if (size > class_bytes(kClasses - 1)) {
        if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
        return with_header(std::malloc(kHeader + size), kLarge);
    }
    // Sizes 1 to 16 give class 0, 17 gives 16 / 16 = 1 and 512 gives 31; for zero, size - 1 would
    // wrap.
    const std::size_t c = size == 0 ? 0 : (size - 1) / kGrain;
    if (Free* f = lists.head[c]) {
        lists.head[c] = f->next;
        lists.kept -= kHeader + class_bytes(c);
        return with_header(f, c);
    }
    return with_header(std::malloc(kHeader + class_bytes(c)), c);
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
    // A wrapped product would yield a block smaller than asked for; testing size first avoids a
    // division by zero.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    void* block = allocate(count * size);
    if (block) std::memset(block, 0, count * size);
    return block;
}

void release(void* block) noexcept {
    if (!block) return;
    const std::size_t c = class_of(block);
    void* raw = static_cast<char*>(block) - kHeader;
    if (c == kLarge || lists.kept + kHeader + class_bytes(c) > kKeepBytes) return std::free(raw);
    lists.kept += kHeader + class_bytes(c);
    // The link overwrites the class in the header, which is why allocate writes it again on reuse.
    lists.head[c] = new (raw) Free{lists.head[c]};
}

void* reallocate(void* block, std::size_t size) noexcept {
    if (!block) return allocate(size);
    const std::size_t c = class_of(block);
    if (c == kLarge) {
        if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
        if (size > class_bytes(kClasses - 1))
            return with_header(std::realloc(static_cast<char*>(block) - kHeader, kHeader + size),
                               kLarge);
    } else if (size <= class_bytes(c)) {
        // The block keeps its class even when it shrinks, so it can grow back in place.
        return block;
    }
    // Reached when a small block outgrows its class or a large one shrinks to 512 bytes or less.
    // On failure the old block stays valid.
    void* moved = allocate(size);
    if (!moved) return nullptr;
    // A large block that shrinks into a class keeps what fits; its own size is not recorded.
    std::memcpy(moved, block, c == kLarge ? size : class_bytes(c));
    release(block);
    return moved;
}

}  // namespace webserver::http::detail::small_blocks
