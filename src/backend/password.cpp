/*
 * Replaces one account's password in a shadow file, in two phases. change_password first reads the
 * file without the lock, checks the new password and the current one, and builds and verifies the
 * new line in memory. Only then does it remount, take the lock and edit the file, where the
 * account's line must still equal the copy that was checked. The helpers for finding and
 * rebuilding the line work on plain text and touch no file. Strings that hold shadow text or
 * hashes are paired with a guard that zeroes them on every way out.
 */
#include "backend/password.hpp"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "backend/command.hpp"
#include "backend/regex.hpp"
#include "util/auth.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

using util::auth::Verdict;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; all other bytes, including those of non-ASCII letters, must match
// exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Counts code points, not bytes: eight two-byte letters are 16 bytes but count as 8, enough for
// the minimum length. The loop relies on the decoder moving pos forward, also over malformed
// bytes.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        util::utf8::next_code_point_lossy(text, pos);
        ++n;
    }
    return n;
}

std::error_code read_file(const std::string& path, std::string& out) {
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link, in step
    // with the Refuse policy of the later write.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {errno, std::system_category()};
    return util::read_all(fd.get(), out);
}

// Wipes what held hashes or passwords once it is no longer needed.
struct Wiped {
    // Declare the guard after its string: locals are destroyed in reverse order, so the wipe runs
    // while the buffer still exists. explicit_bzero is used because a plain memset before
    // destruction may be optimised away.
    std::string& text;
    ~Wiped() { ::explicit_bzero(text.data(), text.size()); }
};

PasswordOutcome outcome(PasswordVerdict verdict, bool matched) {
    PasswordOutcome out;
    out.verdict = verdict;
    out.current_matched = matched;
    return out;
}

// Assumes the current password was already accepted; the one failure reported without that, the
// unreadable file, sets current_matched back to false.
PasswordOutcome failed(std::string error) {
    PasswordOutcome out;
    out.verdict = PasswordVerdict::Failed;
    out.current_matched = true;
    out.error = std::move(error);
    return out;
}

}  // namespace

std::optional<PasswordVerdict> check_new_password(std::string_view user, std::string_view current,
                                                  std::string_view wanted) {
    // The lower limit counts characters and the upper one bytes, so a long password in a
    // multi-byte script reaches the upper limit with fewer characters.
    if (characters(wanted) < kMinPasswordLength) return PasswordVerdict::TooShort;
    if (wanted.size() > util::auth::kMaxPasswordBytes) return PasswordVerdict::TooLong;
    if (wanted.find('\0') != std::string_view::npos) return PasswordVerdict::ZeroByte;
    // "Alice" is no better a password for alice than "alice".
    if (same_ignoring_ascii_case(wanted, user)) return PasswordVerdict::SameAsUser;
    if (wanted == current) return PasswordVerdict::SameAsCurrent;
    return std::nullopt;
}

std::optional<LineSpan> find_shadow_line(std::string_view text, std::string_view user) {
    // The explicit length 3 keeps the zero byte in the set, which a bare literal would lose. A
    // name with a colon must be refused, because "a:b" would otherwise match the start of a line
    // "a:b:..." whose name is just "a".
    if (user.empty() || user.find_first_of(std::string_view(":\n\0", 3)) != std::string_view::npos)
        return std::nullopt;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // The first line of the name, as the system's lookup finds it.
        if (line.size() > user.size() && line.substr(0, user.size()) == user && line[user.size()] == ':')
            return LineSpan{pos, line.size()};
        // After a last line without a line feed, end is text.size(), so pos passes the size and
        // the loop ends.
        pos = end + 1;
    }
    return std::nullopt;
}

// With hash H2 and day 20500, "bob:H1:20000:0:99999:7:::" becomes "bob:H2:20500:0:99999:7:::".
std::optional<std::string> with_new_password(std::string_view line, std::string_view hash, long day) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::size_t third = line.find(':', second + 1);
    // The rest starts with the third colon itself. A line of just three fields has none, so
    // nothing follows the new day.
    const std::string_view rest = third == std::string_view::npos ? std::string_view() : line.substr(third);
    std::string out;
    out.reserve(line.size() + hash.size());
    out.append(line.substr(0, first + 1)).append(hash).append(":").append(std::to_string(day)).append(rest);
    return out;
}

