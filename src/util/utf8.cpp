/*
 * Decodes and encodes UTF-8 one sequence at a time. sequence_at() classifies the bytes at a
 * position, and the strict and lossy readers differ in what they do with a malformed result: stop,
 * or put U+FFFD and skip its length. That length is at least 1, so the loops over a text advance
 * on every turn. append() goes the other way and does not check its argument.
 */
#include "util/utf8.hpp"

namespace webserver::util::utf8 {

namespace {

struct Sequence {
    char32_t code_point;  // when well formed
    std::size_t length;   // of the sequence, or of the maximal subpart when not well formed
    bool well_formed;
};

// The sequence at text[pos] (pos < text.size()). Unicode table 3-7: the range of the second
// byte depends on the first, which rules out overlong forms, surrogates and values past
// U+10FFFF; every later byte is 80..BF.
Sequence sequence_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    // The range allowed for the next byte; the four special leads below narrow it for the second
    // byte only.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t c = 0;
    // C0 and C1 could begin only overlong forms, so they end in the last branch, with stray
    // continuation bytes and F5..FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t fits = 1;
    // E2 82 AC takes c from 2 to 0x82 to 0x20AC. With E2 82 'A' the loop stops at fits == 2: the
    // two bytes are one malformed subpart, and 'A' is read afresh by the next call.
    for (; fits < length && pos + fits < text.size(); ++fits) {
        const unsigned char b = byte(pos + fits);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
    }
    if (fits == length) return {c, length, true};
    return {0, fits, false};
}

}  // namespace

bool is_valid(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Sequence s = sequence_at(text, pos);
        if (!s.well_formed) return false;
        pos += s.length;
    }
    return true;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    const Sequence s = sequence_at(text, pos);
    if (!s.well_formed) return std::nullopt;
    pos += s.length;
    return s.code_point;
}

char32_t next_code_point_lossy(std::string_view text, std::size_t& pos) noexcept {
    const Sequence s = sequence_at(text, pos);
    pos += s.length;
    return s.well_formed ? s.code_point : kReplacement;
}

std::string lossy(std::string_view bytes) {
    static constexpr std::string_view kEncodedReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t valid_from = 0;  // start of the run of valid bytes not yet copied
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Sequence s = sequence_at(bytes, pos);
        if (!s.well_formed) {
            out.append(bytes.substr(valid_from, pos - valid_from));
            out.append(kEncodedReplacement);
            // The next run begins after the bad bytes, so they are never copied.
            valid_from = pos + s.length;
        }
        pos += s.length;
    }
    // The tail after the last bad subpart, or the whole text when there was none.
    out.append(bytes.substr(valid_from));
    return out;
}

void append(std::string& out, char32_t c) {
    char bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
        bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the top bits 3 go into the lead, the low six bits 0x29 into the
        // second byte.
        bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append(bytes, n);
}

}  // namespace webserver::util::utf8
