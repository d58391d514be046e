/*
 * The tests build backup archives, good and bad, and pass them through the restore steps in order:
 * check_backup turns bytes into a plan or an error, preview_restore compares the plan with the
 * device's files, and restore_backup writes them. Archives come from the program's own writer,
 * from the system's tar and from Python, so the reader is not tested only against its own output.
 * Running the tests therefore needs a shell, tar and python3. The later tests compare the files,
 * commands, history and journal after a success, a revert and two failures.
 */
#include "backend/restore.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "backend/history.hpp"
#include "backend/respond.hpp"
#include "util/sha256.hpp"

#include "config_files.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Gives a file with one line for each port from 2 to 9. Only the LEAVE_TIME value varies, so two
// of these files differ in exactly one line.
std::string vbrm(const std::string& leave) {
    std::string text = "# vbrm\nLEAVE_TIME " + leave + "\nMVRP_ENABLE=1,1,1,1,1,1,1,1\nMSRP_ENABLE=1,1,1,1,1,1,1,1\n";
    for (int i = 2; i < 10; ++i) text += "StaticVlanIds[" + std::to_string(i) + "] {2,-1}\n";
    return text;
}
const std::string kPqtm8 = "CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}\nCONF_NEIGHBOR_PROPDELAY_THRESH 800\n";
const std::string kNetplan = "network:\n  eth1:\n   dhcp4: yes\n";
// Differs from kNetplan by one line replaced with two, which exercises a change where the line
// count grows.
const std::string kNetplanStatic = "network:\n  eth1:\n   dhcp4: no\n   addresses: [10.0.0.9/24]\n";

// A scratch device whose pqtm8 file starts equal to the one in good_files(), so a restore finds
// nothing to change there unless a test edits it first.
class Device : public testing::ConfigFiles {
public:
    Device(const std::string& v, const std::string& n) : ConfigFiles(v, kPqtm8, n) {}
    // Joins the three files into one string, so that a single comparison shows whether any of them
    // changed.
    std::string files() const { return file("vbrm.conf") + "|" + file("pqtm8.conf") + "|" + file("01-eth1.yaml"); }
};

std::string manifest_for(const std::vector<ArchiveMember>& files) { return backup_manifest("1.0.8", files); }

// A backup of the given files, its manifest made from `summed` (the files themselves unless
// a row wants a manifest that disagrees).
std::string archive(std::vector<ArchiveMember> files, std::vector<ArchiveMember> summed = {}) {
    // The copy is taken before MANIFEST is added, so the manifest lists the configuration files
    // and not itself.
    if (summed.empty()) summed = files;
    files.push_back({"MANIFEST", manifest_for(summed)});
    return tar_gz(files, 0);
}

// Against a Device built from vbrm("1000") and kNetplan, the first and third files differ and the
// second is the same.
std::vector<ArchiveMember> good_files() {
    return {{"vbrm.conf", vbrm("5000")}, {"pqtm8.conf", kPqtm8}, {"01-eth1.yaml", kNetplanStatic}};
}

