#include "backend/sampler.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A proc tree whose figures the test sets before each reading, and clocks the test moves: each
// step() is one interval of exactly five seconds, so every rate is exact.
class SamplerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Rewritten thousands of times: a file system in memory where there is one (ext4 flushes
        // a file truncated and written again when it is closed).
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "sampler_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "proc" / "net");
        sampler_ = std::make_unique<Sampler>(SysinfoRoots{dir_ / "proc", dir_ / "sys"},
                                             Sampler::Clocks{[this] { return steady_; }, [this] { return unix_; }});
        set_cpu(0, 0);
        set_memory(1 << 20, 1 << 19);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Cumulative ticks of all cores.
    void set_cpu(std::uint64_t busy, std::uint64_t idle) {
        std::ofstream(dir_ / "proc" / "stat") << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n"
                                              << "cpu0 " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\nintr 1\n";
    }
    void set_memory(std::uint64_t total_kib, std::uint64_t available_kib) {
        std::ofstream(dir_ / "proc" / "meminfo") << "MemTotal: " << total_kib << " kB\nMemFree: 1 kB\nMemAvailable: "
                                                 << available_kib << " kB\n";
    }
    // Interface name -> {rx bytes, tx bytes, rx errors, tx errors}, in this order; lo first.
    void set_counters(const std::vector<std::pair<std::string, std::array<std::uint64_t, 4>>>& ifs) {
        std::ofstream out(dir_ / "proc" / "net" / "dev");
        out << "Inter-|   Receive |  Transmit\n face |bytes packets errs ...|bytes ...\n"
            << "    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
        for (const auto& [name, c] : ifs)
            out << name << ": " << c[0] << " 1 " << c[2] << " 0 0 0 0 0 " << c[1] << " 1 " << c[3] << " 0 0 0 0 0\n";
    }
    void step() {
        steady_ += seconds(5);
        unix_ += 5;
        sampler_->sample();
    }

    fs::path dir_;
    std::chrono::steady_clock::time_point steady_{seconds(1000)};
    std::int64_t unix_ = 1'700'000'000;
    std::unique_ptr<Sampler> sampler_;
};

TEST_F(SamplerTest, EachSampleHoldsWhatHappenedInItsInterval) {
    set_counters({{"eth0", {1000, 2000, 0, 0}}});
    sampler_->sample();
    EXPECT_TRUE(sampler_->since(std::nullopt).empty());  // one reading measures nothing

    set_cpu(100, 300);
    set_memory(1 << 20, 1 << 18);
    set_counters({{"eth0", {1000 + 5 * 1250, 2000 + 5, 3, 4}}, {"eth1", {7, 7, 0, 0}}});
    step();
    const std::vector<Sample> got = sampler_->since(std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    const Sample& s = got[0];
    EXPECT_EQ(s.t, unix_);
    EXPECT_EQ(s.cpu_tenths, 250u);  // 100 of 400 ticks busy
    EXPECT_EQ(s.mem_used, std::uint64_t{3} << 28);
    EXPECT_EQ(s.mem_available, std::uint64_t{1} << 28);
    ASSERT_EQ(s.interfaces.size(), 2u);
    EXPECT_EQ(s.interfaces[0].name, "eth0");
    EXPECT_EQ(s.interfaces[0].rx_bps, 10000u);  // 1250 bytes a second
    EXPECT_EQ(s.interfaces[0].tx_bps, 8u);
    EXPECT_EQ(s.interfaces[0].errors, 7u);
    // New in this interval: nothing to measure it against yet.
    EXPECT_EQ(s.interfaces[1].name, "eth1");
    EXPECT_FALSE(s.interfaces[1].rx_bps || s.interfaces[1].tx_bps || s.interfaces[1].errors);

    // The per-core figures of the state come from the same interval.
    ASSERT_EQ(sampler_->cores().size(), 1u);
    EXPECT_FLOAT_EQ(sampler_->cores()[0].percent, 25.0f);
}

TEST_F(SamplerTest, CountersThatGoBackOrFilesThatCannotBeReadLeaveFiguresUnknown) {
    set_counters({{"eth0", {5000, 5000, 9, 9}}});
    sampler_->sample();
    // The interface was made anew: its counters start again.
    set_counters({{"eth0", {10, 10, 0, 0}}});
    fs::remove(dir_ / "proc" / "stat");
    fs::remove(dir_ / "proc" / "meminfo");
    step();
    fs::remove(dir_ / "proc" / "net" / "dev");
    step();
    const std::vector<Sample> got = sampler_->since(std::nullopt);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].cpu_tenths || got[0].mem_used || got[0].mem_available);
    ASSERT_EQ(got[0].interfaces.size(), 1u);
    EXPECT_FALSE(got[0].interfaces[0].rx_bps || got[0].interfaces[0].tx_bps || got[0].interfaces[0].errors);
    EXPECT_TRUE(got[1].interfaces.empty());
}

