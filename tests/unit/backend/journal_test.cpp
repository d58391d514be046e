#include "backend/journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/respond.hpp"
#include "backend/restore.hpp"
#include "util/sha256.hpp"

#include "config_files.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::put;
using testing::slurp;
using Strings = std::vector<std::string>;

const std::string kVbrmOld = "LEAVE_TIME 1000\nStaticVlanIds[5] {2,-1}\n";
const std::string kVbrmNew = "LEAVE_TIME 5000\nStaticVlanIds[5] {2,-1}\n";
const std::string kPqtm8Old = "CONF_NEIGHBOR_PROPDELAY_THRESH 800\n";
const std::string kPqtm8New = "CONF_NEIGHBOR_PROPDELAY_THRESH 900\n";
const std::string kNetplanOld = "network:\n  eth1:\n   dhcp4: yes\n";
const std::string kNetplanNew = "network:\n  eth1:\n   dhcp4: no\n   addresses: [10.0.0.9/24]\n";

const std::string kRemount(kRemountCommand), kRestart(kRestartCommand), kNetplan(kNetplanCommand);

// What a process killed in the middle of a change leaves: the stack unwound to the test, no
// code of the change running after that point.
struct Killed {};

// The device of these tests: commands are recorded, and the one named by `kill_at` "kills" the
// process as it starts.
class Device : public testing::ConfigFiles {
public:
    Device() : ConfigFiles(kVbrmOld, kPqtm8Old, kNetplanOld) {}
    Strings files() const { return {file("vbrm.conf"), file("pqtm8.conf"), file("01-eth1.yaml")}; }
    std::optional<std::string> kill_at;

protected:
    Result<> ran(std::string_view command) override {
        if (kill_at && command == *kill_at) throw Killed{};
        return {};
    }
};

const Strings kOld = {kVbrmOld, kPqtm8Old, kNetplanOld};
const Strings kNew = {kVbrmNew, kPqtm8New, kNetplanNew};

// A restore that gives all three files their new text.
std::vector<FileChange> all_three(const Device& dev) {
    return {{dev.path("vbrm.conf"), kVbrmOld, kVbrmNew, "vbrm changed"},
            {dev.path("pqtm8.conf"), kPqtm8Old, kPqtm8New, "pqtm8 changed"},
            {dev.path("01-eth1.yaml"), kNetplanOld, kNetplanNew, "netplan changed"}};
}

std::vector<LineChange> lines_of(const Device& dev) {
    return {{dev.path("vbrm.conf"), "LEAVE_TIME 1000", "LEAVE_TIME 5000"},
            {dev.path("pqtm8.conf"), "CONF_NEIGHBOR_PROPDELAY_THRESH 800", "CONF_NEIGHBOR_PROPDELAY_THRESH 900"},
            {dev.path("01-eth1.yaml"), "   dhcp4: yes", "   dhcp4: no\n   addresses: [10.0.0.9/24]"}};
}

Applied restore_all(Device& dev, const FileWriter& writer = {}) {
    ChangeRecord record = dev.record("dev");
    return apply_change(record, "restore", all_three(dev), lines_of(dev), {kRestartCommand, kNetplanCommand},
                        dev.target(), writer);
}

// Writes through the atomic rewrite until `renames` files were written, then "kills" the
// process before the next one.
FileWriter stopping_after(int renames) {
    auto done = std::make_shared<int>(0);
    return [=](std::string_view path, const FileEdit& edit) {
        if ((*done)++ == renames) throw Killed{};
        return rewrite_file(path, edit);
    };
}

