#include "util/auth.hpp"

#include <crypt.h>
#include <shadow.h>
#include <string.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/constant_time.hpp"
#include "util/utf8.hpp"

namespace webserver::util::auth {

namespace {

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

enum class Outcome { Match, Mismatch, Unusable };

// One hash of `password` under `stored_hash`. Unusable: the stored hash was refused before any
// hashing (locked, empty, malformed, or a scheme we do not accept).
Outcome hash_once(std::string_view password, std::string_view stored_hash) {
    if (stored_hash.find('\0') != std::string_view::npos) return Outcome::Unusable;
    if (!utf8::is_valid(stored_hash)) return Outcome::Unusable;
    if (!scheme_accepted(stored_hash)) return Outcome::Unusable;

    std::string phrase(password);
    std::string setting(stored_hash);
    crypt_data data{};
    const char* hashed = ::crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof data);
    // libxcrypt reports failure either as null or as a token that begins with "*", which no
    // valid hash does (locked and empty stored hashes end here).
    Outcome outcome = Outcome::Unusable;
    if (hashed != nullptr && hashed[0] != '*') {
        // crypt(3) takes C strings: a zero byte cuts the password short, and the shorter one
        // must not match.
        bool whole = password.find('\0') == std::string_view::npos;
        outcome = equal_constant_time(hashed, stored_hash) && whole ? Outcome::Match : Outcome::Mismatch;
    }
    ::explicit_bzero(&data, sizeof data);
    ::explicit_bzero(phrase.data(), phrase.size());
    return outcome;
}

ShadowEntry entry_of(const spwd& s) {
    ShadowEntry e;
    e.hash = s.sp_pwdp ? s.sp_pwdp : "";
    auto day = [](long v) { return v < 0 ? -1 : v; };
    e.last_change = day(s.sp_lstchg);
    e.min_days = day(s.sp_min);
    e.max_days = day(s.sp_max);
    e.inactive_days = day(s.sp_inact);
    e.expire_day = day(s.sp_expire);
    return e;
}

// The shadow entry of `username`; nullopt when there is none or the database cannot be read.
std::optional<ShadowEntry> lookup(const std::string& username) {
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
    std::optional<ShadowEntry> e;
    if (found != nullptr && found->sp_pwdp != nullptr) e = entry_of(*found);
    ::explicit_bzero(buf.data(), buf.size());
    return e;
}

}  // namespace

long days_since_epoch() {
    using namespace std::chrono;
    return static_cast<long>(floor<days>(system_clock::now().time_since_epoch()).count());
}

std::optional<std::string> hash_password(std::string_view password) {
    if (password.find('\0') != std::string_view::npos || password.size() > kMaxPasswordBytes) return std::nullopt;
    // No count: libxcrypt's default cost. No random bytes given: it draws them itself.
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (!::crypt_gensalt_rn("$y$", 0, nullptr, 0, setting.data(), static_cast<int>(setting.size())))
        return std::nullopt;
    std::string phrase(password);
    crypt_data data{};
    const char* hashed = ::crypt_rn(phrase.c_str(), setting.data(), &data, sizeof data);
    std::optional<std::string> out;
    if (hashed != nullptr && hashed[0] == '$') out = hashed;
    ::explicit_bzero(&data, sizeof data);
    ::explicit_bzero(phrase.data(), phrase.size());
    return out;
}

std::shared_ptr<void> lock_password_files(std::chrono::seconds wait) {
    // lckpwdf refuses a second caller of this process while the lock is held, at once, rather
    // than make it wait: threads wait for each other here first.
    static std::timed_mutex in_process;
    if (!in_process.try_lock_for(wait)) return nullptr;
    // lckpwdf gives up after its own 15 s, by an alarm that reaches this thread only: the
    // other threads keep SIGALRM blocked (see main()).
    if (::lckpwdf() != 0) {
        in_process.unlock();
        return nullptr;
    }
    return std::shared_ptr<void>(&in_process, [](void*) {
        ::ulckpwdf();
        in_process.unlock();
    });
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
    return hash_once(password, stored_hash) == Outcome::Match;
}

std::optional<ShadowEntry> parse_shadow_line(std::string_view line) {
    std::string text(line);
    std::vector<char> buf(text.size() + 64);
    spwd entry{};
    spwd* found = nullptr;
    std::optional<ShadowEntry> e;
    if (::sgetspent_r(text.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found)
        e = entry_of(*found);
    ::explicit_bzero(buf.data(), buf.size());
    ::explicit_bzero(text.data(), text.size());
    return e;
}

Verdict ageing(const ShadowEntry& e, long today) noexcept {
    // Day counts are at most a few hundred thousand: long long sums cannot overflow.
    using ll = long long;
    if (e.expire_day >= 0 && today >= e.expire_day) return Verdict::AccountExpired;
    if (e.last_change == 0) return Verdict::MustChange;
    if (e.last_change < 0 || e.max_days < 0) return Verdict::Accepted;
    ll password_expires = ll(e.last_change) + e.max_days;
    if (e.inactive_days >= 0 && password_expires + e.inactive_days < today) return Verdict::Inactive;
    if (password_expires < today) return Verdict::PasswordExpired;
    return Verdict::Accepted;
}

Verdict check_entry(const std::optional<ShadowEntry>& entry, std::string_view password, long today) {
    Outcome outcome = entry ? hash_once(password, entry->hash) : Outcome::Unusable;
    if (outcome == Outcome::Unusable) {
        hash_once(password, kStandInHash);
        return Verdict::Failed;
    }
    if (outcome != Outcome::Match) return Verdict::Failed;
    // Only now: the state of an account is told only to who knows its password.
    return ageing(*entry, today);
}

Verdict check(std::string_view username, std::string_view password) {
    std::optional<ShadowEntry> entry;
    if (username.find('\0') == std::string_view::npos) entry = lookup(std::string(username));
    Verdict verdict = check_entry(entry, password, days_since_epoch());
    if (entry) ::explicit_bzero(entry->hash.data(), entry->hash.size());
    return verdict;
}

bool authenticate(std::string_view username, std::string_view password) {
    return check(username, password) == Verdict::Accepted;
}

}  // namespace webserver::util::auth
