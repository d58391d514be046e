// The records of the text forms, as the handlers take them. Plain data that depends on nothing
// else of ours, so that the backend can take a form without depending on the readers that
// fill it (records.hpp), which in turn use the backend's errors.
#pragma once

#include <cstdint>
#include <string>

namespace webserver::multipart {

struct MultipartRequestLogin {
    std::string username;
    std::string password;
};

struct MultipartRequestIpAddr {
    std::string mode;
    std::string ipaddr;
};

struct MultipartRequestLeaveTime {
    std::string mode;
};

// VLAN ids a port may be given: kVlanMin to kVlanMax (1 and 2 are the switch's own); 0 in the
// VLAN form removes the port's static VLAN.
inline constexpr std::int32_t kVlanMin = 3;
inline constexpr std::int32_t kVlanMax = 4094;
constexpr bool vlan_in_range(std::int64_t id) noexcept { return id >= kVlanMin && id <= kVlanMax; }
// Port p's static VLANs are on the line StaticVlanIds[p + kVlanLineOffset].
inline constexpr std::int32_t kVlanLineOffset = 2;

struct MultipartRequestVLAN {
    std::int32_t vlan = 0;
    std::int32_t port = 0;  // the line index: the entered port number plus kVlanLineOffset
};

struct MultipartRequestPort {
    std::string ptpthresh;
    std::string mrpleave;
    std::string vlanadd;
    std::string vlandel;
    std::string avbenable;
    std::string ports;
};

// One change of the history, named by its id.
struct MultipartRequestRevert {
    std::string id;
};

}  // namespace webserver::multipart
