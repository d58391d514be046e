/*
 * Checks the change of an account's password in a shadow file, from the rules and their order to
 * the bytes written. The Shadow class holds a file in a temporary directory and supplies the
 * callbacks for the remount and the lock, which record what was called and what the file held at
 * that moment. change_password reads the file and judges the request, then runs the remount, takes
 * the lock, compares the account's line again and replaces the file before it lets the lock go.
 * The tests step in at those points: they refuse the lock, alter the file just before it is had,
 * or start several changes at once. The last test checks the helpers that find and rewrite a
 * single line.
 */
#include "backend/password.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/command.hpp"
#include "util/auth.hpp"

#include "file_bytes.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;
using V = PasswordVerdict;

constexpr long kToday = 20000;  // 2024-10-04
constexpr const char* kUser = "margarethe";
constexpr const char* kOld = "old password 1";
constexpr const char* kNew = "new password 2";

// Hashing a password is slow by design, so the hash is made once and shared by all tests and rows.
const std::string& old_hash() {
    static const std::string hash = util::auth::hash_password(kOld).value();
    return hash;
}

// A shadow file in a temporary directory, a recorder of the remount and the lock, and what
// happened in which order.
class Shadow {
public:
    explicit Shadow(std::string_view text) {
        // The mode is set after writing, so that the umask has no say in it. A later test expects
        // the same mode once the file was replaced.
        put(path(), text);
        ::chmod(path().c_str(), 0640);
    }

    fs::path path() const { return dir_.path() / "shadow"; }
    std::string text() const { return slurp(path()); }

    // The callbacks keep a pointer to this object, so it must stay in place and outlive the
    // ShadowFile and the lock handed out.
    ShadowFile target() {
        return {path().string(),
                [this](std::string_view line) -> Result<> {
                    // Recorded before the result is returned, so a remount that fails shows up in
                    // the events too.
                    events.push_back("run " + std::string(line));
                    return run_result;
                },
                [this]() -> std::shared_ptr<void> {
                    // A null pointer stands for a lock that could not be had.
                    if (!lock_free) {
                        events.push_back("lock refused");
                        return nullptr;
                    }
                    events.push_back("lock");
                    // The foreign change is made before at_lock is taken, so at_lock holds what
                    // the caller finds once it has the lock.
                    if (while_locked) while_locked(*this);
                    at_lock = text();
                    // The pointer owns nothing. Its deleter is used as the signal for the release:
                    // when the last copy is dropped, the text of that moment and the unlock are
                    // recorded.
                    return std::shared_ptr<void>(this, [](Shadow* s) {
                        s->at_unlock = s->text();
                        s->events.push_back("unlock");
                    });
                }};
    }

    std::vector<std::string> events;
    // A success unless a test puts an error here.
    Result<> run_result;
    bool lock_free = true;
    std::function<void(Shadow&)> while_locked;  // another program's change, just before the lock is had
    // The file's text when the lock was given and when it was released; comparing them shows what
    // was written in between.
    std::string at_lock, at_unlock;

private:
    TempDir dir_;
};

// Joins the name, the hash and the seven ageing fields, which bring their own colons. The line
// feed is left to the caller, since one test needs a last line without it.
std::string line_of(const std::string& user, const std::string& hash, const std::string& ageing) {
    return user + ":" + hash + ":" + ageing;
}

std::string remount() { return "run " + std::string(kRemountCommand); }

