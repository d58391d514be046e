/*
 * The tests run the in-place regex replacement on real files in a scratch directory, then compare
 * the bytes, the returned error and the names left in the directory. Failures that need a special
 * environment, a file-size limit or a read-only mount, are set up in a forked child so that the
 * test process keeps its own limits and mounts. The child hands its error text back through a
 * pipe, and the parent then inspects the same files. The last test runs two writers against one
 * file.
 */
#include "backend/regex.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "file_bytes.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// Comparing the complete set of names catches a leftover temporary file whatever it is called, and
// a set makes the directory's listing order irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Owns a fresh directory for one test or one table row and removes it with its contents on
// destruction. A copy would remove the same directory, so pass it by reference or use path().
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, hence a mutable string rather than a
        // constant.
        std::string t = (fs::temp_directory_path() / "regex_test.XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs body in a forked child (for a mount namespace or resource limits of its own) and
// returns what it returned.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child leaves through _exit, so destructors such as TempDir's do not run there and the
    // parent still finds its files. An expectation failing in the child would not reach the
    // parent's results, so body must report through its string.
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; otherwise read would never see the end of
    // the stream. Reading comes before waitpid so that a child with more output than the pipe
    // holds cannot block for ever.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails here, even if it had already written some output.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

struct Row {
    const char* name;
    std::string before;
    std::string pattern;
    std::string replacement;
    std::string after;
};

// Each row is a full before and after of the file, so bytes outside the match are checked too. In
// the flag row the group takes the key and eight characters, leaving offset 8 for the next dot.
// That is 2p+2 with p = 3, so the fourth flag turns to 0.
TEST(Regex, ReplacesTheFirstMatchOnly) {
    const Row rows[] = {
        {"first of two matching lines", "LEAVE_TIME 1000\nLEAVE_TIME 2000\n", "LEAVE_TIME .*",
         "LEAVE_TIME 5000", "LEAVE_TIME 5000\nLEAVE_TIME 2000\n"},
        {"dot-star stops at the line feed, comment lost", "A 1\nLEAVE_TIME 1000 # ms\nB 2\n",
         "LEAVE_TIME .*", "LEAVE_TIME 5000", "A 1\nLEAVE_TIME 5000\nB 2\n"},
        {"dot matches a carriage return", "LEAVE_TIME 1000\r\nX\n", "LEAVE_TIME .*",
         "LEAVE_TIME 5", "LEAVE_TIME 5\nX\n"},
        {"no match: same bytes", "JOIN_TIME 200\n", "LEAVE_TIME .*", "LEAVE_TIME 5000",
         "JOIN_TIME 200\n"},
        {"counted repetition counts characters", "K\xE2\x82\xAC\xE2\x82\xAC\xC3\xA9x\n",
         "(K.{2}.).", "${1}0", "K\xE2\x82\xAC\xE2\x82\xAC\xC3\xA9" "0\n"},
        {"${1} then 0 is not group 10", "(ab)\n", "(a)b", "${1}0", "(a0)\n"},
        {"unset group is empty", "xy\n", "(q)?y", "[${1}]", "x[]\n"},
        {"dollar without braces is literal", "v=1\n", "v=.", "v=$1$", "v=$1$\n"},
        {"static VLAN line of port 5, not 15",
         "StaticVlanIds[15] {2,10,-1}\nStaticVlanIds[5] {2,10,20,-1}\n",
         "StaticVlanIds.5. .2,.*-1.", "StaticVlanIds[5] {2,100,-1}",
         "StaticVlanIds[15] {2,10,-1}\nStaticVlanIds[5] {2,100,-1}\n"},
        {"netplan block takes the empty remainder as third line", "  eth1:\n   dhcp4: yes\n",
         ".*eth1:\n.*\n.*", "  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]\n",
         "  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]\n"},
        {"flag at offset 2p+2 after the key", "CONF_PTP_PORT_ENABLED {1,1,1,1,1}\n",
         "(CONF_PTP_PORT_ENABLED.{7}.).", "${1}0", "CONF_PTP_PORT_ENABLED {1,1,1,0,1}\n"},
        {"empty file", "", "LEAVE_TIME .*", "LEAVE_TIME 1", ""},
    };
    // A new directory for each row keeps one row's file from affecting the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path file = dir.path() / "vbrm.conf";
        put(file, row.before);
        RegexResult r = regex(file.string(), row.pattern, row.replacement);
        // The message dereferences the error, which is evaluated only when the expectation fails
        // and an error is therefore present.
        EXPECT_TRUE(r.ok()) << *r.error;
        EXPECT_EQ(slurp(file), row.after);
        // A successful rewrite, or one that matches nothing, must leave no second file beside the
        // target.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"vbrm.conf"});
    }
}