TEST(Journal, TheRecordReadsBackAsWrittenAndAnythingElseIsNoRecord) {
    const JournalRecord record{"0a1b", 1767225600, "dév", "restore",
                               {{"/etc/a", "x \"quoted\"\n\\", "y"}},
                               {{"/etc/a", util::sha256_hex("x"), "whole\ntext ⏎\n"}},
                               {kRestart, kNetplan}};
    const std::optional<std::string> text = format_journal(record);
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_journal(*text), record);

    JournalRecord not_utf8 = record;
    not_utf8.files[0].text = "\xff";
    EXPECT_EQ(format_journal(not_utf8), std::nullopt);

    const struct {
        const char* what;
        std::string text;
    } bad[] = {
        {"cut short (it is never written so, but may be edited so)", text->substr(0, text->size() / 2)},
        {"empty", ""},
        {"not an object", "[]"},
        {"a field missing", R"({"id":"a","time":1,"user":"u","action":"a","changes":[],"files":[]})"},
        {"a field of another type",
         R"({"id":"a","time":"1","user":"u","action":"a","changes":[],"files":[],"reload":[]})"},
        {"a file without its text",
         R"({"id":"a","time":1,"user":"u","action":"a","changes":[],"files":[{"path":"p","before_sha256":"x"}],"reload":[]})"},
        {"no id", R"({"id":"","time":1,"user":"u","action":"a","changes":[],"files":[],"reload":[]})"},
    };
    for (const auto& row : bad) EXPECT_EQ(parse_journal(row.text), std::nullopt) << row.what;
}

TEST(Journal, AChangeIsWrittenDownBeforeItsFirstRenameAndGoneAfterIt) {
    Device dev;
    std::optional<JournalRecord> seen;
    // The journal as the first rename finds it.
    const FileWriter writer = [&](std::string_view path, const FileEdit& edit) {
        if (!seen) {
            seen = parse_journal(slurp(dev.journal().path()));
            struct stat st {};
            EXPECT_EQ(::stat(dev.journal().path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds whole configuration texts
        }
        return rewrite_file(path, edit);
    };
    const Applied applied = restore_all(dev, writer);
    EXPECT_EQ(applied.refused, std::nullopt);
    EXPECT_TRUE(applied.reloaded.ok());
    EXPECT_EQ(dev.files(), kNew);
    EXPECT_FALSE(fs::exists(dev.journal().path()));
    EXPECT_EQ(dev.commands, (Strings{kRestart, kNetplan}));

    ASSERT_TRUE(seen);
    EXPECT_EQ((std::tuple{seen->user, seen->action, seen->changes, seen->reload}),
              (std::tuple{std::string("dev"), std::string("restore"), lines_of(dev), Strings{kRestart, kNetplan}}));
    ASSERT_EQ(seen->files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen->files[i].path, all_three(dev)[i].path);
        EXPECT_EQ(seen->files[i].before_sha256, util::sha256_hex(kOld[i]));
        EXPECT_EQ(seen->files[i].text, kNew[i]);
    }
    const auto listing = dev.history().entries();
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].journal, seen->id);
    EXPECT_EQ(listing.entries[0].changes, lines_of(dev));
}

TEST(Journal, AChangeThatCannotBeWrittenDownChangesNothing) {
    Device dev;
    fs::create_directory(dev.journal().path());  // the name is taken
    const Applied applied = restore_all(dev);
    ASSERT_TRUE(applied.refused);
    EXPECT_EQ(*applied.refused, "the journal " + dev.journal().path() +
                                    " could not be written: Is a directory (os error 21)");
    EXPECT_EQ(dev.files(), kOld);
    EXPECT_TRUE(dev.commands.empty());
    EXPECT_TRUE(dev.history().entries().entries.empty());
}

