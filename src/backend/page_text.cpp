/*
 * Converts text by replacing one fixed string with another, left to right, without rescanning what
 * was inserted.
 */
#include "backend/page_text.hpp"

namespace webserver::backend {

namespace {

// from must not be empty, or the search would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size())
        out.append(text.substr(at, hit - at)).append(to);
    out.append(text.substr(at));
    return out;
}

}  // namespace

std::string lf_to_br(std::string_view text) { return replace_all(text, "\n", "<br>"); }

std::string br_to_lf(std::string_view text) { return replace_all(text, "<br>", "\n"); }

std::string nul_to_space(std::string_view text) {
    // The explicit length keeps the NUL; a bare literal would give an empty view.
    return replace_all(text, std::string_view("\0", 1), " ");
}

}  // namespace webserver::backend
