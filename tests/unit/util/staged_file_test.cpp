/*
 * Checks that staged bytes reach a real name only through a successful commit, and that a dropped
 * or refused file leaves its directory as it was. Each test appends to a StagedFile in a temporary
 * directory, commits it or lets it go, then lists the directory and reads back the result.
 * Counting the descriptors open into that directory shows when the staged file is closed.
 */
#include "util/staged_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../backend/file_bytes.hpp"

namespace webserver::util {
namespace {

namespace fs = std::filesystem;
using backend::testing::descriptors_into;
using backend::testing::entries;
using backend::testing::put;
using backend::testing::slurp;

using Names = std::vector<std::string>;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits, so a regular file gives 0640 and not 0100640.
    return st.st_mode & 07777;
}

TEST(StagedFile, TheNameHoldsTheOldFileUntilTheNewOneIsWhole) {
    backend::testing::TempDir dir;
    put(dir.path() / "pkg", "old package");
    ::chmod((dir.path() / "pkg").c_str(), 0640);
    std::string content;
    // Adding i / 251 shifts the 256-byte cycle of i * 7, so neighbouring 4096-byte chunks differ
    // and a lost or swapped one shows.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7 + i / 251);

    StagedFile file(dir.path());
    // That makes 49 appends, the last of 3392 bytes, as substr stops at the end.
    for (std::size_t at = 0; at < content.size(); at += 4096) {
        file.append(std::string_view(content).substr(at, 4096));
        // Nothing but the old file under a name anyone would open.
        ASSERT_EQ(slurp(dir.path() / "pkg"), "old package");
        for (const std::string& name : entries(dir.path())) ASSERT_TRUE(name == "pkg" || name[0] == '.') << name;
    }
    EXPECT_EQ(file.size(), content.size());
    ASSERT_EQ(file.commit("pkg"), std::error_code());
    // Compared inside EXPECT_TRUE so that a failure does not print 200000 bytes.
    EXPECT_TRUE(slurp(dir.path() / "pkg") == content);
    // Replaced as if rewritten in place: the mode stays.
    EXPECT_EQ(mode_of(dir.path() / "pkg"), 0640u);
    EXPECT_EQ(entries(dir.path()), Names{"pkg"});
    // The file object is still in scope here, so commit itself must have closed the descriptor.
    EXPECT_EQ(descriptors_into(dir.path()), 0);

    // A new name: an empty file is a file too, with the stated mode of a new upload.
    StagedFile empty(dir.path());
    ASSERT_EQ(empty.commit("empty"), std::error_code());
    EXPECT_EQ(slurp(dir.path() / "empty"), "");
    EXPECT_EQ(mode_of(dir.path() / "empty"), 0644u);

    // Emptied, the file holds only what came after.
    StagedFile again(dir.path());
    again.append("first part");
    again.clear();
    again.append("second");
    ASSERT_EQ(again.commit("pkg"), std::error_code());
    EXPECT_EQ(slurp(dir.path() / "pkg"), "second");
    EXPECT_EQ(entries(dir.path()), (Names{"empty", "pkg"}));
}

TEST(StagedFile, WhatIsNotCommittedLeavesNothing) {
    const struct {
        const char* what;
        bool commit;
        std::error_code expected = {};
    } cases[] = {
        {"dropped while written", false},
        {"refused at the name", true, std::error_code(EISDIR, std::system_category())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend::testing::TempDir dir;
        // A directory holds the target name, and a file cannot replace it: commit must fail with
        // EISDIR.
        fs::create_directory(dir.path() / "pkg");
        {
            // The block ends the file's life before the checks below, which see what its
            // destructor leaves.
            StagedFile file(dir.path());
            file.append(std::string(100000, 'x'));
            EXPECT_EQ(descriptors_into(dir.path()), 1);
            if (c.commit) {
                EXPECT_EQ(file.commit("pkg"), c.expected);
                EXPECT_EQ(descriptors_into(dir.path()), 0);
            }
        }
        EXPECT_EQ(entries(dir.path()), Names{"pkg"});
        EXPECT_TRUE(fs::is_empty(dir.path() / "pkg"));
        EXPECT_EQ(descriptors_into(dir.path()), 0);
    }
}

TEST(StagedFile, AFailureToWriteIsReportedWhenCommitted) {
    backend::testing::TempDir dir;
    StagedFile file(dir.path() / "missing");
    file.append("data");
    EXPECT_EQ(file.error(), std::error_code(ENOENT, std::system_category()));
    file.append("more");
    // The first error sticks through a later append and comes back from commit.
    EXPECT_EQ(file.commit("pkg"), std::error_code(ENOENT, std::system_category()));
    EXPECT_TRUE(entries(dir.path()).empty());

    // No directory at all: nothing can be written anywhere.
    EXPECT_TRUE(StagedFile().commit("pkg"));
}

}  // namespace
}  // namespace webserver::util