TEST(Regex, FailuresLeaveEverythingAsItWas) {
    TempDir dir;
    fs::path missing = dir.path() / "missing.conf";
    // A missing file is an error, not an empty file to be created.
    RegexResult r = regex(missing.string(), "a", "b");
    EXPECT_EQ(r.error, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));

    // The link itself exists but its target does not. The call must fail without creating
    // gone.conf through the link.
    fs::create_symlink("gone.conf", dir.path() / "dangling.conf");
    r = regex((dir.path() / "dangling.conf").string(), "a", "b");
    EXPECT_EQ(r.error, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "gone.conf"));

    // The byte F6 cannot occur in UTF-8. The pattern would match this line, so the unchanged bytes
    // show that the file is refused before anything is replaced.
    const std::string latin1 = "LEAVE_TIME 1000 J\xF6rg\n";
    put(dir.path() / "bad.conf", latin1);
    r = regex((dir.path() / "bad.conf").string(), "LEAVE_TIME .*", "LEAVE_TIME 5");
    EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
    EXPECT_EQ(slurp(dir.path() / "bad.conf"), latin1);

    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"bad.conf", "dangling.conf"}));
}

TEST(Regex, ReplacesTheFileBehindASymlink) {
    TempDir dir;
    // The link and its target lie in different directories, so the test can tell whether the
    // rewrite follows the link or replaces it by a plain file.
    fs::create_directory(dir.path() / "real");
    put(dir.path() / "real" / "vbrm.conf", "LEAVE_TIME 1000\n");
    fs::create_symlink("real/vbrm.conf", dir.path() / "vbrm.conf");

    ASSERT_TRUE(regex((dir.path() / "vbrm.conf").string(), "LEAVE_TIME .*", "LEAVE_TIME 5000").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "vbrm.conf"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "vbrm.conf"), "real/vbrm.conf");
    EXPECT_EQ(slurp(dir.path() / "real" / "vbrm.conf"), "LEAVE_TIME 5000\n");
    // The real directory is the one searched for leftovers, since that is where the rewritten file
    // lives.
    EXPECT_EQ(names_in(dir.path() / "real"), std::set<std::string>{"vbrm.conf"});
}

TEST(Regex, KeepsModeAndOwner) {
    TempDir dir;
    fs::path file = dir.path() / "01-eth1.yaml";
    put(file, "  eth1:\n   dhcp4: yes\n");
    // 0640 differs from the mode a new file usually gets, so a rewrite that forgot to carry the
    // mode over would show.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Giving a file to another user needs root, so the owner is checked only then; the mode is
    // checked in either case.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    }

    ASSERT_TRUE(regex(file.string(), "dhcp4: yes", "dhcp4: no").ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    EXPECT_EQ(slurp(file), "  eth1:\n   dhcp4: no\n");
}

TEST(Regex, FailedWriteLeavesFileAndNoTemporary) {
    TempDir dir;
    fs::path file = dir.path() / "pqtm8.conf";
    // The padding brings the file to 4036 bytes, well above the limit of 1024 set below.
    const std::string before = "CONF_NEIGHBOR_PROPDELAY_THRESH 800\n" + std::string(4000, '#') + "\n";
    put(file, before);
    // A file-size limit below the file's size makes the write of the new content fail.
    std::string error = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child.
        // The limit applies to the child alone and does not affect its pipe.
        struct rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        RegexResult r = regex(file.string(), "THRESH .*", "THRESH 900");
        return r.error.value_or("ok");
    });
    // The error must arrive as text and the old content must survive whole, not cut at 1024 bytes.
    EXPECT_EQ(error, "File too large (os error 27)");
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"pqtm8.conf"});
}

TEST(Regex, ReadOnlyFileSystemGivesItsErrorAndLeavesTheFile) {
    // Permission bits would not stop root from writing, so the test uses a mount, which in turn
    // needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    fs::path file = dir.path() / "vbrm.conf";
    put(file, "LEAVE_TIME 1000\n");
    std::string error = in_child([&] {
        // The namespace keeps the mounts in the child. Making the tree private next stops them
        // from spreading back to the parent, which must still be able to delete the directory.
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        const std::string d = dir.path().string();
        // Two steps are needed: a bind mount first makes the directory a mount point, and the
        // remount then sets the read-only flag, which the first bind does not apply.
        if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::string("read-only bind failed");
        RegexResult r = regex(file.string(), "LEAVE_TIME .*", "LEAVE_TIME 5000");
        return r.error.value_or("ok");
    });
    EXPECT_EQ(error, "Read-only file system (os error 30)");
    EXPECT_EQ(slurp(file), "LEAVE_TIME 1000\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"vbrm.conf"});
}

TEST(Regex, ConcurrentRewritesOfOneFileAllLand) {
    TempDir dir;
    fs::path file = dir.path() / "vbrm.conf";
    put(file, "A 0\nB 0\n");
    constexpr int kRounds = 200;
    // Each writer changes only its own line, but every call rewrites the whole file. If two calls
    // overlapped, one could put back an old value of the other's line.
    auto writer = [&](char key) {
        for (int i = 1; i <= kRounds; ++i) {
            std::string k(1, key);
            ASSERT_TRUE(regex(file.string(), k + " .*", k + " " + std::to_string(i)).ok());
        }
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
    // Both last rounds must be present: a final write based on stale content would leave one line
    // below 200.
    EXPECT_EQ(slurp(file), "A 200\nB 200\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"vbrm.conf"});
}

}  // namespace
}  // namespace webserver::backend
