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

struct MultipartRequestVLAN {
    std::int32_t vlan = 0;
    std::int32_t port = 0;  // the entered port number plus 2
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
