#include "util/json.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace webserver::util::json {

std::string dump(const nlohmann::ordered_json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // '<' stands only inside strings in JSON text, so this escapes exactly the "</" in them.
    for (std::size_t at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3))
        text.replace(at, 2, "<\\/");
    return text;
}

std::optional<nlohmann::json> parse_object(std::string_view body, std::size_t max_depth) {
    // No JSON text holds a NUL byte, and nlohmann's reader takes one as the end of its input,
    // which would let anything after it through unread.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    using Event = nlohmann::json::parse_event_t;
    bool refused = false;
    // The member names seen so far in each object being read, innermost last.
    std::vector<std::set<std::string>> names;
    const auto check = [&](int depth, Event event, nlohmann::json& parsed) {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // `depth` counts the containers around this one.
            if (static_cast<std::size_t>(depth) >= max_depth) refused = true;
            if (event == Event::object_start) names.emplace_back();
            break;
        case Event::object_end:
            if (!names.empty()) names.pop_back();
            break;
        case Event::key:
            if (names.empty() || !names.back().insert(parsed.get<std::string>()).second) refused = true;
            break;
        default:
            break;
        }
        return true;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), check, false);
        if (refused || !value.is_object()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace webserver::util::json