// A process killed at each step of a change: the next start finishes it, so that all three
// files hold their new text, the history holds the change once and what reads the files is
// restarted; no journal is left.
TEST(Journal, AChangeKilledAtAnyStepIsFinishedAtTheNextStart) {
    const struct {
        const char* when;
        int renames;                          // files written before the kill (-1: no kill there)
        std::optional<std::string> kill_at;   // or the command that kills
        Strings files_at_kill;
        Strings written_by_start;             // file names the start writes
        bool remount;                         // the start makes the file system writable first
        bool unrecorded = false;              // killed before the history entry was written
    } rows[] = {
        {"before the first rename", 0, {}, kOld, {"vbrm.conf", "pqtm8.conf", "01-eth1.yaml"}, true},
        {"after one rename", 1, {}, {kVbrmNew, kPqtm8Old, kNetplanOld}, {"pqtm8.conf", "01-eth1.yaml"}, true},
        {"after two renames", 2, {}, {kVbrmNew, kPqtm8New, kNetplanOld}, {"01-eth1.yaml"}, true},
        // The history is written by the rewrite the writer stands for, out of its reach: this
        // state is made by taking the entry away again.
        {"after the last rename", -1, kRestart, kNew, {}, false, true},
        // Killed as the daemons restart: the history entry is written already.
        {"after the history entry", -1, kRestart, kNew, {}, false},
        {"as netplan runs", -1, kNetplan, kNew, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.when);
        Device dev;
        dev.kill_at = row.kill_at;
        const FileWriter writer = row.renames >= 0 ? stopping_after(row.renames) : FileWriter();
        EXPECT_THROW(restore_all(dev, writer), Killed);
        EXPECT_EQ(dev.files(), row.files_at_kill);
        ASSERT_TRUE(fs::exists(dev.journal().path()));
        if (row.unrecorded) fs::remove(dev.history().path());

        dev.kill_at.reset();
        dev.commands.clear();
        const Finished finished = finish_journal(dev.journal(), dev.history(), dev.target());
        EXPECT_TRUE(finished.found);
        Strings written;
        for (const char* name : {"vbrm.conf", "pqtm8.conf", "01-eth1.yaml"})
            if (std::find(finished.written.begin(), finished.written.end(), dev.path(name)) != finished.written.end())
                written.push_back(name);
        EXPECT_EQ(written, row.written_by_start);
        EXPECT_TRUE(finished.left.empty());
        EXPECT_EQ(dev.files(), kNew);
        const auto listing = dev.history().entries();
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ((std::tuple{listing.entries[0].user, listing.entries[0].action, listing.entries[0].changes}),
                  (std::tuple{std::string("dev"), std::string("restore"), lines_of(dev)}));
        Strings commands = {kRestart, kNetplan};
        if (row.remount) commands.insert(commands.begin(), kRemount);
        EXPECT_EQ(dev.commands, commands);
        EXPECT_FALSE(fs::exists(dev.journal().path()));
        // Only the three files, the history and nothing half written.
        EXPECT_EQ(entries(dev.path("")), (Strings{"01-eth1.yaml", "history", "pqtm8.conf", "vbrm.conf"}));

        // A second start finds nothing to do.
        dev.commands.clear();
        EXPECT_FALSE(finish_journal(dev.journal(), dev.history(), dev.target()).found);
        EXPECT_TRUE(dev.commands.empty());
    }
}

