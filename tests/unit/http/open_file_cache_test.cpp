/*
 * Tests a cache of open file descriptors against real files in a temporary directory that the
 * fixture makes anew for each test. A test offers a freshly opened file with keep and asks for it
 * with find, which gives nothing once another file has taken the path. sweep decides how long an
 * entry lives, and a Batch scope how often it is checked against the disk.
 */
#include "http/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace webserver::http {
namespace {

namespace fs = std::filesystem;
using Opened = OpenFileCache::Opened;

class FileCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose back into tmpl. canonical then resolves any symlinks on
        // the way, so the paths used as keys are absolute and direct.
        std::string tmpl = (fs::temp_directory_path() / "open_file_cache_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = fs::canonical(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary, so the data is on disk when this returns. Writing to an existing
    // name would truncate that same file; to put a different file at a path, the tests write "new"
    // and rename it over.
    std::string write(const std::string& name, std::size_t size) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p.string();
    }

    // Opens `path` and offers it to the cache as the static-file code does.
    static bool offer(OpenFileCache& cache, const std::string& path, Opened how,
                      const std::string& key = {}) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        // keep gets fd by reference: if it takes the file, fd is left empty; if it refuses, fd
        // still owns the descriptor and closes it on return.
        auto kept = cache.keep(key.empty() ? path : key, fd, st, how);
        EXPECT_EQ(bool(kept), !fd) << "a descriptor is either kept or left to the caller";
        return bool(kept);
    }

    fs::path dir_;
};

TEST_F(FileCache, KeepsOnlyWhatFitsItsBounds) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t already_kept;
        bool relative;
        bool kept;
    };
    // At most three files of at most 1000 bytes each. Both limits are inclusive: 1000 bytes with
    // two files kept still fits, 1001 is refused even by an empty cache.
    const OpenFileCache::Bounds bounds{3, 1000};
    for (const Case& c : {
             Case{"small file, room left", 1000, 2, false, true},
             Case{"one byte over the size bound", 1001, 0, false, false},
             Case{"empty file", 0, 0, false, true},
             Case{"no room left", 10, 3, false, false},
             Case{"relative path", 10, 0, true, false},
         }) {
        SCOPED_TRACE(c.name);
        OpenFileCache cache(bounds);
        for (std::size_t i = 0; i < c.already_kept; ++i)
            ASSERT_TRUE(offer(cache, write("other" + std::to_string(i), 1), Opened::Beneath));
        std::string path = write("file", c.size);
        // Only the key turns relative; the file is still opened by its absolute path, so the
        // refusal can come from nothing but the key.
        std::string key = c.relative ? fs::relative(path).string() : path;
        EXPECT_EQ(offer(cache, path, Opened::Beneath, key), c.kept);
        EXPECT_EQ(cache.find(key, Opened::Beneath) != nullptr, c.kept);
    }
}

// A file opened by its path alone may have come through a symlink out of a served directory:
// the directory does not take it. The other way round is safe.
TEST_F(FileCache, ServedDirectoryTakesOnlyFilesOpenedBeneathIt) {
    std::string by_path = write("by_path", 10);
    std::string beneath = write("beneath", 10);
    OpenFileCache cache;
    ASSERT_TRUE(offer(cache, by_path, Opened::ByPath));
    ASSERT_TRUE(offer(cache, beneath, Opened::Beneath));
    EXPECT_EQ(cache.find(by_path, Opened::Beneath), nullptr);
    EXPECT_NE(cache.find(by_path, Opened::ByPath), nullptr);
    EXPECT_NE(cache.find(beneath, Opened::ByPath), nullptr);
    EXPECT_NE(cache.find(beneath, Opened::Beneath), nullptr);
}

TEST_F(FileCache, SweepKeepsOnlyFilesAskedForAndUnchanged) {
    std::string asked = write("asked", 10);
    std::string idle = write("idle", 10);
    std::string replaced = write("replaced", 10);
    OpenFileCache cache;
    for (const auto& p : {asked, idle, replaced}) ASSERT_TRUE(offer(cache, p, Opened::Beneath));

    cache.sweep();  // every file was asked for when it was opened
    EXPECT_EQ(cache.size(), 3u);
    // The sweep above used up the credit each file had from being opened. These lookups are what
    // counts for the next sweep, and idle gets none.
    ASSERT_NE(cache.find(asked, Opened::Beneath), nullptr);
    ASSERT_NE(cache.find(replaced, Opened::Beneath), nullptr);
    // The new file has the same size and content, so a check of the size alone would miss the
    // swap. replaced was asked for, so being changed is the only reason to drop it.
    fs::rename(write("new", 10), replaced);

    cache.sweep();
    EXPECT_NE(cache.find(asked, Opened::Beneath), nullptr);
    EXPECT_EQ(cache.size(), 1u);
    // The lookup after the last sweep carries asked through this one; the next finds it idle and
    // drops it.
    cache.sweep();
    cache.sweep();
    EXPECT_TRUE(cache.empty());
}

// Within one batch a file is checked once; a change is seen by the first lookup of the next
// batch, and by any lookup outside a batch.
TEST_F(FileCache, BatchChecksEachFileOnce) {
    std::string path = write("page", 10);
    OpenFileCache cache;
    ASSERT_TRUE(offer(cache, path, Opened::Beneath));
    auto replace = [&] { fs::rename(write("new", 10), path); };
    {
        // The batch ends with this block, so the lookup right after it checks the disk again and
        // notices the replacement.
        OpenFileCache::Batch batch(&cache);
        ASSERT_NE(cache.find(path, Opened::Beneath), nullptr);
        replace();
        EXPECT_NE(cache.find(path, Opened::Beneath), nullptr) << "checked in this batch";
    }
    EXPECT_EQ(cache.find(path, Opened::Beneath), nullptr) << "outside a batch";

    // The path can be cached again after a failed lookup, now with the new file.
    ASSERT_TRUE(offer(cache, path, Opened::Beneath));
    {
        OpenFileCache::Batch batch(&cache);
        EXPECT_NE(cache.find(path, Opened::Beneath), nullptr);
    }
    replace();
    OpenFileCache::Batch next(&cache);
    EXPECT_EQ(cache.find(path, Opened::Beneath), nullptr) << "checked in an earlier batch";
}

}  // namespace
}  // namespace webserver::http
