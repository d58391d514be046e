// The error of the form readers and of every device action, with its fixed messages.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "http/message.hpp"

namespace webserver::backend {

class ServerError {
public:
    enum class Kind {
        InvalidLoginUsername,
        InvalidVlanEmpty,
        InvalidVlanRange,
        InvalidVlanContentType,
        InvalidVlanPort,
        InvalidUploadFilename,
        InvalidIpAddress,
        SFPSpeedFailure,
        IOError,
        ConversionError,
    };

    // Not for IOError, which needs its cause: use io().
    ServerError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit by design
    static ServerError io(std::error_code cause) noexcept {
        ServerError e(Kind::IOError);
        e.cause_ = cause;
        return e;
    }
    // From errno.
    static ServerError last_os_error() noexcept;

    Kind kind() const noexcept { return kind_; }
    std::error_code cause() const noexcept { return cause_; }

    // The fixed message, never including the OS error's text.
    std::string_view message() const noexcept;
    // The variant's name; for IOError followed by "(<os text> (os error N))".
    std::string diagnostic() const;
    // 500, text/plain; charset=utf-8, the message as body.
    http::Response to_response() const;

    friend bool operator==(const ServerError& a, const ServerError& b) noexcept {
        return a.kind_ == b.kind_ && a.cause_ == b.cause_;
    }

private:
    Kind kind_;
    std::error_code cause_;
};

// Either a value or an error, a ServerError unless a caller needs to know more. Result<>
// carries no value.
template <class T = std::monostate, class E = ServerError>
class [[nodiscard]] Result {
public:
    Result() requires std::is_same_v<T, std::monostate> : v_(std::monostate{}) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    Result(ServerError::Kind kind) requires std::is_same_v<E, ServerError>  // NOLINT
        : v_(std::in_place_index<1>, ServerError(kind)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace webserver::backend
