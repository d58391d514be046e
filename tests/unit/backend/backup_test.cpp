/*
 * Judges make_backup() and backup_file_name() by their results. The first test writes three config
 * files to a temporary directory, archives them, and has tar, sha256sum and Python's zlib, started
 * through the shell, examine the archive. It then removes one source file to see the error. The
 * second test compares whole file names for fixed times and awkward host names.
 */
#include "backend/backup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_bytes.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class TempDir {
public:
    TempDir() {
        // mkdtemp() writes the final name over the X's, so it needs a string it may change.
        std::string t = (fs::temp_directory_path() / "backup_test.XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// Returns the wait status of the shell, which is 0 only when the line ran and exited with 0.
int run(const std::string& line) { return std::system(line.c_str()); }

// The archive is read by the tools an engineer would use: GNU tar and sha256sum.
TEST(Backup, HoldsTheFilesAndAManifestThatTheUsualToolsAccept) {
    TempDir dir;
    fs::create_directory(dir / "out");
    put(dir / "vbrm.conf", "LEAVE_TIME 1000\nStaticVlanIds[2] {2,-1}\n");
    put(dir / "pqtm8.conf", std::string(70000, 'x') + "\n");  // more than one 64 KiB buffer
    put(dir / "01-eth1.yaml", "network:\n  eth1:\n   dhcp4: yes\n");
    const ConfigTarget target{(dir / "vbrm.conf").string(), (dir / "pqtm8.conf").string(),
                              (dir / "01-eth1.yaml").string(), {}};

    // 1765843200 is midnight UTC at the start of 2025-12-16, the time expected in the listing
    // below.
    Backup backup = make_backup(target, "1.0.8", 1765843200);
    ASSERT_TRUE(backup.archive) << backup.error;
    put(dir / "b.tar.gz", *backup.archive);
    const std::string out = (dir / "out").string();
    ASSERT_EQ(run("tar -xzf " + (dir / "b.tar.gz").string() + " -C " + out), 0);
    for (const char* name : {"vbrm.conf", "pqtm8.conf", "01-eth1.yaml"})
        EXPECT_EQ(slurp(dir / "out" / name), slurp(dir / name)) << name;
    // The names are looked up from the current directory, hence the cd. --strict also fails on
    // malformed lines; the leading # line counts as a comment.
    EXPECT_EQ(run("cd " + out + " && sha256sum --check --strict --quiet MANIFEST"), 0);
    EXPECT_TRUE(slurp(dir / "out" / "MANIFEST").starts_with("# webserver 1.0.8\n"));
    // One gzip stream and nothing after it (gzip itself ignores trailing zeros); the members
    // in order, plain files of root's, mode 0644, with the backup's time.
    EXPECT_EQ(run("python3 -c 'import sys, zlib; d = zlib.decompressobj(31); d.decompress(sys.stdin.buffer.read()); "
                  "sys.exit(not d.eof or len(d.unused_data))' < " +
                  (dir / "b.tar.gz").string()),
              0);
    // TZ fixes the zone tar prints times in, and awk leaves out the third column, the size.
    ASSERT_EQ(run("TZ=UTC tar -tvzf " + (dir / "b.tar.gz").string() + " | awk '{print $1, $2, $4, $5, $6}' > " +
                  (dir / "list").string()),
              0);
    EXPECT_EQ(slurp(dir / "list"),
              "-rw-r--r-- root/root 2025-12-16 00:00 vbrm.conf\n"
              "-rw-r--r-- root/root 2025-12-16 00:00 pqtm8.conf\n"
              "-rw-r--r-- root/root 2025-12-16 00:00 01-eth1.yaml\n"
              "-rw-r--r-- root/root 2025-12-16 00:00 MANIFEST\n");

    fs::remove(dir / "pqtm8.conf");
    backup = make_backup(target, "1.0.8", 0);
    EXPECT_FALSE(backup.archive);
    EXPECT_EQ(backup.error, target.pqtm8_conf + ": No such file or directory (os error 2)");
}

// The first two times are one second apart across midnight UTC. Slashes and the quote drop out of
// the host name while dots stay, and an empty host becomes "switch".
TEST(Backup, FileNameHasTheHostAndTheUtcDate) {
    EXPECT_EQ(backup_file_name("avb-sw1", 1765843199), "avb-sw1-config-2025-12-15.tar.gz");
    EXPECT_EQ(backup_file_name("a/../\"b", 1765843200), "a..b-config-2025-12-16.tar.gz");
    EXPECT_EQ(backup_file_name("", 0), "switch-config-1970-01-01.tar.gz");
}

}  // namespace
}  // namespace webserver::backend
