#include "http/detail/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webserver::http::detail {
namespace {

constexpr int kRefused = -2;
constexpr int kNoShed = -1;

struct Conn {
    std::string address;
    bool completed = false;
};

struct Situation {
    const char* name;
    Admission::Caps caps;
    std::vector<Conn> held;  // admitted in this order
    std::string newcomer;
    int expected;  // index into held of the connection shed, or kNoShed / kRefused
};

TEST(Admission, WhoGivesWayForANewcomer) {
    const Situation situations[] = {
        {"room left", {4, 4}, {{"a"}, {"a"}, {"b"}}, "c", kNoShed},
        {"own address at its cap", {8, 2}, {{"a"}, {"a"}}, "a", kRefused},
        {"full: the oldest idle connection of the biggest address",
         {4, 4}, {{"b"}, {"a"}, {"a"}, {"a"}}, "c", 1},
        {"full: idle connections give way before answered ones, even from a smaller address",
         {5, 4}, {{"a", true}, {"a", true}, {"a", true}, {"b"}, {"b"}}, "c", 3},
        {"full, everything answered: the biggest address's connection idle longest",
         {4, 4}, {{"b", true}, {"a", true}, {"a", true}, {"a", true}}, "c", 1},
        {"full: no address holds two more than the newcomer would",
         {4, 4}, {{"a"}, {"b"}, {"c"}, {"d"}}, "e", kRefused},
        {"full: addresses do not take turns shedding each other",
         {4, 4}, {{"a"}, {"a"}, {"b"}, {"b"}}, "b", kRefused},
        {"full: a newcomer holding one already may still take from a big holder",
         {4, 4}, {{"a"}, {"a"}, {"a"}, {"b"}}, "b", 0},
    };
    for (const auto& s : situations) {
        SCOPED_TRACE(s.name);
        Admission admission(s.caps);
        std::vector<std::shared_ptr<Place>> places;
        std::vector<int> shed;
        for (std::size_t i = 0; i < s.held.size(); ++i) {
            auto result = admission.admit(s.held[i].address);
            ASSERT_TRUE(result.place);
            ASSERT_EQ(result.shed_address, "");
            if (s.held[i].completed) result.place->completed_request();
            result.place->on_shed([&shed, i] { shed.push_back(int(i)); });
            places.push_back(result.place);
        }
        auto result = admission.admit(s.newcomer);
        if (s.expected == kRefused) {
            EXPECT_FALSE(result.place);
            EXPECT_TRUE(shed.empty());
            EXPECT_EQ(admission.held(), s.held.size());
            continue;
        }
        ASSERT_TRUE(result.place);
        if (s.expected == kNoShed) {
            EXPECT_TRUE(shed.empty());
            EXPECT_EQ(result.shed_address, "");
            continue;
        }
        ASSERT_EQ(shed, std::vector<int>{s.expected});
        EXPECT_EQ(result.shed_address, s.held[std::size_t(s.expected)].address);
        EXPECT_EQ(admission.held(), s.held.size());
    }
}

TEST(Admission, AShedPlaceIsCountedOnceAndClosesEvenWhenToldLate) {
    Admission admission({2, 2});
    auto a = admission.admit("a").place;
    auto b = admission.admit("a").place;
    auto c = admission.admit("c").place;  // a's oldest gives way before it could say how to close
    ASSERT_TRUE(c);
    EXPECT_EQ(admission.held_by("a"), 1u);

    bool closed = false;
    a->on_shed([&closed] { closed = true; });
    EXPECT_TRUE(closed);
    a.reset();  // the shed connection ends: its place was already given away
    EXPECT_EQ(admission.held(), 2u);
    EXPECT_EQ(admission.held_by("a"), 1u);

    b.reset();
    c.reset();
    EXPECT_EQ(admission.held(), 0u);
    EXPECT_TRUE(admission.admit("a").place);
}

// A group of addresses holding every place, reconnecting as fast as they are shed, cannot
// keep another address out, nor take back the place it got.
TEST(Admission, AttackersCannotStarveAnotherAddress) {
    for (std::size_t attackers : {4u, 16u}) {
        SCOPED_TRACE(attackers);
        Admission admission;
        std::vector<std::shared_ptr<Place>> held;
        for (bool more = true; more;) {
            more = false;
            for (std::size_t a = 0; a < attackers; ++a)
                if (auto p = admission.admit("10.1.0." + std::to_string(a)).place) {
                    held.push_back(p);
                    more = true;
                }
        }
        ASSERT_EQ(admission.held(), Admission::Caps{}.total);

        auto canary = admission.admit("10.9.9.9").place;
        ASSERT_TRUE(canary);
        canary->completed_request();
        for (std::size_t a = 0; a < attackers; ++a)
            EXPECT_FALSE(admission.admit("10.1.0." + std::to_string(a)).place);
        EXPECT_EQ(admission.held_by("10.9.9.9"), 1u);
    }
}

}  // namespace
}  // namespace webserver::http::detail