// What a start does with each file of a journal, by what the file holds.
TEST(Journal, TheStartWritesAFileOnlyOverItsTextFromBefore) {
    const struct {
        const char* what;
        std::optional<std::string> vbrm;  // what vbrm.conf holds at the start (nullopt: missing)
        bool written;
        bool left;
    } rows[] = {
        {"the text from before", kVbrmOld, true, false},
        {"the new text", kVbrmNew, false, false},
        {"another text", "LEAVE_TIME 1234\n", false, true},
        {"nothing: it is gone", std::nullopt, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Device dev;
        EXPECT_THROW(restore_all(dev, stopping_after(0)), Killed);
        if (row.vbrm)
            put(dev.path("vbrm.conf"), *row.vbrm);
        else
            fs::remove(dev.path("vbrm.conf"));

        const Finished finished = finish_journal(dev.journal(), dev.history(), dev.target());
        EXPECT_EQ(finished.left, row.left ? Strings{dev.path("vbrm.conf")} : Strings{});
        EXPECT_EQ(std::count(finished.written.begin(), finished.written.end(), dev.path("vbrm.conf")) == 1,
                  row.written);
        EXPECT_EQ(fs::exists(dev.path("vbrm.conf")) ? dev.file("vbrm.conf") : std::optional<std::string>(),
                  row.left ? row.vbrm : kVbrmNew);
        // The other files are finished whatever vbrm.conf holds.
        EXPECT_EQ((Strings{dev.file("pqtm8.conf"), dev.file("01-eth1.yaml")}), (Strings{kPqtm8New, kNetplanNew}));
        // The history holds the lines of the files that hold the change.
        std::vector<LineChange> recorded = lines_of(dev);
        if (row.left) recorded.erase(recorded.begin());
        ASSERT_EQ(dev.history().entries().entries.size(), 1u);
        EXPECT_EQ(dev.history().entries().entries[0].changes, recorded);
        EXPECT_FALSE(fs::exists(dev.journal().path()));
    }
}

// A journal edited by hand, or holding a change no file holds any more.
TEST(Journal, TheStartNeverGoesBeyondTheActions) {
    Device dev;
    put(dev.path("other"), "x\n");
    JournalRecord forged{"f1", 0, "dev", "restore", {{dev.path("other"), "x", "y"}},
                         {{dev.path("other"), util::sha256_hex("x\n"), "y\n"}},
                         {"rm -rf /", kRestart}};
    put(dev.journal().path(), *format_journal(forged));
    Finished finished = finish_journal(dev.journal(), dev.history(), dev.target());
    EXPECT_EQ(slurp(dev.path("other")), "x\n");
    EXPECT_EQ(finished.left, Strings{dev.path("other")});
    EXPECT_TRUE(dev.commands.empty());  // nothing took place, so nothing restarts
    EXPECT_TRUE(dev.history().entries().entries.empty());
    EXPECT_FALSE(fs::exists(dev.journal().path()));

    // Every file holds a third text: the change did not take place.
    EXPECT_THROW(restore_all(dev, stopping_after(0)), Killed);
    for (const char* name : {"vbrm.conf", "pqtm8.conf", "01-eth1.yaml"}) put(dev.path(name), "edited\n");
    dev.commands.clear();
    finished = finish_journal(dev.journal(), dev.history(), dev.target());
    EXPECT_EQ(finished.left.size(), 3u);
    EXPECT_TRUE(dev.commands.empty());
    EXPECT_TRUE(dev.history().entries().entries.empty());

    // Only the actions' own commands run, in the journal's order.
    forged.files = {{dev.path("vbrm.conf"), util::sha256_hex("edited\n"), kVbrmNew}};
    forged.reload = {"rm -rf /", kNetplan, kRestart};
    put(dev.journal().path(), *format_journal(forged));
    finished = finish_journal(dev.journal(), dev.history(), dev.target());
    EXPECT_EQ(dev.file("vbrm.conf"), kVbrmNew);
    EXPECT_EQ(dev.commands, (Strings{kRemount, kNetplan, kRestart}));
    // Only lines of a file that holds the change are recorded: "other" never does.
    EXPECT_TRUE(dev.history().entries().entries.empty());

    // A journal this server did not write is left for someone to look at.
    put(dev.journal().path(), "{\"id\":");
    dev.commands.clear();
    finished = finish_journal(dev.journal(), dev.history(), dev.target());
    EXPECT_TRUE(finished.found);
    EXPECT_TRUE(fs::exists(dev.journal().path()));
    EXPECT_TRUE(dev.commands.empty());
}

// A failed write during the change itself (not a kill) puts back what was written: the journal
// goes with it, so that no start finishes a change the user was told did not happen.
TEST(Journal, AFailedWritePutsBackAndForgetsTheChange) {
    Device dev;
    int writes = 0;
    const FileWriter failing_third = [&](std::string_view path, const FileEdit& edit) {
        if (++writes == 3) {
            RegexResult failed;
            failed.error = "No space left on device (os error 28)";
            return failed;
        }
        return rewrite_file(path, edit);
    };
    const Applied applied = restore_all(dev, failing_third);
    EXPECT_EQ(applied.refused, "No space left on device (os error 28)");
    EXPECT_EQ(dev.files(), kOld);
    EXPECT_FALSE(fs::exists(dev.journal().path()));
    EXPECT_TRUE(dev.history().entries().entries.empty());
    EXPECT_TRUE(dev.commands.empty());
    EXPECT_FALSE(finish_journal(dev.journal(), dev.history(), dev.target()).found);
}

// Names beside the configuration files after a kill: only our rewrites' own leftovers go.
TEST(Journal, TheStartRemovesOnlyWhatKilledRewritesLeft) {
    Device dev;
    const Strings kept_files = {".new-12", "new-12-3", ".new-012-3", ".new--3", ".new-12-3.bak", ".pqtm8.conf.swp", ".other.conf.new-12-3",
                                "vbrm.conf.new-12-3", ".vbrm.conf.new-1-x"};
    const Strings removed_files = {".new-12-3", ".new-4194304-0", ".vbrm.conf.new-77-1", ".pqtm8.conf.new-77-2",
                                   ".01-eth1.yaml.new-8-9"};
    for (const std::string& name : kept_files) put(dev.path("") / name, "keep\n");
    for (const std::string& name : removed_files) put(dev.path("") / name, "half\n");
    // Someone else's link and directory under our names, and the file the link points to.
    fs::create_directory(dev.path("") / "elsewhere");
    put(dev.path("") / "elsewhere" / "target", "keep\n");
    fs::create_symlink("elsewhere/target", dev.path("") / ".new-5-5");
    fs::create_directory(dev.path("") / ".new-6-6");

    Strings removed = remove_rewrite_leftovers(dev.target());
    std::sort(removed.begin(), removed.end());
    Strings expected;
    for (const std::string& name : removed_files) expected.push_back(dev.path("") / name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    Strings left = kept_files;
    left.insert(left.end(), {".new-5-5", ".new-6-6", "01-eth1.yaml", "elsewhere", "pqtm8.conf", "vbrm.conf"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(dev.path("")), left);
    EXPECT_EQ(slurp(dev.path("") / "elsewhere" / "target"), "keep\n");
    EXPECT_EQ(dev.commands, Strings{kRemount});

    // Nothing to remove: nothing is run.
    dev.commands.clear();
    EXPECT_TRUE(remove_rewrite_leftovers(dev.target()).empty());
    EXPECT_TRUE(dev.commands.empty());
}

// A configuration file that is a link: its new files were made beside the file it names.
TEST(Journal, LeftoversAreLookedForBesideTheFileALinkNames) {
    Device dev;
    fs::create_directory(dev.path("real"));
    fs::rename(dev.path("vbrm.conf"), dev.path("real") / "vbrm.conf");
    fs::create_symlink("real/vbrm.conf", dev.path("vbrm.conf"));
    put(dev.path("real") / ".new-1-2", "half\n");
    put(dev.path("real") / ".vbrm.conf.new-1-3", "half\n");
    put(dev.path("real") / ".pqtm8.conf.new-1-4", "not beside pqtm8.conf\n");
    EXPECT_EQ(remove_rewrite_leftovers(dev.target()).size(), 2u);
    EXPECT_EQ(entries(dev.path("real")), (Strings{".pqtm8.conf.new-1-4", "vbrm.conf"}));
}

// The server's own files live elsewhere: what killed rewrites of them left goes too.
TEST(Journal, LeftoversBesideTheServersOwnFilesGo) {
    Device dev;
    const fs::path home = dev.path("home");
    fs::create_directory(home);
    put(home / ".new-3-4", "half\n");
    put(home / ".history.new-3-5", "half\n");
    put(home / "history", "kept\n");
    put(home / "notes.new-3-6", "kept\n");
    EXPECT_EQ(remove_rewrite_leftovers(dev.target(), {home / "history", home / "journal"}).size(), 2u);
    EXPECT_EQ(entries(home), (Strings{"history", "notes.new-3-6"}));
}

}  // namespace
}  // namespace webserver::backend
