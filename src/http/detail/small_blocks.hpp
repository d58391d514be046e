// Memory for the many small, short-lived objects a library makes per request (nghttp2: a stream,
// the items of its frames, header buffers), kept in this thread's own lists by size. With many
// streams at once they outnumber malloc's per-thread cache, and each then costs a trip through
// the arena; from these lists a block costs a few instructions. Blocks above the largest class
// go to malloc. A block may be freed on another thread than the one that made it.
#pragma once

#include <cstddef>

namespace webserver::http::detail::small_blocks {

void* allocate(std::size_t size) noexcept;
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
void* reallocate(void* block, std::size_t size) noexcept;
void release(void* block) noexcept;

}  // namespace webserver::http::detail::small_blocks
