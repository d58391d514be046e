/*
 * Checks the log collection from its text helpers up to full runs through a real shell. The first
 * tests fix the strings: a date becomes a stamp, the stamp names the archive, and the same stamp
 * goes into the download link. The Collection fixture then replaces the board's commands with echo
 * commands that write into a temporary public directory, so full_collection can run there and its
 * archive can be listed with tar. A fixed date command makes the archive name predictable.
 */
#include "backend/diagnostics.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/command.hpp"
#include "backend/page_text.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;

// Each blank gives its own underscore, so the two blanks that date prints before a one-digit day
// stay two. Line feeds are dropped wherever they stand, not only at the end.
TEST(DateStamp, BlanksBecomeUnderscoresLineFeedsGo) {
    EXPECT_EQ(date_stamp("Tue Dec  1 10:00:00 UTC 2026\n"), "Tue_Dec__1_10:00:00_UTC_2026");
    EXPECT_EQ(date_stamp("a\nb \n"), "ab_");
    EXPECT_EQ(date_stamp(""), "");
}

// The quotes surround only the stamp, and the shell joins them with the suffix into one word; an
// empty stamp leaves '' and the name _logs.tar.gz. The steps are joined by ";" and not "&&", so
// mkdir failing because logs already exists doesn't stop the move and the archiving.
TEST(ArchiveCommand, StampIsOneQuotedWord) {
    EXPECT_EQ(archive_command("/p", "Tue_Dec__1_10:00:00_UTC_2026"),
              "mkdir /p/logs; mv /p/*.log /p/logs; tar -czf /p/'Tue_Dec__1_10:00:00_UTC_2026'"
              "_logs.tar.gz /p/logs");
    EXPECT_EQ(archive_command("/p", ""), "mkdir /p/logs; mv /p/*.log /p/logs; tar -czf /p/''_logs.tar.gz /p/logs");
    EXPECT_EQ(download_link("S"), "<a href='/web/public/S_logs.tar.gz' download>Download Logs</a>");
}

TEST(PageText, Conversions) {
    // The length is given because construction from a plain literal would stop at the first NUL.
    // The 11 bytes are two entries of four bytes each with their NUL, a line feed, "c" and a line
    // feed.
    const std::string nul_block("a=1\0b=2\0\nc\n", 11);
    EXPECT_EQ(lf_to_br(nul_to_space(nul_block)), "a=1 b=2 <br>c<br>");
    EXPECT_EQ(lf_to_br(nul_block), std::string("a=1\0b=2\0<br>c<br>", 17));  // NUL stays
    EXPECT_EQ(lf_to_br(""), "");
    EXPECT_EQ(lf_to_br("\n\n"), "<br><br>");
    // Only a complete "<br>" is turned back; the cut-off tag at the end stays as text.
    EXPECT_EQ(br_to_lf("x<br><br>y<br"), "x\n\ny<br");
}

class Collection : public ::testing::Test {
protected:
    // Builds a new directory for each test, so that archives and the logs directory of one test
    // can't appear in another's listing. mkdtemp writes the final name into tmpl, which is why
    // dir_ is taken from it afterwards.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "collection_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        pub_ = dir_ / "public";
        fs::create_directories(pub_);
        const std::string p = pub_.string();
        // Stand-ins for the board utility and the daemons; only files in the test directory.
        setup_ = {
            .public_dir = p,
            .register_commands = {"echo r > " + p + "/r.log", "echo a > " + p + "/a.log",
                                  "echo q > " + p + "/q.log", "echo v > " + p + "/v.log"},
            .daemon_log_command = "echo vbrm > " + p + "/vbrmd_debugmem.log; echo pqtm8 > " + p +
                                  "/pqtm8d_debugmem.log",
            .date_command = "echo 'Tue Dec  1 10:00:00 UTC 2026'",
            .monitoring = {.roots = {"/proc", "/sys"},
                           .sysinfo_log = pub_ / "sysinfo.log",
                           .services_command = "echo services",
                           .top_command = "echo top > " + p + "/top.log"},
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sorted because a directory iterator gives no fixed order.
    std::vector<std::string> in_public() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(pub_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Archive members below the logs directory, sorted.
    std::vector<std::string> members(const std::string& archive) {
        // tar stores absolute paths without the leading "/", so the prefix to strip is built from
        // relative_path(). The entry for the logs directory itself equals the prefix and is
        // skipped by the length check.
        auto listing = cmd_stdout("tar -tzf '" + (pub_ / archive).string() + "'");
        EXPECT_TRUE(listing.ok());
        std::vector<std::string> out;
        std::istringstream in(listing.value());
        const std::string logs = (pub_ / "logs").relative_path().string() + "/";
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(logs) && line.size() > logs.size()) out.push_back(line.substr(logs.size()));
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_, pub_;
    CollectionSetup setup_;
};

TEST_F(Collection, ArchiveAndLinkAcrossTwoCollections) {
    // A leftover .log file must be moved into the new archive, while a leftover archive must be
    // gone afterwards.
    std::ofstream(pub_ / "earlier.log") << "left by a register dump";
    std::ofstream(pub_ / "old_logs.tar.gz") << "an earlier archive";
    auto first = full_collection(setup_);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), "Tue_Dec__1_10:00:00_UTC_2026");
    EXPECT_EQ(in_public(), (std::vector<std::string>{"Tue_Dec__1_10:00:00_UTC_2026_logs.tar.gz", "logs"}));
    const std::vector<std::string> all = {"a.log", "earlier.log", "pqtm8d_debugmem.log", "q.log", "r.log",
                                          "sysinfo.log", "top.log", "v.log", "vbrmd_debugmem.log"};
    EXPECT_EQ(members("Tue_Dec__1_10:00:00_UTC_2026_logs.tar.gz"), all);

