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
#include <optional>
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
    // A PHY that does not take the data written: after a write it reads `data`.
    void after_write_read(std::uint16_t data) { after_write_ = data; }
    // A pause before the controller acts lets concurrent sequences overlap, if nothing
    // keeps them apart.
    detail::SmiWait wait(std::chrono::milliseconds pause = {}) {
        return [this, pause] {
            std::this_thread::sleep_for(pause);
            step();
        };
    }
    // The memory device disappears after the controller's n-th step; mappings made before stay.
    detail::SmiWait wait_then_remove(int n) {
        return [this, n] {
            step();
            if (++steps_ == n) fs::remove(path_);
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
            data_ = after_write_.value_or(static_cast<std::uint16_t>(w & 0xFFFF));
        }
        last_ = w;
    }

    std::string path_;
    std::uint64_t base_ = 0;
    void* map_ = nullptr;
    volatile std::uint32_t* reg_ = nullptr;
    std::uint16_t data_;
    std::optional<std::uint16_t> after_write_;
    int steps_ = 0;
    std::uint32_t last_;
    std::mutex m_;
    std::vector<std::uint32_t> writes_;
};

TEST(SetSfpSpeed, TogglesAndReportsWhatTheRegisterReadsBack) {
    constexpr std::uint16_t kTakesWrites = 0xFFFF;
    struct Row {
        std::uint16_t data;
        std::uint16_t after_write;  // what the PHY reads after a write; kTakesWrites: the data written
        const char* request;
        std::vector<std::uint32_t> writes;
        std::string message;
        const char* outcome;
    };
    const Row rows[] = {
        {0x0049, kTakesWrites, "1G", {}, "SFP port is already set to 1G", "success"},
        {0x004B, kTakesWrites, "2.5G", {}, "SFP port is already set to 2.5G", "success"},
        {0x0049, kTakesWrites, "2.5G", {0x000A004B}, "Set speed of SFP port to 2.5G", "success"},
        {0x004B, kTakesWrites, "1G", {0x000A0049}, "Set speed of SFP port to 1G", "success"},
        // Bits 8-15 of the data are written as 0, whatever they held.
        {0x7F49, kTakesWrites, "2.5G", {0x000A004B}, "Set speed of SFP port to 2.5G", "success"},
        // Not a known code: a toggle would lead to another unknown one, so nothing is written.
        {0x004D, kTakesWrites, "1G", {}, "The speed of the SFP port is unknown (code 0x4D); nothing was changed.",
         "failure"},
        {0x00FF, kTakesWrites, "2.5G", {}, "The speed of the SFP port is unknown (code 0xFF); nothing was changed.",
         "failure"},
        // The write went out but the PHY kept its speed, or came back with something else.
        {0x0049, 0x0049, "2.5G", {0x000A004B}, "The SFP port did not change to 2.5G; it now reads 1G.", "failure"},
        {0x004B, 0x004D, "1G", {0x000A0049}, "The SFP port did not change to 1G; it now reads unknown (code 0x4D).",
         "failure"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message + " from " + std::to_string(row.data));
        FakeSmi smi(row.data);
        if (row.after_write != kTakesWrites) smi.after_write_read(row.after_write);
        auto r = detail::set_sfp_speed(multipart::MultipartRequestLeaveTime{row.request}, smi.path(), smi.wait());
        ASSERT_TRUE(r.ok()) << r.error().diagnostic();
        EXPECT_EQ(r.value().text(), respond_refer(row.message, "/config").text());
        EXPECT_EQ(r.value().headers().get(kOutcomeField), row.outcome);
        EXPECT_EQ(smi.writes(), row.writes);
    }
}

TEST(SetSfpSpeed, MemoryDeviceGoneAfterTheFirstReadIsAFailure) {
    const struct {
        int steps;  // controller steps before the device goes: 1 the read, 4 more the write
        std::vector<std::uint32_t> writes;
        std::string message;
    } rows[] = {
        {1, {}, "The speed of the SFP port could not be set; nothing was changed."},
        {5, {0x000A004B}, "The speed of the SFP port could not be read back after the change."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.steps);
        FakeSmi smi(0x0049);
        auto r = detail::set_sfp_speed({"2.5G"}, smi.path(), smi.wait_then_remove(row.steps));
        ASSERT_TRUE(r.ok()) << r.error().diagnostic();
        EXPECT_EQ(r.value().text(), respond_refer(row.message, "/config").text());
        EXPECT_EQ(r.value().headers().get(kOutcomeField), "failure");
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
    auto speed = detail::read_sfp_speed(smi.path(), smi.wait());
    ASSERT_TRUE(speed.ok());
    EXPECT_EQ(speed.value(), "2.5G");
    auto write = detail::devmem(smi.path(), "write", smi.wait());
    ASSERT_TRUE(write.ok());
    EXPECT_EQ(write.value(), "write successful");
    EXPECT_EQ(smi.writes(), std::vector<std::uint32_t>{0x000A0049});

    auto missing = devmem("/nonexistent/mem", "read");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().cause(), std::error_code(ENOENT, std::system_category()));
    auto missing_speed = read_sfp_speed("/nonexistent/mem");
    ASSERT_FALSE(missing_speed.ok());
    EXPECT_EQ(missing_speed.error().cause(), std::error_code(ENOENT, std::system_category()));

    FakeSmi unknown(0x004D);
    auto unknown_speed = detail::read_sfp_speed(unknown.path(), unknown.wait());
    ASSERT_TRUE(unknown_speed.ok());
    EXPECT_EQ(unknown_speed.value(), "");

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
