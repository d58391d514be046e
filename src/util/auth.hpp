// The password check against the system's shadow password database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webserver::util::auth {

// True only when `username` has a shadow entry whose stored hash `password` matches and whose
// account has not expired. Every failure costs the same one hash as a wrong password, so the
// time taken does not tell which accounts exist or are locked.
// Needs the right to read the shadow database; without it every check fails.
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

// What the check needs of one shadow entry.
struct ShadowEntry {
    std::string hash;
    long expire_day = -1;  // the account expires at the start of this day (days since 1970-01-01 UTC); -1: never
};

// The entry of one line in shadow(5) form; nullopt when the line is malformed.
std::optional<ShadowEntry> parse_shadow_line(std::string_view line);

// The check behind authenticate for an entry already looked up (nullopt: no such user), on
// day `today` (days since 1970-01-01 UTC).
bool check_entry(const std::optional<ShadowEntry>& entry, std::string_view password, long today);

}  // namespace webserver::util::auth