// An archive made by GNU tar and gzip (dynamic Huffman blocks) of `files` and whatever `setup`
// lays out beside them.
std::string tool_archive(const std::vector<ArchiveMember>& files, const std::string& setup = "true") {
    // The process id keeps parallel test processes apart. Within one process the directory is
    // reused, so it is cleared before and after each use.
    const fs::path dir = fs::temp_directory_path() / ("restore_tar." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    for (const ArchiveMember& f : files) put(dir / "in" / f.name, f.data);
    // The archive goes one level up so that tar does not pack its own output. The shell expands
    // the star after setup has run, so files made by setup are included, and the member names
    // carry no leading "./".
    const std::string line = "cd " + (dir / "in").string() + " && " + setup + " && tar -czf ../a.tgz *";
    EXPECT_EQ(std::system(line.c_str()), 0) << setup;
    std::string bytes = slurp(dir / "a.tgz");
    fs::remove_all(dir);
    return bytes;
}

// An archive made by Python's tarfile in `mode` ("w:gz", "w:xz", "w": no compression),
// `body` writing into the open `tar`: it writes the kinds of header GNU tar will not make on
// request.
std::string python_archive(const std::string& body, const std::string& mode = "w:gz") {
    const fs::path dir = fs::temp_directory_path() / ("restore_py." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The body is placed inside the with block, so its lines must be indented by at least four
    // spaces, as in the constants below. Closing the block finishes the archive.
    put(dir / "make.py", "import io, sys, tarfile\n"
                         "with tarfile.open(sys.argv[1], '" + mode + "', format=tarfile.GNU_FORMAT) as tar:\n" +
                             body);
    const std::string line = "python3 " + (dir / "make.py").string() + " " + (dir / "archive").string();
    // The exit status is checked, so a script that fails is reported here along with its body, not
    // only as a puzzling refusal later.
    EXPECT_EQ(std::system(line.c_str()), 0) << body;
    std::string bytes = slurp(dir / "archive");
    fs::remove_all(dir);
    return bytes;
}

// Global headers that libarchive reads and drops on its own, each below its own limit of
// 1 MiB, together past kMaxBackupUnpacked.
const std::string kGlobalHeaders =
    "    record = b' comment=' + b'x' * 900000 + b'\\n'\n"
    "    record = str(len(record) + 7).encode() + record\n"
    "    for _ in range(8):\n"
    "        info = tarfile.TarInfo('g')\n"
    "        info.type = tarfile.XGLTYPE\n"
    "        info.size = len(record)\n"
    "        tar.addfile(info, io.BytesIO(record))\n";

// One empty member is enough for the rows that are about the compression and not the content.
const std::string kOneMember =
    "    tar.addfile(tarfile.TarInfo('vbrm.conf'), io.BytesIO(b''))\n";

std::vector<ArchiveMember> with_manifest(std::vector<ArchiveMember> files) {
    // The manifest is computed before push_back adds the entry, so it covers only the files passed
    // in.
    files.push_back({"MANIFEST", manifest_for(files)});
    return files;
}

TEST(Restore, AcceptsItsOwnBackupsAndThoseOfTheUsualTools) {
    const auto files = good_files();
    // Zeros after the gzip stream are a tape block's padding, as some archivers leave it.
    for (const std::string& bytes :
         {archive(files), tool_archive(with_manifest(files)), archive(files) + std::string(1000, '\0')}) {
        // All three archives must give the same plan, with each member's bytes assigned to its own
        // field.
        const Checked checked = check_backup(bytes);
        ASSERT_TRUE(checked.plan) << checked.error;
        EXPECT_EQ(checked.plan->vbrm, files[0].data);
        EXPECT_EQ(checked.plan->pqtm8, files[1].data);
        EXPECT_EQ(checked.plan->netplan, files[2].data);
    }
}

TEST(Restore, RefusesEveryKindOfBadArchive) {
    auto good = good_files();
    // Returns the good set with one member replaced. Passed alone to archive(), the altered data
    // also gets a matching manifest, so the refusal must come from the content check and not from
    // the checksum.
    auto with = [&](std::size_t i, std::string data) {
        auto f = good;
        f[i].data = std::move(data);
        return f;
    };
    std::string damaged = archive(good);
    // Flips a single bit in the middle of the compressed bytes; the length stays the same.
    damaged[damaged.size() / 2] ^= 0x20;
    auto without_netplan = good;
    without_netplan.pop_back();
    auto extra = good;
    extra.push_back({"shadow", "x"});
    auto with_path = good;
    with_path.push_back({"../../etc/shadow", "x"});
    auto twice = good;
    twice.push_back(good[0]);
    // One byte over the bound, the smallest size that has to be refused.
    const std::string big(kMaxBackupMember + 1, 'x');
    // Cuts the text just before the line of port 9, so ports 2 to 8 are still there and the error
    // must name the one that is missing.
    const std::string shuffled = vbrm("1000").substr(0, vbrm("1000").find("StaticVlanIds[9]"));
    // The why field is only a part of the expected message. In the checksum row the files are the
    // good ones and the manifest is made from an altered second file, so the two disagree although
    // every member is valid.
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } rows[] = {
        {"not gzip", "StaticVlanIds[2] {2,-1}\n", "it is not a gzip file"},
        {"a tar without gzip", python_archive(kOneMember, "w"), "it is not a gzip file"},
        {"a tar in xz", python_archive(kOneMember, "w:xz"), "it is not a gzip file"},
        {"cut short", archive(good).substr(0, archive(good).size() / 2), "damaged"},
        // Found by fuzzing: a header CRC flag whose two bytes lie past the end of the input.
        {"a header that claims more than there is",
         std::string("\x1f\x8b\x08\x06\x06\x06\x06\x06\x06\x06\x06\x00\x00o\x06\x00\x06\xaa", 18),
         "ends too early"},
        {"a flipped byte", damaged, "damaged"},
        {"a member missing", archive(without_netplan), "member 01-eth1.yaml is missing"},
        {"a foreign member", archive(extra), "member shadow does not belong"},
        {"a member with a path", archive(with_path), "member ../../etc/shadow has a path"},
        {"a member twice", archive(twice), "member vbrm.conf is there twice"},
        {"a checksum that disagrees", archive(good, with(1, kPqtm8 + "#\n")), "pqtm8.conf does not match its checksum"},
        {"not UTF-8", archive(with(1, kPqtm8 + "\xff\n")), "pqtm8.conf is not valid UTF-8"},
        {"a line the actions rewrite missing", archive(with(0, shuffled)), "vbrm.conf lacks the StaticVlanIds[9] line"},
        {"no eth1 block", archive(with(2, "network:\n")), "01-eth1.yaml lacks the eth1 block"},
        {"a member too large", archive(with(1, big)), "is too large"},
        {"too large an upload", std::string(kMaxBackupArchive + 1, '\x1f'), "larger than a backup"},
        {"a symlink", tool_archive({}, "ln -s /etc/passwd vbrm.conf"), "member vbrm.conf is not a plain file"},
        {"a directory", tool_archive({}, "mkdir etc"), "member etc/ is not a plain file"},
        {"a bomb", tool_archive({}, "head -c 5000000 /dev/zero > z"), "more than the bound"},
        {"a bomb in headers", python_archive(kGlobalHeaders), "more than the bound"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Checked checked = check_backup(row.bytes);
        EXPECT_FALSE(checked.plan);
        // Looking for the reason guards against a row being refused for some other fault than the
        // one it was built to have.
        EXPECT_NE(checked.error.find(row.why), std::string::npos) << checked.error;
    }
}

TEST(Restore, WritesAllThreeFilesIsRecordedAndRevertable) {
    Device dev(vbrm("1000"), kNetplan);
    // Kept for the end of the test, where reverting must bring back exactly these bytes.
    const std::string before = dev.files();
    const Checked checked = check_backup(archive(good_files()));
    ASSERT_TRUE(checked.plan);
    const Preview preview = preview_restore(*checked.plan, dev.target());
    ASSERT_FALSE(preview.error);
    // The pqtm8 file is equal on both sides and so does not appear. The netplan change replaces
    // one line by two, joined by a line feed and with none at the end.
    EXPECT_EQ(preview.changes,
              (std::vector<LineChange>{{dev.path("vbrm.conf"), "LEAVE_TIME 1000", "LEAVE_TIME 5000"},
                                       {dev.path("01-eth1.yaml"), "   dhcp4: yes",
                                        "   dhcp4: no\n   addresses: [10.0.0.9/24]"}}));

    ChangeRecord record = dev.record();
    // The restore takes the preview as well as the plan, so the changes shown beforehand are the
    // ones carried out and recorded.
    auto r = restore_backup(*checked.plan, preview, dev.target(), record);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().headers().get(kOutcomeField), "success");
    EXPECT_EQ(dev.files(), vbrm("5000") + "|" + kPqtm8 + "|" + kNetplanStatic);
    // The order matters in this comparison: the remount command comes first, then the restart, and
    // the netplan command last.
    EXPECT_EQ(dev.commands, (std::vector<std::string>{std::string(kRemountCommand), std::string(kRestartCommand),
                                                      std::string(kNetplanCommand)}));
    // A completed restore leaves no journal file behind.
    EXPECT_FALSE(fs::exists(dev.journal().path()));

    const auto listing = dev.history().entries();
    ASSERT_EQ(listing.entries.size(), 1u);
    // A reference into listing, which must therefore stay alive until the revert below is done.
    const HistoryEntry& entry = listing.entries[0];
    EXPECT_EQ((std::tuple{entry.user, entry.action, entry.changes}),
              (std::tuple{std::string("dev"), std::string("restore"), preview.changes}));
    // The revert gets a record of its own instead of reusing the one from the restore.
    ChangeRecord revert = dev.record();
    auto undone = revert_entry(entry, dev.target(), revert);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(undone.value().headers().get(kOutcomeField), "success");
    EXPECT_EQ(dev.files(), before);
}

// The two rows fail at different points: one after a file has already been written, the other
// because the device no longer matches the preview. In both, the files must end up as they were
// just before the restore.
TEST(Restore, AllOrNothing) {
    const Checked checked = check_backup(archive(good_files()));
    ASSERT_TRUE(checked.plan);
    struct Row {
        const char* name;
        bool fail_second;      // the write of the second file fails
        bool change_between;   // a file changes after the preview
    };
    for (const Row& row : {Row{"the second write fails", true, false}, Row{"a file changed since", false, true}}) {
        SCOPED_TRACE(row.name);
        Device dev(vbrm("1000"), kNetplan);
        // The pqtm8 file differs too, so that each of the three files is written.
        put(dev.path("pqtm8.conf"), kPqtm8 + "# local\n");
        const Preview preview = preview_restore(*checked.plan, dev.target());
        ASSERT_EQ(preview.changes.size(), 3u);
        // The edit comes after the preview, so the preview describes a netplan file that no longer
        // exists in that form.
        if (row.change_between) put(dev.path("01-eth1.yaml"), kNetplan + "# edited\n");
        // Taken after the edit, so the comparison at the end also requires that the edit itself
        // survives.
        const std::string before = dev.files();
        int writes = 0;
        const FileWriter writer = [&](std::string_view path, const FileEdit& edit) {
            // Only the second call fails. The first has really changed a file, and later calls
            // work again, so writes that put the first file back can succeed through the same
            // writer.
            if (++writes == 2 && row.fail_second) {
                RegexResult failed;
                failed.error = "Read-only file system (os error 30)";
                return failed;
            }
            return rewrite_file(path, edit);
        };
        ChangeRecord record = dev.record();
        auto r = restore_backup(*checked.plan, preview, dev.target(), record, writer);
        // A refused or undone restore is still a normal response; the failure is told by the
        // outcome header.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().headers().get(kOutcomeField), "failure");
        EXPECT_EQ(dev.files(), before);
        // A restore that did not take effect must leave neither a history entry to revert nor a
        // journal file.
        EXPECT_TRUE(dev.history().entries().entries.empty());
        EXPECT_FALSE(fs::exists(dev.journal().path()));
        // Only the remount command is issued. Nothing changed in the end, so neither the restart
        // nor the netplan command may follow.
        EXPECT_EQ(dev.commands, std::vector<std::string>{std::string(kRemountCommand)});
    }
}

}  // namespace
}  // namespace webserver::backend
