// The SFP port speed, set through the SMI management register of the SoC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend/server_error.hpp"
#include "http/message.hpp"
#include "multipart/form_records.hpp"

namespace webserver::backend {

// Physical address of the SMI management register, and its two command words.
inline constexpr std::uint64_t kSmiRegister = 0xD0032004;
inline constexpr std::uint32_t kSmiReadCommand = 0x040A0000;
inline constexpr std::uint32_t kSmiWriteCommand = 0x000A0000;

// One register operation through the physical-memory device at `mem_path` ("/dev/mem" on the
// device), opened, mapped, unmapped and closed on each call:
//   "read"  -> the current speed: "1G", "2.5G" or "" (code not recognised);
//   "write" -> toggles the speed code and returns "write successful";
//   other   -> "" without touching the register.
// Register sequences of concurrent calls never interleave.
Result<std::string> devmem(std::string_view mem_path, std::string_view operation);

// The speed the register holds now: "1G", "2.5G" or "" (code not recognised). The read
// sequence of devmem, under the same lock.
Result<std::string> read_sfp_speed(std::string_view mem_path);

// Reads the speed and toggles it when it differs from the requested "1G" or "2.5G", then reads
// it back: the page says the speed set only when the register now holds it, and carries the
// outcome field. An unknown code is left alone (a toggle would not lead to a known one). A
// request for any other speed fails with SFPSpeedFailure before the register is touched, and
// so does a first read that fails. Read, write and read-back run as one sequence: no other
// request's register access comes between them.
Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path);

namespace detail {

// Each fixed wait of the register sequences; tests pass one that plays the hardware instead.
using SmiWait = std::function<void()>;
Result<std::string> devmem(std::string_view mem_path, std::string_view operation, const SmiWait& wait);
Result<std::string> read_sfp_speed(std::string_view mem_path, const SmiWait& wait);
Result<http::Response> set_sfp_speed(const multipart::MultipartRequestLeaveTime& form,
                                     std::string_view mem_path, const SmiWait& wait);

}  // namespace detail

}  // namespace webserver::backend