    // The second collection replaces the archive; "logs" keeps what the first moved there.
    setup_.date_command = "echo 'Tue Dec  1 10:00:07 UTC 2026'";
    auto second = full_collection(setup_);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(download_link(second.value()),
              "<a href='/web/public/Tue_Dec__1_10:00:07_UTC_2026_logs.tar.gz' download>Download Logs</a>");
    EXPECT_EQ(in_public(), (std::vector<std::string>{"Tue_Dec__1_10:00:07_UTC_2026_logs.tar.gz", "logs"}));
    // The same list as before: the new files overwrite their namesakes in logs, and earlier.log is
    // still there from the first run.
    EXPECT_EQ(members("Tue_Dec__1_10:00:07_UTC_2026_logs.tar.gz"), all);
}

TEST_F(Collection, StampCannotBecomeACommand) {
    // Blanks become "_" and a "/" would leave the directory, so the payload uses neither.
    const fs::path marker = dir_ / "ran";
    ::setenv("COLLECTION_TEST_MARKER", marker.c_str(), 1);
    // The single quotes inside this command keep its own shell from expanding the payload, so the
    // marker could appear only if a later command expanded the stamp. The path travels in an
    // environment variable because it contains slashes.
    setup_.date_command =
        "echo 'x$(touch${IFS}$COLLECTION_TEST_MARKER)`touch${IFS}$COLLECTION_TEST_MARKER`;"
        "touch${IFS}$COLLECTION_TEST_MARKER'";
    auto stamp = full_collection(setup_);
    ::unsetenv("COLLECTION_TEST_MARKER");
    ASSERT_TRUE(stamp.ok());
    EXPECT_FALSE(fs::exists(marker));
    // The archive exists under the literal stamp, which shows that the text was used as a name and
    // the collection was carried through.
    EXPECT_TRUE(fs::exists(pub_ / (stamp.value() + "_logs.tar.gz"))) << stamp.value();
}

TEST_F(Collection, TwoAtOnceRunOneAfterTheOther) {
    // Each collection leaves "begin" and "end" in a trace; interleaved collections would
    // show two begins in a row.
    const std::string trace = (dir_ / "trace").string();
    // "begin" goes before the first register command and "end" after the top command. The pause
    // holds the first collection open long enough for the other thread to cut in if nothing kept
    // them apart.
    setup_.register_commands.insert(setup_.register_commands.begin(), "echo begin >> " + trace + "; sleep 0.2");
    setup_.monitoring.top_command += "; echo end >> " + trace;
    // Both start as errors, so a thread that stored no result would fail the check below.
    Result<std::string> a = ServerError::Kind::ConversionError, b = ServerError::Kind::ConversionError;
    std::thread t1([&] { a = full_collection(setup_); });
    std::thread t2([&] { b = full_collection(setup_); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok() && b.ok());
    std::ifstream in(trace);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "begin\nend\nbegin\nend\n");
    // Both runs produce the same stamp, so one archive remains.
    EXPECT_EQ(in_public(), (std::vector<std::string>{"Tue_Dec__1_10:00:00_UTC_2026_logs.tar.gz", "logs"}));
}

}  // namespace
}  // namespace webserver::backend
