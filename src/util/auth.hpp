// The password check against the system's shadow password database.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace webserver::util::auth {

// The outcome of a login check. Everything but Accepted refuses the login; the refusals after
// Failed are given only once the password matched, so they tell a guesser nothing.
enum class Verdict {
    Accepted,
    Failed,           // no such user, wrong password, locked or unusable hash
    PasswordExpired,  // the password is past its maximum age
    Inactive,         // past the maximum age and the inactivity period after it
    AccountExpired,   // the account's expiry date has passed
    MustChange,       // the password must be changed before the next login
};

// The check of `username` and `password` against the shadow password database. Every failure
// costs the same one hash as a wrong password, so the time taken does not tell which accounts
// exist or are locked. Needs the right to read the shadow database; without it every check fails.
Verdict check(std::string_view username, std::string_view password);

// True only when check() accepts.
bool authenticate(std::string_view username, std::string_view password);

// True only when `password` hashes to `stored_hash` under one of the accepted crypt(3)
// schemes: "_" (BSDi DES), "$1$", "$2a$", "$2b$", "$2y$", "$sha1$", "$5$", "$6$", "$y$",
// or traditional DES. Locked ("!", "*") and empty hashes never match.
bool verify_password(std::string_view password, std::string_view stored_hash);

// A yescrypt hash, at the system's default cost, of a password nobody knows. It is hashed in
// place of a missing, locked or unusable stored hash so that such a failure costs what a wrong
// password costs.
inline constexpr std::string_view kStandInHash =
    "$y$j9T$XbSlarOh08bmxpfqs9bqn/$ezcWg7EbXmSFOxjE9UerOuVnEWXVFpMRVwE30nXOFv.";

// What the check needs of one shadow entry. Days count from 1970-01-01 UTC; -1 is an empty
// field.
struct ShadowEntry {
    std::string hash;
    long last_change = -1;  // 0: must change at the next login; -1: no ageing
    long min_days = -1;     // days after a change before the next one; -1: none
    long max_days = -1;     // the password's maximum age; -1: none (and no inactivity period)
    long inactive_days = -1;  // after the maximum age, days the password still logs in; -1: no limit
    long expire_day = -1;   // the account expires at the start of this day; -1: never
};

// The entry of one line in shadow(5) form; nullopt when the line is malformed.
std::optional<ShadowEntry> parse_shadow_line(std::string_view line);

// Whether the ageing fields of an entry let it log in on day `today`: Accepted, or the refusal.
Verdict ageing(const ShadowEntry& entry, long today) noexcept;

// The check behind check() for an entry already looked up (nullopt: no such user), on day `today`.
Verdict check_entry(const std::optional<ShadowEntry>& entry, std::string_view password, long today);

// Today in the shadow file's count: whole days since 1970-01-01 UTC.
long days_since_epoch();

// The longest password crypt(3) hashes, in bytes; a longer one can never be set or match.
inline constexpr std::size_t kMaxPasswordBytes = 511;

// A new yescrypt hash of `password` with a fresh salt, at libxcrypt's default cost (what
// passwd writes on Debian); nullopt when it cannot be made (a zero byte, too long, no random
// source).
std::optional<std::string> hash_password(std::string_view password);

// The system's lock of the password files (lckpwdf(3)), held until the last copy of the
// result goes. Other programs that change the files (passwd, chpasswd, vipw) take the same
// lock, so a rewrite under it never interleaves with theirs. One holder at a time in this
// process as well: the system's lock is a record lock, which a process holds once for all its
// threads. nullptr when another thread held it longer than `wait`, or another program longer
// than lckpwdf's own 15 s.
std::shared_ptr<void> lock_password_files(std::chrono::seconds wait);

}  // namespace webserver::util::auth
