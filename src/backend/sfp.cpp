#include "backend/sfp.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/respond.hpp"

namespace webserver::backend {

namespace {

using namespace std::chrono_literals;

// The register has no completion flag the program reads: fixed waits stand in for it.
constexpr auto kSmiWait = 100ms;

// One register sequence at a time: the SMI bus takes one command at a time, and a read
// answered in the middle of another request's write would toggle from the wrong code.
std::mutex SMI_MUTEX;

ServerError last_error() { return ServerError::last_os_error(); }

std::string speed_of(std::uint8_t code) {
    if (code == 0x49) return "1G";
    if (code == 0x4B) return "2.5G";
    return {};
}

void sleep_fixed() { std::this_thread::sleep_for(kSmiWait); }

// The register mapped from the physical-memory device, for one sequence; unmapped and closed
// when it goes.
class SmiMapping {
public:
    static Result<SmiMapping> open(std::string_view mem_path) {
        const std::string path(mem_path);
        // O_SYNC: on the device this maps the register uncached.
        SmiMapping m;
        m.fd_ = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        if (m.fd_ < 0) return last_error();

        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t base = kSmiRegister & ~(page - 1);
        m.delta_ = kSmiRegister - base;
        // A regular file standing in for the device must reach past the register, or touching
        // the mapping would end the process with SIGBUS.
        struct stat st {};
        if (::fstat(m.fd_, &st) != 0) return last_error();
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kSmiRegister + 4)
            return ServerError::io({ENXIO, std::system_category()});
        void* map = ::mmap(nullptr, m.delta_ + 4, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd_,
                           static_cast<off_t>(base));
        if (map == MAP_FAILED) return last_error();
        m.map_ = map;
        return m;
    }

    SmiMapping(SmiMapping&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), map_(std::exchange(o.map_, nullptr)), delta_(o.delta_) {}
    SmiMapping& operator=(SmiMapping&&) = delete;
    ~SmiMapping() {
        if (map_ != nullptr) ::munmap(map_, delta_ + 4);
        if (fd_ >= 0) ::close(fd_);
    }

    // Every store is a single 32-bit store.
    volatile std::uint32_t& word() const {
        return *reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(map_) + delta_);
    }
    // The lowest-addressed byte, bits 0-7 of the word, as a single 8-bit read.
    std::uint8_t low_byte() const {
        return *reinterpret_cast<volatile std::uint8_t*>(static_cast<char*>(map_) + delta_);
    }

private:
    SmiMapping() = default;

    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t delta_ = 0;
};

// The read sequence; the low byte of the data it brings in. The caller holds SMI_MUTEX.
Result<std::uint8_t> read_code_locked(std::string_view mem_path, const detail::SmiWait& wait) {
    auto smi = SmiMapping::open(mem_path);
    if (!smi) return smi.error();
    smi.value().word() = kSmiReadCommand;
    wait();
    const std::uint32_t value = smi.value().word();
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);  // the lowest-addressed byte, whatever the byte order
    return bytes[0];
}

// The write sequence: toggles bit 1 of the speed code. The caller holds SMI_MUTEX. The write
// command is given its fixed time on the bus before the lock lets the next command in: a read
// issued while the write is still in progress would see the old code.
Result<> toggle_locked(std::string_view mem_path, const detail::SmiWait& wait) {
    auto smi = SmiMapping::open(mem_path);
    if (!smi) return smi.error();
    smi.value().word() = kSmiReadCommand;
    wait();
    wait();
    const std::uint8_t code = smi.value().low_byte();
    wait();
    smi.value().word() = kSmiWriteCommand | static_cast<std::uint32_t>(code ^ 0x02);
    wait();
    return {};
}

std::string hex_code(std::uint8_t code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("0x") + kHex[code >> 4] + kHex[code & 0xF];
}

http::Response config_page(std::string_view message, Outcome outcome) {
    return respond_refer(message, "/config", outcome);
}

}  // namespace

Result<std::string> devmem(std::string_view mem_path, std::string_view operation) {
    return detail::devmem(mem_path, operation, sleep_fixed);
}

Result<std::string> read_sfp_speed(std::string_view mem_path) {
    return detail::read_sfp_speed(mem_path, sleep_fixed);
}

Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path) {
    return detail::set_sfp_speed(form, mem_path, sleep_fixed);
}

namespace detail {

Result<std::string> devmem(std::string_view mem_path, std::string_view operation, const SmiWait& wait) {
    std::lock_guard lock(SMI_MUTEX);
    if (operation == "read") {
        auto code = read_code_locked(mem_path, wait);
        if (!code) return code.error();
        return speed_of(code.value());
    }
    if (operation == "write") {
        if (auto r = toggle_locked(mem_path, wait); !r) return r.error();
        return std::string("write successful");
    }
    // Opened and mapped as for the others, the register left alone.
    if (auto smi = SmiMapping::open(mem_path); !smi) return smi.error();
    return std::string();
}

Result<std::string> read_sfp_speed(std::string_view mem_path, const SmiWait& wait) {
    return devmem(mem_path, "read", wait);
}

Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path, const SmiWait& wait) {
    const std::string& speed = form.mode;
    if (speed != "1G" && speed != "2.5G") return ServerError::Kind::SFPSpeedFailure;

    // Read, toggle and read back as one sequence: no other request's command comes between.
    std::lock_guard lock(SMI_MUTEX);
    auto before = read_code_locked(mem_path, wait);
    if (!before) return ServerError::Kind::SFPSpeedFailure;
    const std::string current = speed_of(before.value());
    if (current == speed) return config_page("SFP port is already set to " + speed, Outcome::Success);
    // The write only toggles: from an unknown code it leads to another unknown one.
    if (current.empty()) {
        return config_page("The speed of the SFP port is unknown (code " + hex_code(before.value()) +
                               "); nothing was changed.",
                           Outcome::Failure);
    }
    if (!toggle_locked(mem_path, wait))
        return config_page("The speed of the SFP port could not be set; nothing was changed.", Outcome::Failure);
    auto after = read_code_locked(mem_path, wait);
    if (!after)
        return config_page("The speed of the SFP port could not be read back after the change.", Outcome::Failure);
    const std::string now = speed_of(after.value());
    if (now == speed) return config_page("Set speed of SFP port to " + speed, Outcome::Success);
    const std::string reads = now.empty() ? "unknown (code " + hex_code(after.value()) + ")" : now;
    return config_page("The SFP port did not change to " + speed + "; it now reads " + reads + ".",
                       Outcome::Failure);
}

}  // namespace detail

}  // namespace webserver::backend
