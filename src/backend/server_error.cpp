/*
 * Turns an error's kind into a fixed user text, a diagnostic string and an HTTP 500 response that
 * carries the user text. Of these, only the diagnostic shows the cause of an IOError: the response
 * takes its body from message(), which gives the same text whatever the OS reported.
 */
#include "backend/server_error.hpp"

#include <cerrno>

namespace webserver::backend {

ServerError ServerError::last_os_error() noexcept {
    // errno holds only the latest failure, so call this right after the call that failed, before
    // any cleanup can change it.
    return io(std::error_code(errno, std::system_category()));
}

std::string_view ServerError::message() const noexcept {
    switch (kind_) {
    case Kind::InvalidLoginUsername: return "Invalid Username.";
    case Kind::InvalidVlanEmpty: return "Please enter a value between 3 and 4094.";
    case Kind::InvalidVlanRange:
        return "VLAN ID outside of expected range. Please enter a value between 3 and 4094.";
    case Kind::InvalidVlanContentType: return "Bad input. Please enter an integer between 3 and 4094.";
    case Kind::InvalidVlanPort: return "Invalid VLAN port.";
    case Kind::InvalidUploadFilename: return "Invalid File.";
    case Kind::InvalidIpAddress: return "Invalid Ip Address.";
    case Kind::SFPSpeedFailure: return "Error occured while trying to set speed of SFP-port.";
    case Kind::IOError: return "IO error.";
    case Kind::ConversionError: return "Conversion error.";
    }
    // Reached only when kind_ holds none of the enumerators. With no default label, a compiler can
    // warn when a new kind lacks its case.
    return "IO error.";
}

std::string ServerError::diagnostic() const {
    switch (kind_) {
    case Kind::InvalidLoginUsername: return "InvalidLoginUsername";
    case Kind::InvalidVlanEmpty: return "InvalidVlanEmpty";
    case Kind::InvalidVlanRange: return "InvalidVlanRange";
    case Kind::InvalidVlanContentType: return "InvalidVlanContentType";
    case Kind::InvalidVlanPort: return "InvalidVlanPort";
    case Kind::InvalidUploadFilename: return "InvalidUploadFilename";
    case Kind::InvalidIpAddress: return "InvalidIpAddress";
    case Kind::SFPSpeedFailure: return "SFPSpeedFailure";
    case Kind::IOError:
        // ENOENT, 2 on Linux, gives "IOError(No such file or directory (os error 2))".
        return "IOError(" + cause_.message() + " (os error " + std::to_string(cause_.value()) + "))";
    case Kind::ConversionError: return "ConversionError";
    }
    return "IOError";
}

http::Response ServerError::to_response() const {
    return http::Response::with_body(500, "text/plain; charset=utf-8", std::string(message()));
}

}  // namespace webserver::backend
