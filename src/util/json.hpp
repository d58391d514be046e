// A small JSON writer for the interface's read-only answers: objects, arrays, strings, numbers,
// booleans and null, written straight into one string. Commas are placed by the writer; the
// caller only says what comes next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace webserver::util::json {

// Appends `text` as a JSON string literal. Bytes that are not valid UTF-8 must not reach it;
// control characters, '"' and '\' are escaped, "</" is written "<\/" so that no text can close a
// script element.
void append_string(std::string& out, std::string_view text);

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The name of the next member of the enclosing object.
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& number(std::int64_t value);
    Writer& number(std::uint64_t value);
    Writer& number(int value) { return number(static_cast<std::int64_t>(value)); }
    // Finite values only; anything else is written as null.
    Writer& number(double value);
    Writer& boolean(bool value);
    Writer& null();

    // A value or null.
    template <class T>
    Writer& optional(const std::optional<T>& value) {
        if (!value) return null();
        if constexpr (std::is_same_v<T, bool>)
            return boolean(*value);
        else if constexpr (std::is_convertible_v<const T&, std::string_view>)
            return string(*value);
        else
            return number(*value);
    }

    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    bool need_comma_ = false;
};

}  // namespace webserver::util::json
