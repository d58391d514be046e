#include "http/detail/small_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace webserver::http::detail {
namespace {

void fill(void* block, std::size_t size, unsigned char seed) {
    auto* p = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(seed + i * 7);
}
bool holds(const void* block, std::size_t size, unsigned char seed) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    return true;
}

// Growing and shrinking across the classes and past the largest keeps the bytes that fit, and
// every block is aligned as malloc's.
TEST(SmallBlocks, ReallocateKeepsTheBytesThatFit) {
    struct Case {
        std::size_t from, to;
    };
    for (const Case& c : {Case{1, 16}, Case{16, 17}, Case{17, 512}, Case{512, 513}, Case{100, 5000},
                          Case{5000, 9000}, Case{9000, 300}, Case{5000, 513}, Case{300, 20},
                          Case{0, 40}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void* a = small_blocks::allocate(c.from);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
        fill(a, c.from, 3);
        void* b = small_blocks::reallocate(a, c.to);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
        EXPECT_TRUE(holds(b, std::min(c.from, c.to), 3));
        fill(b, c.to, 9);  // the whole new size is writable (ASan checks the bounds)
        small_blocks::release(b);
    }
}

// A freed block comes back for the next request of its class, zeroed when asked; blocks alive
// at once never overlap.
TEST(SmallBlocks, BlocksAreReusedAndNeverShared) {
    std::vector<void*> live;
    for (std::size_t size : {8u, 24u, 24u, 200u, 512u, 700u}) {
        void* b = small_blocks::allocate(size);
        fill(b, size, static_cast<unsigned char>(size));
        live.push_back(b);
    }
    const std::size_t sizes[] = {8, 24, 24, 200, 512, 700};
    for (std::size_t i = 0; i < live.size(); ++i)
        EXPECT_TRUE(holds(live[i], sizes[i], static_cast<unsigned char>(sizes[i]))) << i;

    void* freed = live[1];
    small_blocks::release(freed);
    void* again = small_blocks::allocate_zeroed(3, 7);
    EXPECT_EQ(again, freed) << "the class's last freed block is handed out first";
    EXPECT_EQ(std::memcmp(again, std::string(21, '\0').data(), 21), 0);
    live[1] = again;
    for (void* b : live) small_blocks::release(b);
    small_blocks::release(nullptr);
    EXPECT_EQ(small_blocks::allocate_zeroed(SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
}  // namespace webserver::http::detail
