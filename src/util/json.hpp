// JSON through nlohmann-json. The interface's answers are nlohmann::ordered_json values (members
// keep the order they were added in) written by dump(); request bodies are read by
// parse_object(). Only the library's forward declarations come with this header: a .cpp file
// that builds or reads values includes <nlohmann/json.hpp> itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace webserver::util::json {

// The compact text of `value`: no blanks, members in their order, numbers as the shortest text
// that reads back the same and non-finite ones as null, bytes that are not UTF-8 as U+FFFD,
// and "</" as "<\/" so that no text can close a script element.
std::string dump(const nlohmann::ordered_json& value);

// A request body that is one JSON object, or nullopt when it is anything else: another kind of
// value, bad syntax, text after the object, bytes that are not UTF-8, containers nested deeper
// than `max_depth` (the object itself is depth 1), or a member name twice in one object. The
// caller bounds the body's size.
std::optional<nlohmann::json> parse_object(std::string_view body, std::size_t max_depth);

}  // namespace webserver::util::json
