#include "http/detail/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace webserver::http::detail {
namespace {

TEST(Admission, CapsPerAddressAndOverallAndGivesPlacesBack) {
    Admission admission;
    std::vector<std::shared_ptr<void>> held;
    for (std::size_t i = 0; i < Admission::kMaxPerAddress; ++i) held.push_back(admission.admit("192.0.2.1"));
    for (const auto& p : held) ASSERT_TRUE(p);
    EXPECT_FALSE(admission.admit("192.0.2.1"));   // that address is full
    EXPECT_TRUE(admission.admit("192.0.2.2"));    // another is not (its place ends here)

    held.pop_back();  // one connection of the full address ends
    held.push_back(admission.admit("192.0.2.1"));
    EXPECT_TRUE(held.back());

    // Fill the server from many addresses: the next one is refused, whatever its address.
    for (int a = 0; held.size() < Admission::kMaxConnections; ++a)
        held.push_back(admission.admit("198.51.100." + std::to_string(a % 200)));
    EXPECT_FALSE(admission.admit("203.0.113.9"));
    held.clear();
    EXPECT_TRUE(admission.admit("203.0.113.9"));
}

}  // namespace
}  // namespace webserver::http::detail
