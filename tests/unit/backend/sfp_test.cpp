#include "backend/sfp.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/respond.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kUntouched = 0xDEADBEEF;

// A sparse file standing in for physical memory, and the SMI controller behind it, which
// acts during each of the sequence's fixed waits: a read command gets the PHY's data in bits
// 0-15, a write command sets that data.
class FakeSmi {
public:
    explicit FakeSmi(std::uint16_t data) : data_(data) {
        std::string t = (fs::temp_directory_path() / "sfp_test.XXXXXX").string();
        int fd = ::mkstemp(t.data());
        path_ = t;
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        base_ = kSmiRegister & ~(page - 1);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(base_ + page)), 0);
        map_ = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base_));
        ::close(fd);
        EXPECT_NE(map_, MAP_FAILED);
        reg_ = reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(map_) + (kSmiRegister - base_));
        *reg_ = kUntouched;
        last_ = kUntouched;
    }
    ~FakeSmi() {
        ::munmap(map_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        fs::remove(path_);
    }

    const std::string& path() const { return path_; }
    std::uint32_t word() const { return *reg_; }
    std::vector<std::uint32_t> writes() {
        std::lock_guard g(m_);
        return writes_;
    }
    // A pause before the controller acts lets concurrent sequences overlap, if nothing
    // keeps them apart.
    detail::SmiWait wait(std::chrono::milliseconds pause = {}) {
        return [this, pause] {
            std::this_thread::sleep_for(pause);
            step();
        };
    }

private:
    void step() {
        std::lock_guard g(m_);
        std::uint32_t w = *reg_;
        if (w == kSmiReadCommand) {
            w = kSmiReadCommand | data_;
            *reg_ = w;
        } else if (w != last_ && (w & 0xFFFF0000u) == kSmiWriteCommand) {
            writes_.push_back(w);
            data_ = static_cast<std::uint16_t>(w & 0xFFFF);
        }
        last_ = w;
    }

    std::string path_;
    std::uint64_t base_ = 0;
    void* map_ = nullptr;
    volatile std::uint32_t* reg_ = nullptr;
    std::uint16_t data_;
    std::uint32_t last_;
    std::mutex m_;
    std::vector<std::uint32_t> writes_;
};

TEST(SetSfpSpeed, ReadsAndTogglesTheSpeedCode) {
    struct Row {
        std::uint16_t data;
        const char* request;
        std::vector<std::uint32_t> writes;
        std::string message;
    };
    const Row rows[] = {
        {0x0049, "1G", {}, "SFP port is already set to 1G"},
        {0x004B, "2.5G", {}, "SFP port is already set to 2.5G"},
        {0x0049, "2.5G", {0x000A004B}, "Set speed of SFP port to 2.5G"},
        {0x004B, "1G", {0x000A0049}, "Set speed of SFP port to 1G"},
        // Bits 8-15 of the data are written as 0, whatever they held.
        {0x7F49, "2.5G", {0x000A004B}, "Set speed of SFP port to 2.5G"},
        // Not a known code: the toggle happens all the same.
        {0x004D, "1G", {0x000A004F}, "Set speed of SFP port to 1G"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message + " from " + std::to_string(row.data));
        FakeSmi smi(row.data);
        auto r = detail::set_sfp_speed(multipart::MultipartRequestLeaveTime{row.request}, smi.path(), smi.wait());
        ASSERT_TRUE(r.ok()) << r.error().diagnostic();
        EXPECT_EQ(r.value().text(), respond_refer(row.message, "/config").text());
        EXPECT_EQ(smi.writes(), row.writes);
    }
}

TEST(SetSfpSpeed, RefusedRequestsNeverTouchTheRegister) {
    FakeSmi smi(0x0049);
    for (const char* request : {"10G", "1g", "", "2.5g"}) {
        SCOPED_TRACE(request);
        auto r = detail::set_sfp_speed(multipart::MultipartRequestLeaveTime{request}, smi.path(), smi.wait());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ServerError::Kind::SFPSpeedFailure);
    }
    EXPECT_EQ(smi.word(), kUntouched);
}

TEST(SetSfpSpeed, UnusableMemoryDeviceFails) {
    auto r = set_sfp_speed(multipart::MultipartRequestLeaveTime{"1G"}, "/nonexistent/mem");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ServerError::Kind::SFPSpeedFailure);
}

TEST(Devmem, OperationsAndErrors) {
    FakeSmi smi(0x004B);
    auto other = detail::devmem(smi.path(), "peek", smi.wait());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.value(), "");
    EXPECT_EQ(smi.word(), kUntouched);

    auto read = detail::devmem(smi.path(), "read", smi.wait());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), "2.5G");
    auto write = detail::devmem(smi.path(), "write", smi.wait());
    ASSERT_TRUE(write.ok());
    EXPECT_EQ(write.value(), "write successful");
    EXPECT_EQ(smi.writes(), std::vector<std::uint32_t>{0x000A0049});

    auto missing = devmem("/nonexistent/mem", "read");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().cause(), std::error_code(ENOENT, std::system_category()));

    // A file that ends before the register is refused instead of faulting on access.
    std::string t = (fs::temp_directory_path() / "sfp_short.XXXXXX").string();
    ::close(::mkstemp(t.data()));
    auto short_file = devmem(t, "read");
    fs::remove(t);
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().kind(), ServerError::Kind::IOError);
}

TEST(SetSfpSpeed, ConcurrentRequestsToggleOnceEach) {
    // Two requests for the other speed at once: serialised, the second finds it already set.
    FakeSmi smi(0x0049);
    std::vector<std::string> pages(2);
    std::thread a([&] { pages[0] = detail::set_sfp_speed({"2.5G"}, smi.path(), smi.wait(20ms)).value().text(); });
    std::thread b([&] { pages[1] = detail::set_sfp_speed({"2.5G"}, smi.path(), smi.wait(20ms)).value().text(); });
    a.join();
    b.join();
    EXPECT_EQ(smi.writes(), std::vector<std::uint32_t>{0x000A004B});
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages[0], respond_refer("SFP port is already set to 2.5G", "/config").text());
    EXPECT_EQ(pages[1], respond_refer("Set speed of SFP port to 2.5G", "/config").text());
}

}  // namespace
}  // namespace webserver::backend