std::string day_text(long day) {
    using namespace std::chrono;
    // Day 0 is 1970-01-01 and day 20574 is 2026-05-01.
    const year_month_day ymd{sys_days{days{day}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

PasswordOutcome change_password(const PasswordChange& change, const ShadowFile& target, long today,
                                const std::function<void()>& checked) {
    // A rule broken by the new password returns before the file is opened, and `checked` is not
    // run.
    if (auto broken = check_new_password(change.user, change.current, change.wanted)) return outcome(*broken, false);

    // The account's line as it is now, and the one hash of the check, whatever was found.
    std::string text;
    Wiped wipe_text{text};
    const std::error_code read_error = read_file(target.path, text);
    // A read error does not return yet: it goes on as a missing account, so check_entry and
    // `checked` still run before it is reported.
    const std::optional<LineSpan> span = read_error ? std::nullopt : find_shadow_line(text, change.user);
    std::string before = span ? text.substr(span->pos, span->size) : std::string();
    Wiped wipe_before{before};
    const std::optional<util::auth::ShadowEntry> entry =
        span ? util::auth::parse_shadow_line(before) : std::nullopt;
    const Verdict verdict = util::auth::check_entry(entry, change.current, today);
    if (checked) checked();
    if (read_error) {
        PasswordOutcome out = failed("cannot read " + target.path + ": " + os_error_text(read_error.value()));
        out.current_matched = false;
        return out;
    }

    // The code after this switch dereferences entry, so check_entry must answer Failed for an
    // empty one.
    switch (verdict) {
        case Verdict::Failed: return outcome(PasswordVerdict::WrongCurrent, false);
        case Verdict::AccountExpired: return outcome(PasswordVerdict::AccountExpired, true);
        case Verdict::Inactive: return outcome(PasswordVerdict::Inactive, true);
        case Verdict::Accepted:
            if (change.expired_only) return outcome(PasswordVerdict::NotExpired, true);
            break;
        case Verdict::PasswordExpired:
        case Verdict::MustChange: break;
    }
    // As passwd: a minimum age above the maximum leaves no day to change on, and the minimum
    // age counts from a real change (day 0 asks for one now).
    if (entry->max_days >= 0 && entry->min_days > entry->max_days) return outcome(PasswordVerdict::Unchangeable, true);
    // With a last change on day 20500 and a minimum age of 7, day 20506 is still too soon and
    // allowed_from is 20507.
    if (entry->last_change > 0 && entry->min_days > 0 && today < entry->last_change + entry->min_days) {
        PasswordOutcome out = outcome(PasswordVerdict::TooSoon, true);
        out.allowed_from = entry->last_change + entry->min_days;
        return out;
    }

    std::optional<std::string> hash = util::auth::hash_password(change.wanted);
    if (!hash) return failed("the new password could not be hashed");
    Wiped wipe_hash{*hash};
    std::optional<std::string> after = with_new_password(before, *hash, today);
    if (!after) return failed("the account's line in " + target.path + " is malformed");
    Wiped wipe_after{*after};
    // The line that will be written must let the new password in, by the check a login makes.
    const std::optional<util::auth::ShadowEntry> written = util::auth::parse_shadow_line(*after);
    if (!written || written->hash != *hash || written->last_change != today ||
        util::auth::check_entry(written, change.wanted, today) != Verdict::Accepted)
        return failed("the new password did not verify; nothing was changed");

    // The lock's file is beside the shadow file: the file system must be writable first.
    if (Result<> r = target.run(kRemountCommand); !r) return failed(r.error().diagnostic());
    // Held until the function returns, so the lock covers the whole read, comparison and
    // replacement in edit_file.
    const std::shared_ptr<void> held = target.lock();
    if (!held) return outcome(PasswordVerdict::Locked, true);

    // Tells the callback's own cancellation from a real write error, since both come back as an
    // error code; it is therefore tested first.
    bool meanwhile = false;
    const util::ReplacePolicy policy{util::ReplacePolicy::Symlink::Refuse, util::ReplacePolicy::HardLink::Break,
                                     false, 0640};
    const std::error_code written_error = util::edit_file(
        target.path,
        [&](std::string& bytes) -> std::error_code {
            // The line is searched for again because its offset may have moved since the first
            // read. Any difference in it cancels the write, as `after` was built from the old copy
            // and would undo the other change.
            const std::optional<LineSpan> now = find_shadow_line(bytes, change.user);
            if (!now || std::string_view(bytes).substr(now->pos, now->size) != before) {
                meanwhile = true;
                return std::make_error_code(std::errc::operation_canceled);
            }
            bytes.replace(now->pos, now->size, *after);
            return {};
        },
        policy);
    if (meanwhile) return outcome(PasswordVerdict::ChangedMeanwhile, true);
    if (written_error) return failed("cannot write " + target.path + ": " + os_error_text(written_error.value()));
    return outcome(PasswordVerdict::Changed, true);
}

}  // namespace webserver::backend
