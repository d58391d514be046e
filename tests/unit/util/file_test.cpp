/*
 * Runs the edit, replace and remove helpers on real files in a temporary directory, then reads
 * back contents, modes and the names left there. An edit is a callback that changes the file's
 * bytes in memory, and the error code it returns decides whether they reach the file. The policy
 * passed along settles what happens with links and missing files.
 */
#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "../backend/file_bytes.hpp"

namespace webserver::util {
namespace {

namespace fs = std::filesystem;
using backend::testing::entries;
using backend::testing::put;
using backend::testing::slurp;
using backend::testing::TempDir;
using Names = std::vector<std::string>;
using Policy = ReplacePolicy;

// Error codes compare equal only when category and number both match, so expected errors are built
// in the system category.
std::error_code os(int code) { return {code, std::system_category()}; }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// The editor keeps a view of the text, not a copy, so the text must outlive it; the callers here
// pass literals. Appending makes a lost or repeated edit show in the contents.
Editor append(std::string_view more) {
    return [more](std::string& bytes) {
        bytes += more;
        return std::error_code();
    };
}

// How each caller's choice treats what the name holds: a link to follow or refuse, a second
// hard link to break or refuse, a missing file to create or not.
TEST(EditFile, TheNameIsTreatedAsThePolicySays) {
    constexpr Policy follow{Policy::Symlink::Follow, Policy::HardLink::Break, false, 0600};
    // The defaults: the rows below expect them to refuse a symbolic link, a second hard link and a
    // missing file.
    constexpr Policy strict{};
    constexpr Policy create{Policy::Symlink::Refuse, Policy::HardLink::Refuse, true, 0640};
    const struct {
        const char* what;
        const char* setup;  // "link": conf -> real/conf; "hard": conf and other share one file
        Policy policy;
        std::error_code expected;
        const char* conf_after;    // what reading "conf" gives afterwards ("" when missing)
        const char* other_after;   // what the other name holds afterwards
    } cases[] = {
        {"a link followed", "link", follow, {}, "old+", "old+"},
        {"a link refused", "link", strict, os(ELOOP), "old", "old"},
        {"a hard link broken", "hard", follow, {}, "old+", "old"},
        {"a hard link refused", "hard", strict, os(EMLINK), "old", "old"},
        {"a missing file not created", "missing", strict, os(ENOENT), "", ""},
        {"a missing file created", "missing", create, {}, "+", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path conf = dir.path() / "conf";
        // In the "missing" rows nothing ever has this name, so it reads as "" below.
        fs::path other = dir.path() / "other";
        const std::string setup = c.setup;
        if (setup == "link") {
            fs::create_directory(dir.path() / "real");
            other = dir.path() / "real" / "conf";
            put(other, "old");
            // A relative target is resolved from the link's own directory, so this leads to the
            // file just written.
            fs::create_symlink("real/conf", conf);
        } else if (setup == "hard") {
            put(conf, "old");
            fs::create_hard_link(conf, other);
        }
        // With the hard link broken, conf names a new file holding "old+" while other still names
        // the former one with "old".
        EXPECT_EQ(edit_file(conf.string(), append("+"), c.policy), c.expected);
        EXPECT_EQ(fs::exists(conf) ? slurp(conf) : "", c.conf_after);
        EXPECT_EQ(fs::exists(other) ? slurp(other) : "", c.other_after);
        // Reading conf cannot tell a link from a plain file in its place, so the link itself is
        // checked.
        if (setup == "link") {
            EXPECT_TRUE(fs::is_symlink(conf));
        }
        // An empty error code is false, so this picks the row where the file was created; in the
        // refused one there is no mode to read.
        if (setup == "missing" && !c.expected) {
            EXPECT_EQ(mode_of(conf), 0640u);
        }
        // A replacement's new file has a name starting with a dot, and none may stay behind,
        // whether the edit went through or was refused.
        for (const std::string& name : entries(dir.path())) EXPECT_NE(name[0], '.') << name;
    }
}

TEST(EditFile, KeepsModeAndLeavesTheFileWhenTheEditRefuses) {
    TempDir dir;
    const fs::path conf = dir.path() / "conf";
    put(conf, "a\n");
    ::chmod(conf.c_str(), 0604);
    ASSERT_EQ(edit_file(conf.string(), append("b\n"), Policy{}), std::error_code());
    EXPECT_EQ(slurp(conf), "a\nb\n");
    EXPECT_EQ(mode_of(conf), 0604u);

    // Changes the bytes before it fails, so the checks below show that a refused edit's buffer is
    // thrown away.
    const auto refuse = [](std::string& bytes) {
        bytes = "half-done";
        return os(ECANCELED);
    };
    EXPECT_EQ(edit_file(conf.string(), refuse, Policy{}), os(ECANCELED));
    EXPECT_EQ(slurp(conf), "a\nb\n");
    // Checked before "sub" is made, so that any second name here would be a leftover of the edits.
    EXPECT_EQ(entries(dir.path()), Names{"conf"});

    // Not a file to replace at all.
    fs::create_directory(dir.path() / "sub");
    EXPECT_EQ(edit_file((dir.path() / "sub").string(), append("x"), Policy{}), os(EISDIR));
    EXPECT_EQ(replace_file((dir.path() / "sub").string(), "x", Policy{}), os(EISDIR));
}

TEST(EditFile, ConcurrentEditsAllLandAndNoLockIsKept) {
    TempDir dir;
    constexpr int kThreads = 6, kEdits = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Creation is allowed because the files do not exist yet: whichever thread comes first
            // makes the file and the others must append to it.
            const Policy create{Policy::Symlink::Refuse, Policy::HardLink::Refuse, true, 0600};
            for (int i = 0; i < kEdits; ++i) {
                // One shared file, and one of each thread's own, so that locks come and go.
                EXPECT_EQ(edit_file((dir.path() / "shared").string(), append("x"), create), std::error_code());
                // The name depends on i and not on the thread, so all six threads append to each
                // of own0 to own19.
                EXPECT_EQ(edit_file((dir.path() / ("own" + std::to_string(i))).string(), append("y"), create),
                          std::error_code());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 6 threads with 20 edits each give 120 bytes; two edits that read the same old contents would
    // lose one.
    EXPECT_EQ(slurp(dir.path() / "shared"), std::string(kThreads * kEdits, 'x'));
    EXPECT_EQ(slurp(dir.path() / "own7"), std::string(kThreads, 'y'));
    // The edits went over 21 paths, and once all threads are joined no entry for any of them may
    // remain.
    EXPECT_EQ(paths_locked(), 0u);
}

TEST(NewFiles, OnlyTheNamesAReplacementGivesItsNewFile) {
    // The bases hold dots and dashes themselves, so a name cannot simply be split at the first
    // one: ".01-eth1.yaml.new-9-10" is a dot, the second base, ".new-", then 9 and 10.
    const std::vector<std::string> bases = {"vbrm.conf", "01-eth1.yaml"};
    const struct {
        const char* name;
        bool ours;
    } rows[] = {
        {".new-123-0", true},
        {".new-4194304-17", true},
        {".vbrm.conf.new-123-0", true},
        {".01-eth1.yaml.new-9-10", true},
        {".new-123", false},             // no counter
        {".new--0", false},              // no pid
        {".new-0123-0", false},          // not as a number is written
        {".new-123-0x", false},
        {".new-123-0.bak", false},
        {"new-123-0", false},            // not hidden
        {".pqtm8.conf.new-1-2", false},  // another file's
        {".vbrm.conf.swp", false},
        {".vbrm.confnew-1-2", false},
        {".vbrm.conf.new-1-2.conf", false},
        {".", false},
        {"..", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_new_file_name(row.name, bases), row.ours) << row.name;
}

TEST(NewFiles, RemovingANameSurvivesItsAbsence) {
    TempDir dir;
    put(dir.path() / "f", "x");
    EXPECT_EQ(remove_file((dir.path() / "f").string()), std::error_code());
    EXPECT_FALSE(fs::exists(dir.path() / "f"));
    // The file is already gone, which counts as success; a missing directory, next, is still an
    // error, although unlink reports ENOENT for both.
    EXPECT_EQ(remove_file((dir.path() / "f").string()), std::error_code());
    EXPECT_EQ(remove_file((dir.path() / "no-dir" / "f").string()), os(ENOENT));
}

}  // namespace
}  // namespace webserver::util
