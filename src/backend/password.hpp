// Changing an account's password in the shadow file, as passwd does: the account's one line
// gets a new hash and today's last-change day, and every other byte of the file stays.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/server_error.hpp"

namespace webserver::backend {

// What a change touches. src/main passes the device's own; tests pass a file of a temporary
// directory, a recorder of command lines and a lock of their own.
struct ShadowFile {
    std::string path;                                            // "/etc/shadow"
    std::function<Result<>(std::string_view command_line)> run;  // cmd on the device: the remount
    // The password files' lock (util::auth::lock_password_files on the device), held while the
    // result lives; nullptr when it was not had in time.
    std::function<std::shared_ptr<void>()> lock;
};

// The shortest new password, in characters.
inline constexpr std::size_t kMinPasswordLength = 8;

struct PasswordChange {
    std::string user;
    std::string current;
    std::string wanted;
    // Without a login: only a password that has expired or must be changed may be changed,
    // the step a login refused for that reason leads to.
    bool expired_only = false;
};

// Why a change was not made, or that it was. The rules are checked in this order, so that the
// state of an account is told only to who knows its password.
enum class PasswordVerdict {
    Changed,
    // The new password itself, checked before any hash.
    TooShort,
    TooLong,
    ZeroByte,
    SameAsUser,
    SameAsCurrent,
    // The current password: no such account, a wrong, locked or unusable password.
    WrongCurrent,
    // The account, as shadow(5) and passwd have it.
    AccountExpired,
    Inactive,
    NotExpired,    // expired_only, and the password is still good
    Unchangeable,  // the minimum age is longer than the maximum age
    TooSoon,       // the minimum age has not passed since the last change
    // Writing.
    ChangedMeanwhile,  // the account's line changed between the check and the write
    Locked,            // the password files' lock was not had in time
    Failed,            // reading, hashing, the remount or the write failed
};

struct PasswordOutcome {
    PasswordVerdict verdict = PasswordVerdict::Failed;
    bool current_matched = false;  // the current password was right (a login would have been)
    long allowed_from = -1;        // TooSoon: the first day a change is allowed
    std::string error;             // Failed: what failed, as the user is shown it
};

// The first rule the new password itself breaks; nullopt when it breaks none.
std::optional<PasswordVerdict> check_new_password(std::string_view user, std::string_view current,
                                                  std::string_view wanted);

// The whole change on day `today` (days since 1970, UTC). The current password is checked
// against the account's line with util::auth's check, one hash whatever the account, and
// `checked` runs right after that hash. Only then, for a change that may go ahead: the new
// yescrypt hash, the new line verified by the same check, the root file system remounted
// writable, the lock taken, and under it the file read again and rewritten by the one
// file-replace routine (new file, fsync, rename; mode and owner kept; another hard link keeps
// the old file, as the shadow tools do), provided the account's line is still the one checked.
PasswordOutcome change_password(const PasswordChange& change, const ShadowFile& target, long today,
                                const std::function<void()>& checked = {});

// Where the line of `user` (its first field) is in shadow text, without its line feed.
struct LineSpan {
    std::size_t pos = 0;
    std::size_t size = 0;
};
std::optional<LineSpan> find_shadow_line(std::string_view text, std::string_view user);

// `line` with its second field (the hash) and third (the last change) replaced and every other
// byte as it was; nullopt when the line has fewer than three fields.
std::optional<std::string> with_new_password(std::string_view line, std::string_view hash, long day);

// "2026-05-01": day `day` since 1970-01-01 UTC.
std::string day_text(long day);

}  // namespace webserver::backend
