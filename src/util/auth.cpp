#include "util/auth.hpp"

#include <crypt.h>
#include <shadow.h>
#include <string.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace webserver::util::auth {

namespace {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char b = at(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        if (at(i + 1) < lo || at(i + 1) > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        i += len;
    }
    return true;
}

// The crypt(3) schemes we hash with. Anything else in "$id$" form is refused even when
// libxcrypt knows it.
bool scheme_accepted(std::string_view stored_hash) {
    if (stored_hash.empty() || stored_hash.front() != '$') return true;  // "_" BSDi or DES
    auto end = stored_hash.find('$', 1);
    if (end == std::string_view::npos) return false;
    std::string_view id = stored_hash.substr(1, end - 1);
    static constexpr std::array<std::string_view, 8> kAccepted{"1", "2a", "2b", "2y", "sha1", "5", "6", "y"};
    for (auto a : kAccepted)
        if (id == a) return true;
    return false;
}

// The comparison takes as long wherever the first difference lies.
bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Fills `stored_hash` from the shadow entry of `username`; false when there is none or the
// database cannot be read.
bool lookup_hash(const std::string& username, std::string& stored_hash) {
    std::vector<char> buf(1024);
    spwd entry{};
    spwd* found = nullptr;
    for (;;) {
        int rc = ::getspnam_r(username.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            ::explicit_bzero(buf.data(), buf.size());
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        break;
    }
    bool ok = found != nullptr && found->sp_pwdp != nullptr;
    if (ok) stored_hash = found->sp_pwdp;
    ::explicit_bzero(buf.data(), buf.size());
    return ok;
}

}  // namespace

bool verify_password(std::string_view password, std::string_view stored_hash) {
    // crypt(3) takes C strings: an embedded zero byte would cut the text short and let a
    // different password match.
    if (password.find('\0') != std::string_view::npos) return false;
    if (stored_hash.find('\0') != std::string_view::npos) return false;
    if (!is_valid_utf8(stored_hash)) return false;
    if (!scheme_accepted(stored_hash)) return false;

    std::string phrase(password);
    std::string setting(stored_hash);
    crypt_data data{};
    const char* hashed = ::crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof data);
    // libxcrypt reports failure either as null or as a token that begins with "*", which no
    // valid hash does (locked and empty stored hashes end here).
    bool ok = hashed != nullptr && hashed[0] != '*' && equal_constant_time(hashed, stored_hash);
    ::explicit_bzero(&data, sizeof data);
    ::explicit_bzero(phrase.data(), phrase.size());
    return ok;
}

bool authenticate(std::string_view username, std::string_view password) {
    if (username.find('\0') != std::string_view::npos) return false;
    std::string stored_hash;
    if (!lookup_hash(std::string(username), stored_hash)) return false;
    bool ok = verify_password(password, stored_hash);
    ::explicit_bzero(stored_hash.data(), stored_hash.size());
    return ok;
}

}  // namespace webserver::util::auth
