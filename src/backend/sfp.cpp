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

// devmem without the lock; the caller holds SMI_MUTEX.
Result<std::string> devmem_locked(std::string_view mem_path, std::string_view operation,
                                  const detail::SmiWait& wait) {
    const std::string path(mem_path);
    // O_SYNC: on the device this maps the register uncached.
    int fd = ::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return last_error();

    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t base = kSmiRegister & ~(page - 1);
    const std::size_t delta = kSmiRegister - base;
    // A regular file standing in for the device must reach past the register, or touching the
    // mapping would end the process with SIGBUS.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ServerError e = last_error();
        ::close(fd);
        return e;
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kSmiRegister + 4) {
        ::close(fd);
        return ServerError::io({ENXIO, std::system_category()});
    }
    void* map = ::mmap(nullptr, delta + 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                       static_cast<off_t>(base));
    if (map == MAP_FAILED) {
        ServerError e = last_error();
        ::close(fd);
        return e;
    }
    auto* word = reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(map) + delta);
    auto* low_byte = reinterpret_cast<volatile std::uint8_t*>(static_cast<char*>(map) + delta);

    std::string result;
    if (operation == "read") {
        *word = kSmiReadCommand;
        wait();
        const std::uint32_t value = *word;
        std::uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);  // the lowest-addressed byte, whatever the byte order
        result = speed_of(bytes[0]);
    } else if (operation == "write") {
        *word = kSmiReadCommand;
        wait();
        wait();
        const std::uint8_t code = *low_byte;
        wait();
        *word = kSmiWriteCommand | static_cast<std::uint32_t>(code ^ 0x02);
        result = "write successful";
    }

    ::munmap(map, delta + 4);
    ::close(fd);
    return result;
}

// A write command is given its fixed time on the bus before the lock lets the next
// command in: a read issued while the write is still in progress would see the old code.
Result<std::string> write_and_settle(std::string_view mem_path, const detail::SmiWait& wait) {
    auto r = devmem_locked(mem_path, "write", wait);
    wait();
    return r;
}

}  // namespace

Result<std::string> devmem(std::string_view mem_path, std::string_view operation) {
    return detail::devmem(mem_path, operation, sleep_fixed);
}

Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path) {
    return detail::set_sfp_speed(form, mem_path, sleep_fixed);
}

namespace detail {

Result<std::string> devmem(std::string_view mem_path, std::string_view operation, const SmiWait& wait) {
    std::lock_guard lock(SMI_MUTEX);
    if (operation == "write") return write_and_settle(mem_path, wait);
    return devmem_locked(mem_path, operation, wait);
}

Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path, const SmiWait& wait) {
    const std::string& speed = form.mode;
    if (speed != "1G" && speed != "2.5G") return ServerError::Kind::SFPSpeedFailure;

    std::lock_guard lock(SMI_MUTEX);
    auto current = devmem_locked(mem_path, "read", wait);
    if (!current) return ServerError::Kind::SFPSpeedFailure;
    if (current.value() == speed) return respond_refer("SFP port is already set to " + speed, "/config");
    // The write toggles the code; its outcome is not part of the answer.
    (void)write_and_settle(mem_path, wait);
    return respond_refer("Set speed of SFP port to " + speed, "/config");
}

}  // namespace detail

}  // namespace webserver::backend