TEST_F(SamplerTest, SinceGivesOnlyNewerSamplesAndStartsOverForAnotherClock) {
    sampler_->sample();
    for (int i = 0; i < 4; ++i) step();
    const std::vector<Sample> all = sampler_->since(std::nullopt);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(sampler_->since(all[1].t).size(), 2u);
    EXPECT_EQ(sampler_->since(all[1].t)[0].t, all[2].t);
    EXPECT_EQ(sampler_->since(all[1].t - 1).size(), 3u);
    EXPECT_TRUE(sampler_->since(all[3].t).empty());
    // Ahead of the newest sample: the reader holds another time line.
    EXPECT_EQ(sampler_->since(all[3].t + 1).size(), 4u);

    // The clock is set back a minute: the samples dated after it cannot stay.
    unix_ -= 60;
    step();
    const std::vector<Sample> after = sampler_->since(std::nullopt);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].t, unix_);
    EXPECT_EQ(sampler_->since(all[3].t).size(), 1u);
}

// The ring's bound: never more than an hour of samples nor more than its pool of interface
// figures, whatever the interfaces do; the newest samples stay, each exactly as recorded. Rates
// encode the sample and the interface, so a figure overwritten, read from the wrong place or
// filed under another interface's name shows.
TEST_F(SamplerTest, TheRingKeepsTheNewestSamplesWithinItsFixedBytes) {
    EXPECT_EQ(Sampler::ring_bytes(), 300'672u);

    using Listing = std::vector<std::size_t>;  // the interfaces of a sample, "if<j>", in the kernel's order
    auto first = [](std::size_t n) {
        Listing l(n);
        for (std::size_t j = 0; j < n; ++j) l[j] = j;
        return l;
    };
    struct Case {
        const char* what;
        std::size_t samples;
        std::function<Listing(std::size_t)> interfaces;  // of sample i
    };
    const Case cases[] = {
        {"two interfaces, over an hour", 800, [&](std::size_t) { return first(2); }},
        {"70 interfaces: the first 64 are kept", 400, [&](std::size_t) { return first(70); }},
        {"a count that keeps changing", 3000, [&](std::size_t i) { return first((i * 37) % 66); }},
        {"60 interfaces coming and going", 2000,
         [](std::size_t i) {
             Listing l;
             for (std::size_t j = 0; j < 60; ++j)
                 if ((j * 7 + i / 40) % 5 != 0 && (j + i) % 11 != 0) l.push_back(j);
             return l;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::map<std::size_t, std::array<std::uint64_t, 4>> counters;
        std::map<std::int64_t, std::size_t> index_at;  // sample time -> i
        auto write_counters = [&](std::size_t i) {
            std::vector<std::pair<std::string, std::array<std::uint64_t, 4>>> now;
            for (std::size_t j : c.interfaces(i)) {
                auto& k = counters[j];
                k[0] += 5 * (i * 100 + j);
                k[1] += 5 * j;
                k[2] += i % 7;
                now.emplace_back("if" + std::to_string(j), k);
            }
            set_counters(now);
        };
        write_counters(0);
        sampler_->sample();
        for (std::size_t i = 1; i <= c.samples; ++i) {
            write_counters(i);
            step();
            index_at[unix_] = i;
        }

        const std::vector<Sample> kept = sampler_->since(std::nullopt);
        ASSERT_FALSE(kept.empty());
        EXPECT_LE(kept.size(), Sampler::kSamples);
        EXPECT_EQ(kept.back().t, unix_);
        std::size_t figures = 0;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const std::size_t i = index_at.at(kept[k].t);
            EXPECT_EQ(i, c.samples - kept.size() + 1 + k) << "the newest samples, in order";
            Listing listed = c.interfaces(i);
            if (listed.size() > Sampler::kMaxInterfaces) listed.resize(Sampler::kMaxInterfaces);
            const Listing before = c.interfaces(i - 1);
            Listing named;
            for (const InterfaceRate& r : kept[k].interfaces) {
                const std::size_t j = std::stoul(r.name.substr(2));
                named.push_back(j);
                // New since the sample before: not measured.
                if (std::find(before.begin(), before.end(), j) == before.end()) {
                    EXPECT_FALSE(r.rx_bps) << r.name;
                    continue;
                }
                EXPECT_EQ(r.rx_bps, 8 * (i * 100 + j)) << r.name;
                EXPECT_EQ(r.tx_bps, 8 * j) << r.name;
                EXPECT_EQ(r.errors, i % 7) << r.name;
            }
            std::sort(named.begin(), named.end());
            ASSERT_EQ(named, listed) << "sample " << i;
            figures += named.size();
        }
        // Samples go early only when the pool is full: at most a wrap's worth of it stands unused.
        if (kept.size() < Sampler::kSamples) {
            EXPECT_GT(figures + 2 * Sampler::kMaxInterfaces, Sampler::kEntries);
        }
    }
}

}  // namespace
}  // namespace webserver::backend