TEST(ChangePassword, RulesInTheOrderTheyAreChecked) {
    const std::string d = std::to_string(kToday);
    auto day = [](long n) { return std::to_string(n); };
    struct Row {
        const char* name;
        std::string ageing;  // fields 3 to 9 of the account's line
        PasswordChange change;
        V verdict;
        // -1 means that no day is told; the TooSoon row alone expects one.
        long allowed_from = -1;
    };
    const std::string u = kUser;
    // Length is counted in characters for the minimum: eight letters of two bytes pass and seven,
    // though 14 bytes long, do not. With a minimum age of 7 and a change 5 days ago, the next
    // change is allowed from today + 2. With a maximum of 30 and 5 days of grace, day 31 is
    // expired, day 33 lies in the grace and day 36 is inactive. A last change of 0 forces a new
    // password. An unknown account gets the same verdict as a wrong password.
    const Row rows[] = {
        {"changed", "19700:0:99999:7:::", {u, kOld, kNew}, V::Changed},
        {"eight characters, sixteen bytes", "19700:0:99999:7:::", {u, kOld, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"}, V::Changed},
        {"seven characters", "19700:0:99999:7:::", {u, kOld, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"}, V::TooShort},
        {"too short", "19700:0:99999:7:::", {u, kOld, "short7!"}, V::TooShort},
        {"the longest crypt takes", "19700:0:99999:7:::", {u, kOld, std::string(511, 'x')}, V::Changed},
        {"too long", "19700:0:99999:7:::", {u, kOld, std::string(512, 'x')}, V::TooLong},
        {"zero byte", "19700:0:99999:7:::", {u, kOld, std::string("new pass\0word", 13)}, V::ZeroByte},
        {"the user name", "19700:0:99999:7:::", {u, kOld, u}, V::SameAsUser},
        {"the user name capitalised", "19700:0:99999:7:::", {u, kOld, "Margarethe"}, V::SameAsUser},
        {"the current password", "19700:0:99999:7:::", {u, kOld, kOld}, V::SameAsCurrent},
        {"wrong current", "19700:0:99999:7:::", {u, "wrong password", kNew}, V::WrongCurrent},
        {"no such account", "19700:0:99999:7:::", {"somebody", kOld, kNew}, V::WrongCurrent},
        // The state of an account is told only to who knows its password.
        {"wrong current, account expired", "19700:0:99999:7::" + d + ":", {u, "wrong password", kNew}, V::WrongCurrent},
        {"minimum age not passed", day(kToday - 5) + ":7:99999:7:::", {u, kOld, kNew}, V::TooSoon, kToday + 2},
        {"minimum age passed today", day(kToday - 7) + ":7:99999:7:::", {u, kOld, kNew}, V::Changed},
        {"must change, whatever the minimum age", "0:7:99999:7:::", {u, kOld, kNew}, V::Changed},
        {"no ageing at all", "::::::", {u, kOld, kNew}, V::Changed},
        {"minimum age above the maximum", day(kToday - 40) + ":40:30:7:::", {u, kOld, kNew}, V::Unchangeable},
        {"account expired", "19700:0:99999:7::" + d + ":", {u, kOld, kNew}, V::AccountExpired},
        {"inactive", day(kToday - 36) + ":0:30:7:5::", {u, kOld, kNew}, V::Inactive},
        {"expired, logged in", day(kToday - 31) + ":0:30:7:::", {u, kOld, kNew}, V::Changed},
        // Without a login: only a password that must be changed.
        {"no login, still good", "19700:0:99999:7:::", {u, kOld, kNew, true}, V::NotExpired},
        {"no login, expired", day(kToday - 31) + ":0:30:7:::", {u, kOld, kNew, true}, V::Changed},
        {"no login, in the grace days", day(kToday - 33) + ":0:30:7:5::", {u, kOld, kNew, true}, V::Changed},
        {"no login, must change", "0:0:99999:7:::", {u, kOld, kNew, true}, V::Changed},
        {"no login, inactive", day(kToday - 36) + ":0:30:7:5::", {u, kOld, kNew, true}, V::Inactive},
        {"no login, account expired", "0:0:99999:7::" + d + ":", {u, kOld, kNew, true}, V::AccountExpired},
        {"no login, wrong current", "0:0:99999:7:::", {u, "wrong password", kNew, true}, V::WrongCurrent},
    };
    // Each row starts from a file of its own, so a change made by one row cannot reach the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = "root:*:19700:0:99999:7:::\n" + line_of(kUser, old_hash(), row.ageing) + "\n";
        Shadow shadow(before);
        int checked = 0;
        const PasswordOutcome out = change_password(row.change, shadow.target(), kToday, [&] { ++checked; });
        EXPECT_EQ(out.verdict, row.verdict);
        EXPECT_EQ(out.allowed_from, row.allowed_from);
        // Relies on the order of the enumerators: the verdicts from TooShort to SameAsCurrent
        // concern the new password alone. They are reached without a hash, SameAsCurrent too,
        // because the two passwords of the request are compared with each other as text.
        const bool rule_of_the_new_password = row.verdict >= V::TooShort && row.verdict <= V::SameAsCurrent;
        // One hash of the current password, for every request that got as far.
        EXPECT_EQ(checked, rule_of_the_new_password ? 0 : 1);
        // True also for refusals such as Inactive or TooSoon, which are told after the current
        // password was found right.
        EXPECT_EQ(out.current_matched, !rule_of_the_new_password && row.verdict != V::WrongCurrent);
        if (row.verdict != V::Changed) {
            EXPECT_EQ(shadow.text(), before);
            // Nothing is made writable for a change that will not be made.
            EXPECT_TRUE(shadow.events.empty());
            continue;
        }
        // The full list is compared, so a second remount or a lock taken before the remount would
        // fail.
        EXPECT_EQ(shadow.events, (std::vector<std::string>{remount(), "lock", "unlock"}));
        const std::string text = shadow.text();
        const auto span = find_shadow_line(text, kUser);
        ASSERT_TRUE(span);
        const auto entry = util::auth::parse_shadow_line(text.substr(span->pos, span->size));
        ASSERT_TRUE(entry);
        // The old hash may be of any kind; the new one must have the yescrypt prefix.
        EXPECT_TRUE(entry->hash.starts_with("$y$"));
        EXPECT_EQ(entry->last_change, kToday);
        // The login check itself must accept the new password on the same day, so the hash and the
        // ageing fields have to fit together.
        EXPECT_EQ(util::auth::check_entry(entry, row.change.wanted, kToday), util::auth::Verdict::Accepted);
        // The old day is cut off at the first colon and today's is put before the rest.
        // 19700:0:99999:7::: becomes 20000:0:99999:7:::, and a row without ageing, which begins
        // with a colon, just gains the day in front.
        EXPECT_EQ(text, "root:*:19700:0:99999:7:::\n" +
                            line_of(kUser, entry->hash, d + row.ageing.substr(row.ageing.find(':'))) + "\n");
    }
}

TEST(ChangePassword, KeepsEveryOtherByte) {
    // A line that is not UTF-8, a blank line, a line that is no entry, and the last line without
    // its line feed; each of two accounts is changed in turn.
    const std::string head = "root:*:19700:0:99999:7:::\n"
                             "bj\xf6rn:$6$salt$notreally:19700:0:99999:7:::\n"
                             "\n"
                             "+nis entry without fields\n";
    const std::string mid = line_of(kUser, old_hash(), "19700:0:99999:7::20500:");
    // The minimum age of 1 has long passed since day 19000 and the account ends on day 30000, so
    // this line can be changed as well.
    const std::string tail = line_of("zed", old_hash(), "19000:1::::30000:");
    Shadow shadow(head + mid + "\n" + tail);
    // A second hard link to the same data: writing into the file in place would change it under
    // both names, while putting a new file in its place leaves this one as it was.
    ASSERT_EQ(::link(shadow.path().c_str(), (shadow.path().string() + "-").c_str()), 0);

    ASSERT_EQ(change_password({kUser, kOld, kNew}, shadow.target(), kToday).verdict, V::Changed);
    std::string text = shadow.text();
    // The salt differs from run to run, so the hash cannot be known beforehand. It is read back
    // and put into the expected text.
    auto hash_of = [](const std::string& text, const std::string& user) {
        const auto span = find_shadow_line(text, user);
        return util::auth::parse_shadow_line(text.substr(span->pos, span->size))->hash;
    };
    std::string hash = hash_of(text, kUser);
    // Two fields differ from the line before: the hash and the day of the last change, 19700 to
    // 20000.
    const std::string mid_after = line_of(kUser, hash, "20000:0:99999:7::20500:");
    EXPECT_EQ(text, head + mid_after + "\n" + tail);
    // Another name of the file keeps the old bytes, as the shadow tools leave a backup.
    EXPECT_EQ(slurp(shadow.path().string() + "-"), head + mid + "\n" + tail);

    ASSERT_EQ(change_password({"zed", kOld, kNew}, shadow.target(), kToday).verdict, V::Changed);
    text = shadow.text();
    hash = hash_of(text, "zed");
    // The file still ends without a line feed, and the first account keeps the hash of its own
    // change.
    EXPECT_EQ(text, head + mid_after + "\n" + line_of("zed", hash, "20000:1::::30000:"));

    struct stat st {};
    ASSERT_EQ(::stat(shadow.path().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, which the new file must take
    // over from the old.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the file and the second link is there, so no temporary file was left.
    EXPECT_EQ(testing::entries(shadow.path().parent_path()), (std::vector<std::string>{"shadow", "shadow-"}));
}

TEST(ChangePassword, WritesUnderTheLockWhatItChecked) {
    const std::string others = "root:*:19700:0:99999:7:::\n";
    const std::string mine = line_of(kUser, old_hash(), "19700:0:99999:7:::") + "\n";
    {
        SCOPED_TRACE("the lock is held across the read and the write");
        Shadow shadow(others + mine);
        ASSERT_EQ(change_password({kUser, kOld, kNew}, shadow.target(), kToday).verdict, V::Changed);
        // Nothing may be written before the lock is had.
        EXPECT_EQ(shadow.at_lock, others + mine);
        // The text at the release is already the final one, so the write was over by then.
        EXPECT_EQ(shadow.at_unlock, shadow.text());
        EXPECT_NE(shadow.at_unlock, shadow.at_lock);
    }
    {
        SCOPED_TRACE("another program changed another line before the lock was had");
        Shadow shadow(others + mine);
        // Takes root's line away, adds bob's and moves the account's own line, unchanged, to the
        // top. Writing back the text read before the lock would undo all of that, so the new line
        // has to go into the text read under the lock.
        shadow.while_locked = [&](Shadow& s) { put(s.path(), mine + "bob:*:19700:0:99999:7:::\n"); };
        ASSERT_EQ(change_password({kUser, kOld, kNew}, shadow.target(), kToday).verdict, V::Changed);
        const std::string text = shadow.text();
        EXPECT_TRUE(text.starts_with(kUser + std::string(":$y$")));
        EXPECT_TRUE(text.ends_with("\nbob:*:19700:0:99999:7:::\n"));
        EXPECT_EQ(text.find("root:"), std::string::npos);
    }
    {
        SCOPED_TRACE("another program changed this account's line: nothing is written");
        Shadow shadow(others + mine);
        // The exclamation mark before the hash makes the line differ from the one that was
        // checked, though the name and the ageing fields are the same.
        const std::string theirs = others + line_of(kUser, "!" + old_hash(), "19700:0:99999:7:::") + "\n";
        shadow.while_locked = [&](Shadow& s) { put(s.path(), theirs); };
        // The password was right for the line read first, but that line is no longer there to be
        // replaced.
        EXPECT_EQ(change_password({kUser, kOld, kNew}, shadow.target(), kToday).verdict, V::ChangedMeanwhile);
        EXPECT_EQ(shadow.text(), theirs);
    }
    {
        SCOPED_TRACE("the lock is not had");
        Shadow shadow(others + mine);
        shadow.lock_free = false;
        EXPECT_EQ(change_password({kUser, kOld, kNew}, shadow.target(), kToday).verdict, V::Locked);
        EXPECT_EQ(shadow.text(), others + mine);
        // The remount comes before the attempt to lock, so it has been run even though nothing
        // follows.
        EXPECT_EQ(shadow.events, (std::vector<std::string>{remount(), "lock refused"}));
    }
    {
        SCOPED_TRACE("no shell for the remount: no lock, no write");
        Shadow shadow(others + mine);
        shadow.run_result = ServerError::io(std::make_error_code(std::errc::no_such_file_or_directory));
        const PasswordOutcome out = change_password({kUser, kOld, kNew}, shadow.target(), kToday);
        EXPECT_EQ(out.verdict, V::Failed);
        EXPECT_NE(out.error.find("IOError"), std::string::npos) << out.error;
        EXPECT_EQ(shadow.text(), others + mine);
        // The failed remount ends the attempt: the list has no lock after it.
        EXPECT_EQ(shadow.events, (std::vector<std::string>{remount()}));
    }
    {
        SCOPED_TRACE("a symlink is not followed");
        Shadow shadow(others + mine);
        const fs::path link = shadow.path().parent_path() / "linked";
        fs::create_symlink(shadow.path(), link);
        ShadowFile target = shadow.target();
        target.path = link.string();
        const PasswordOutcome out = change_password({kUser, kOld, kNew}, target, kToday);
        EXPECT_EQ(out.verdict, V::Failed);
        // The file could not be read, so the password was never compared.
        EXPECT_FALSE(out.current_matched);
        // 40 is ELOOP on Linux, the error for a symlink that was not to be followed.
        EXPECT_NE(out.error.find("(os error 40)"), std::string::npos) << out.error;
        EXPECT_EQ(shadow.text(), others + mine);
    }
}

TEST(ChangePassword, ChangesAtOnceNeverLoseEachOther) {
    std::string text = "root:*:19700:0:99999:7:::\n";
    constexpr int kAccounts = 6;
    for (int i = 0; i < kAccounts; ++i) text += line_of("user" + std::to_string(i), old_hash(), "19700:0:99999:7:::") + "\n";
    Shadow shadow(text);
    std::mutex lock;
    ShadowFile target = shadow.target();
    // The recorder of Shadow appends to a plain vector, which several threads must not do at once.
    // A real mutex takes its place, and unlike the recorder it makes a second caller wait.
    target.lock = [&lock]() -> std::shared_ptr<void> {
        lock.lock();
        // Dropping the last copy of the pointer unlocks the mutex. A std::mutex has to be released
        // by the thread that locked it, so each call must let go of its lock in its own thread.
        return std::shared_ptr<void>(&lock, [](std::mutex* m) { m->unlock(); });
    };
    // Replaced for the same reason as the lock: the usual callback would write to the shared list
    // of events.
    target.run = [](std::string_view) -> Result<> { return {}; };

    // Sized before the threads start, so that each thread writes an element of its own and the
    // vector does not move.
    std::vector<V> verdicts(kAccounts + 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAccounts; ++i)
        threads.emplace_back([&, i] {
            // The text new of 0 has exactly eight characters, the shortest that is accepted.
            verdicts[i] = change_password({"user" + std::to_string(i), kOld, "new of " + std::to_string(i)}, target, kToday).verdict;
        });
    // The same account twice with the same current password: one of them only.
    for (int i : {kAccounts, kAccounts + 1})
        threads.emplace_back([&, i] {
            verdicts[i] = change_password({"user0", kOld, "other of " + std::to_string(i)}, target, kToday).verdict;
        });
    // The verdicts and the file are read only after all threads have ended.
    for (std::thread& t : threads) t.join();

    const std::string after = shadow.text();
    int changes_of_user0 = 0;
    // The three requests for user0 have the indexes 0, 6 and 7.
    for (int i : {0, kAccounts, kAccounts + 1}) {
        // The others are refused once one change took the line: it changed meanwhile, or it
        // was checked against the new hash already.
        EXPECT_TRUE(verdicts[i] == V::Changed || verdicts[i] == V::ChangedMeanwhile || verdicts[i] == V::WrongCurrent);
        changes_of_user0 += verdicts[i] == V::Changed;
    }
    // Two successes would mean that one change overwrote the other; none would mean that they
    // blocked each other.
    EXPECT_EQ(changes_of_user0, 1);
    for (int i = 1; i < kAccounts; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(verdicts[i], V::Changed);
        const auto span = find_shadow_line(after, "user" + std::to_string(i));
        ASSERT_TRUE(span);
        // If a thread had written back an older text of the file, the old hash would stand here
        // again although the verdict said Changed.
        EXPECT_TRUE(util::auth::verify_password("new of " + std::to_string(i),
                                                util::auth::parse_shadow_line(after.substr(span->pos, span->size))->hash));
    }
    EXPECT_TRUE(after.starts_with("root:*:19700:0:99999:7:::\n"));
}

TEST(ShadowLines, FindAndReplaceTheAccountsFields) {
    // The names alicex and xalice hold the wanted name at their start and at their end, so a
    // search for part of a name would stop too early. The last line has no line feed.
    const std::string text = "alicex:a:1\nxalice:b:2\nalice:c:3\nalice:d:4\nbob:e";
    auto span = find_shadow_line(text, "alice");
    ASSERT_TRUE(span);
    EXPECT_EQ(text.substr(span->pos, span->size), "alice:c:3");  // the first of the name
    span = find_shadow_line(text, "bob");
    ASSERT_TRUE(span);
    EXPECT_EQ(text.substr(span->pos, span->size), "bob:e");
    // The whole field up to the colon has to match. A user name that itself holds a colon or a
    // line feed finds nothing, even where the same text stands in the file.
    for (const char* user : {"", "ali", "alice:c", "carol", "bob:e\n"}) EXPECT_FALSE(find_shadow_line(text, user)) << user;

    struct Row {
        const char* line;
        std::optional<std::string> replaced;
    };
    // The hash and the day are replaced and the rest is copied byte by byte, even where it is not
    // UTF-8. A line needs its third field, which may be empty: a:old: gets the day, while a:old
    // has no place for it and gives no value.
    const Row rows[] = {
        {"a:old:19000:0:99999:7:::", "a:NEW:20000:0:99999:7:::"},
        {"a:old:19000", "a:NEW:20000"},
        {"a:old:", "a:NEW:20000"},
        {"a::", "a:NEW:20000"},
        {"a:old:19000:\xff\xfe:x", "a:NEW:20000:\xff\xfe:x"},
        {"a:old", std::nullopt},
        {"a", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(with_new_password(row.line, "NEW", 20000), row.replaced) << row.line;

    EXPECT_EQ(day_text(0), "1970-01-01");
    // Two days after kToday, the same day that the TooSoon row names as the first one allowed.
    EXPECT_EQ(day_text(20002), "2024-10-06");
}

}  // namespace
}  // namespace webserver::backend
