#include "http/detail/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webserver::http::detail {
namespace {

Admission::Millis fake_now = 0;
Admission::Millis fake_clock() { return fake_now; }

constexpr int kRefused = -2;
constexpr int kNoShed = -1;

struct Conn {
    std::string address;
    Admission::Millis completed_at = -1;  // -1: never completed a request
    std::size_t fast_bytes = 0;           // moved just now
};

struct Situation {
    const char* name;
    Admission::Caps caps;
    std::vector<Conn> held;  // admitted in this order, one second apart
    std::string newcomer;
    int expected;  // index into held of the connection shed, or kNoShed / kRefused
};

TEST(Admission, WhoGivesWayForANewcomer) {
    constexpr std::size_t kFast = Admission::kFastBytes;
    const Situation situations[] = {
        {"room left", {4, 4}, {{"a"}, {"a"}, {"b"}}, "c", kNoShed},
        {"own address at its cap", {8, 2}, {{"a"}, {"a"}}, "a", kRefused},
        {"full: the connection idle longest, whatever its address",
         {4, 4}, {{"b"}, {"a"}, {"a"}, {"a"}}, "c", 0},
        {"full, one per address: the oldest still goes",
         {4, 4}, {{"a"}, {"b"}, {"c"}, {"d"}}, "e", 0},
        {"full: an answer long ago counts from its time",
         {3, 4}, {{"a", 9'000}, {"b"}, {"c"}}, "d", 1},
        {"full: recent answers and fast bodies are never shed",
         {4, 4}, {{"a", 15'000}, {"b", -1, kFast}, {"c", 12'000}, {"d"}}, "e", 3},
        {"full: a body slower than the bound does not protect",
         {2, 4}, {{"a", -1, kFast - 1}, {"b", -1, kFast}}, "c", 0},
        {"full, everybody making progress: refused",
         {2, 4}, {{"a", 18'000}, {"b", -1, kFast}}, "c", kRefused},
        {"full: a newcomer may shed its own address's idle connection",
         {2, 4}, {{"a"}, {"b", 18'000}}, "a", 0},
    };
    for (const auto& s : situations) {
        SCOPED_TRACE(s.name);
        Admission admission(s.caps, fake_clock);
        std::vector<std::shared_ptr<Place>> places;
        std::vector<int> shed;
        for (std::size_t i = 0; i < s.held.size(); ++i) {
            fake_now = Admission::Millis(i) * 1000;
            auto result = admission.admit(s.held[i].address);
            ASSERT_TRUE(result.place);
            ASSERT_EQ(result.shed_address, "");
            result.place->on_shed([&shed, i] { shed.push_back(int(i)); });
            places.push_back(result.place);
        }
        for (std::size_t i = 0; i < s.held.size(); ++i) {
            if (s.held[i].completed_at >= 0) {
                fake_now = s.held[i].completed_at;
                places[i]->completed_request();
            }
        }
        fake_now = 20'000;
        for (std::size_t i = 0; i < s.held.size(); ++i)
            if (s.held[i].fast_bytes) places[i]->transferred(s.held[i].fast_bytes);
        fake_now = 20'500;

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

// An upload at the bound, in chunks of any size, stays protected; one that stalls loses it.
TEST(Admission, AnUploadProtectsWhileItMoves) {
    fake_now = 0;
    Admission admission({1, 4}, fake_clock);
    auto upload = admission.admit("a").place;
    for (int ms = 0; ms < 10'000; ms += 250) {
        fake_now = ms;
        upload->transferred(64'000 / 4);  // 64 KB/s
        if (ms >= 1000) ASSERT_FALSE(admission.admit("b").place) << ms;
    }
    fake_now += Admission::kFastHolds;
    EXPECT_TRUE(admission.admit("b").place);
}

TEST(Admission, AShedPlaceIsCountedOnceAndClosesEvenWhenToldLate) {
    fake_now = 0;
    Admission admission({2, 2}, fake_clock);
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

// An address that lost a connection that never completed a request sheds nobody for a
// while, unless it holds one that makes progress.
TEST(Admission, AnAddressThatHeldAnIdlePlaceWaitsBeforeSheddingAgain) {
    fake_now = 0;
    Admission admission({2, 4}, fake_clock);
    auto a = admission.admit("a").place;
    auto b = admission.admit("b").place;
    fake_now = 1000;
    auto c = admission.admit("c").place;  // sheds a
    ASSERT_TRUE(c);
    fake_now = 2000;
    EXPECT_FALSE(admission.admit("a").place);
    fake_now = 1000 + Admission::kPenalty;
    auto a2 = admission.admit("a").place;  // sheds b, the oldest
    EXPECT_TRUE(a2);

    // Losing a connection that had answered costs nothing.
    c->completed_request();
    fake_now += Admission::kRecentAnswer;
    auto d = admission.admit("d").place;  // sheds c
    ASSERT_TRUE(d);
    EXPECT_EQ(admission.held_by("c"), 0u);
    fake_now += 1;
    EXPECT_TRUE(admission.admit("c").place);
}

// Crowds of addresses, each keeping two idle connections and coming back as soon as one is
// shed, cannot keep a client from another address out, nor take back its place before its
// answer.
TEST(Admission, CrowdsCannotStarveAnotherAddress) {
    for (std::size_t crowd : {4u, 16u, 256u, 1024u}) {
        SCOPED_TRACE(crowd);
        fake_now = 0;
        Admission admission(Admission::Caps{}, fake_clock);
        std::vector<std::shared_ptr<Place>> held;
        std::size_t next = 0;
        auto attempts = [&](std::size_t n) {
            for (; n > 0; --n, next = (next + 1) % crowd) {
                std::string address =
                    "10.1." + std::to_string(next / 256) + "." + std::to_string(next % 256);
                if (admission.held_by(address) < 2)
                    if (auto p = admission.admit(address).place) held.push_back(p);
            }
        };
        attempts(3 * crowd);
        ASSERT_EQ(admission.held(), std::min<std::size_t>(2 * crowd, Admission::Caps{}.total));

        for (int second = 1; second <= 60; ++second) {
            fake_now = second * 1000;
            attempts(crowd);
            auto client = admission.admit("10.9.9.9").place;
            ASSERT_TRUE(client) << second;
            attempts(Admission::Caps{}.total / 2);  // while its request is under way
            EXPECT_EQ(admission.held_by("10.9.9.9"), 1u) << second;
            client->completed_request();
            client.reset();
        }
    }
}

}  // namespace
}  // namespace webserver::http::detail
