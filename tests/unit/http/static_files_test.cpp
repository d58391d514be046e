/*
 * Builds a throwaway directory tree with a servable directory and a secret file beside it, then
 * asks the static file handler for paths in that tree and checks the status, headers and bytes
 * that come back. Each test gets a fresh tree from the fixture, so tests may rewrite or delete
 * files freely. Most requests go through one helper that builds the request and calls the handler
 * directly, with no socket; another reads back the bytes the response stands for, from its text or
 * its open file. The expected values depend on the fixture's exact file contents and on the fixed
 * modification time of notes.txt.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "http/conditional.hpp"

namespace webserver::http {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "the secret beside the served directory";
// The bytes all differ, so a slice shows where it was cut: offset 2 is '2', offset 10 is 'a' and
// offset 19 is 'j'.
constexpr std::string_view kNotes = "0123456789abcdefghij";  // 20 bytes

// root/secret.txt is never to be served; root/www is the directory under test.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six trailing X's in place, so the name has to be in a writable
        // string that ends with them.
        std::string tmpl = (fs::temp_directory_path() / "static_files_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The temporary directory may itself lie behind a symlink. Resolving it here makes the
        // absolute link targets below real paths under the served directory.
        root_ = fs::canonical(tmpl);
        www_ = root_ / "www";
        // Creates www and sub in one call. It has to come before the writes, since opening an
        // output stream does not create directories.
        fs::create_directories(www_ / "sub");
        write(root_ / "secret.txt", kSecret);
        write(www_ / "notes.txt", kNotes);
        write(www_ / "index.html", "<html></html>");
        write(www_ / "app.log", "log line\n");
        write(www_ / "font.woff2", "wOF2");
        write(www_ / "logs.tar.gz", "gz");
        write(www_ / ".hidden", "hidden");
        write(www_ / "sub" / "inner.txt", "inner");
        // A relative link target is resolved from the link's own directory, so this one leads from
        // www to root/secret.txt.
        fs::create_symlink("../secret.txt", www_ / "link_out");
        fs::create_symlink("notes.txt", www_ / "link_in");
        // Absolute targets, and a directory link that climbs above the directory: the lookup
        // beneath the directory refuses them all, yet the files that do lie inside are served.
        fs::create_symlink(www_ / "notes.txt", www_ / "abs_in");
        fs::create_symlink(root_ / "secret.txt", www_ / "abs_out");
        // From www/sub, "../.." is root. So /sub/up/secret.txt reaches the secret, while
        // /sub/up/www/notes.txt goes out and comes back in.
        fs::create_symlink("../..", www_ / "sub" / "up");
        // A known time with nanoseconds, to see them dropped in date comparisons.
        set_mtime(www_ / "notes.txt", 1700000000, 500000000);
    }
    // Runs even when SetUp stopped at a failed assertion; root_ is then empty and nothing is
    // removed. Symlinks are removed themselves, not followed.
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream is closed at the end of the statement, so the content is visible to the
    // next one. An existing file is truncated first, which the rewrite tests use.
    static void write(const fs::path& p, std::string_view content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    // The two entries are the access and the modification time. With flags 0 a symlink is
    // followed, so the target's times would change.
    static void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
        timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    // Passes the path still percent-encoded, both inside the request target and as the relative
    // path, so decoding is left to the handler under test.
    Response get(std::string_view relative, std::vector<Field> fields = {},
                 std::string method = "GET") const {
        Headers h;
        for (auto& [n, v] : fields) h.add(n, v);
        Request request(std::move(method), "/static" + std::string(relative), Version::Http11,
                        std::move(h), "127.0.0.1");
        return serve_static(request, www_, relative);
    }

    // The bytes a session would send for this response.
    static std::string body(Response& r) {
        // A response without a file carries its body as text, which is empty for a 304 or a 416 in
        // these tests.
        if (!r.has_file()) return r.text();
        FileBody& f = r.file();
        std::string out(f.length, '\0');
        // Reads at the response's offset without moving the descriptor's position. For bytes 2-5
        // of notes.txt that is offset 2 and length 4; a short read fails the check below.
        ssize_t n = ::pread(f.fd.get(), out.data(), out.size(), off_t(f.offset));
        EXPECT_EQ(n, ssize_t(out.size()));
        return out;
    }

    // A missing field becomes "<absent>", so absence can be compared like a value and is not
    // confused with an empty one.
    static std::string header(const Response& r, std::string_view name) {
        return std::string(r.headers().get(name).value_or("<absent>"));
    }

    fs::path root_;
    fs::path www_;
};

TEST_F(StaticFiles, ServesFileWithTypeDispositionAndValidators) {
    struct Case {
        std::string_view path;
        std::string_view content_type;
        std::string_view disposition;
    };
    // The last extension decides the type: logs.tar.gz is gzip, not tar. The text types here are
    // shown inline and the others are downloads, and the file name is the last path component
    // alone.
    const Case cases[] = {
        {"/notes.txt", "text/plain; charset=utf-8", "inline; filename=\"notes.txt\""},
        {"/index.html", "text/html; charset=utf-8", "inline; filename=\"index.html\""},
        {"/app.log", "text/plain; charset=utf-8", "inline; filename=\"app.log\""},
        {"/font.woff2", "font/woff2", "attachment; filename=\"font.woff2\""},
        {"/logs.tar.gz", "application/gzip", "attachment; filename=\"logs.tar.gz\""},
        {"/sub/inner.txt", "text/plain; charset=utf-8", "inline; filename=\"inner.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Response r = get(c.path);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(header(r, "Content-Type"), c.content_type);
        EXPECT_EQ(header(r, "Content-Disposition"), c.disposition);
        EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
        // A weak tag would start with W, so this asks for a strong one, which If-Range needs in
        // order to match.
        EXPECT_TRUE(header(r, "ETag").starts_with('"'));
        ASSERT_TRUE(r.has_file());
        EXPECT_EQ(r.file().offset, 0u);
        // The leading slash must go: joining an absolute path with operator/ would discard www_
        // and name a file at the filesystem root.
        EXPECT_EQ(r.file().length, fs::file_size(www_ / c.path.substr(1)));
    }
    Response r = get("/notes.txt");
    EXPECT_EQ(body(r), kNotes);
    EXPECT_EQ(header(r, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// A text file with a gzip copy beside it: the copy's bytes, validators and ranges for a client
// that takes gzip, the file's own for every other, each for GET and HEAD alike.
TEST_F(StaticFiles, GzipCopyIsChosenByAcceptEncoding) {
    // Both contents are 21 bytes long, so the two tags cannot differ by size alone, and only the
    // bytes tell which file was sent.
    const std::string plain = "body { color: red; }\n";
    const std::string coded = "\x1f\x8b pretend gzip bytes";
    write(www_ / "style.css", plain);
    write(www_ / "style.css.gz", coded);
    const std::string plain_tag = header(get("/style.css"), "ETag");
    const std::string coded_tag = header(get("/style.css", {{"Accept-Encoding", "gzip"}}), "ETag");
    // The rows below send one file's tag against the other, which would prove nothing if the tags
    // were equal.
    ASSERT_NE(plain_tag, coded_tag);

    // gzip says that the copy was chosen, even where the answer has no body, such as a 304, 412 or
    // 416.
    struct Case {
        const char* name;
        std::vector<Field> fields;
        int status;
        std::string body;  // of a GET
        bool gzip;
    };
    const Case cases[] = {
        {"no Accept-Encoding", {}, 200, plain, false},
        {"gzip refused", {{"Accept-Encoding", "gzip;q=0, br"}}, 200, plain, false},
        {"gzip", {{"Accept-Encoding", "gzip, br"}}, 200, coded, true},
        {"gzip, its own tag matches", {{"Accept-Encoding", "gzip"}, {"If-None-Match", coded_tag}}, 304, "", true},
        {"gzip, the plain tag does not", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain_tag}}, 200, coded, true},
        {"plain, its own tag matches", {{"If-None-Match", plain_tag}}, 304, "", false},
        {"gzip, a range of the coded bytes", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}}, 206,
         coded.substr(0, 4), true},
        {"gzip, a range past the coded bytes", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=999-"}}, 416, "", true},
        {"plain, a range", {{"Range", "bytes=0-3"}}, 206, plain.substr(0, 4), false},
        {"gzip, If-Range with the plain tag: whole coded body",
         {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}, {"If-Range", plain_tag}}, 200, coded, true},
        {"gzip, If-Match the plain tag fails", {{"Accept-Encoding", "gzip"}, {"If-Match", plain_tag}}, 412, "", true},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(c.name) + " " + method);
            Response r = get("/style.css", c.fields, method);
            const bool head = std::string_view(method) == "HEAD";
            // Ranges are for GET alone.
            const int status = head && (c.status == 206 || c.status == 416) ? 200 : c.status;
            ASSERT_EQ(r.status(), status);
            EXPECT_EQ(header(r, "Vary"), c.gzip ? "Accept-Encoding" : "<absent>");
            // Content-Encoding describes coded bytes, so it is expected with a 200 or 206 of the
            // copy, for HEAD too, but not with 304, 412 or 416.
            const bool coded_body = c.gzip && (status == 200 || status == 206);
            EXPECT_EQ(header(r, "Content-Encoding"), coded_body ? "gzip" : "<absent>");
            if (status == 200 || status == 206) {
                // The type stays that of the stylesheet; the gzip form shows only in
                // Content-Encoding.
                EXPECT_EQ(header(r, "Content-Type"), "text/css; charset=utf-8");
                EXPECT_EQ(header(r, "ETag"), c.gzip ? coded_tag : plain_tag);
                // The row's body is what a GET gives. Under HEAD a 206 row turns into a 200, so
                // its four bytes would not describe the answer.
                if (!head) EXPECT_EQ(body(r), c.body);
            }
        }
    }
    // Only text is looked for in gzip, and a missing copy falls back to the file.
    write(www_ / "font.woff2.gz", "never sent");
    EXPECT_EQ(header(get("/font.woff2", {{"Accept-Encoding", "gzip"}}), "Content-Encoding"), "<absent>");
    Response r = get("/index.html", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(body(r), "<html></html>");
    EXPECT_EQ(header(r, "Vary"), "<absent>");
}

TEST_F(StaticFiles, RevalidationByTagAndByDate) {
    Response first = get("/notes.txt");
    // Both validators are taken from a real answer and sent back unchanged, as a caching client
    // does.
    const std::string etag = header(first, "ETag");
    const std::string last_modified = header(first, "Last-Modified");

    Response by_tag = get("/notes.txt", {{"If-None-Match", etag}});
    EXPECT_EQ(by_tag.status(), 304);
    EXPECT_FALSE(by_tag.has_file());
    EXPECT_EQ(by_tag.body_size(), 0u);
    EXPECT_EQ(header(by_tag, "ETag"), etag);
    EXPECT_EQ(header(by_tag, "Last-Modified"), last_modified);

    // The file's nanoseconds are dropped: its own Last-Modified is "not modified since".
    EXPECT_EQ(get("/notes.txt", {{"If-Modified-Since", last_modified}}).status(), 304);
    // One second before the file's time, so the file counts as modified since then.
    EXPECT_EQ(get("/notes.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status(),
              200);
    EXPECT_EQ(get("/notes.txt", {{"If-None-Match", etag}}, "HEAD").status(), 304);
    // If-None-Match wins over If-Modified-Since, both ways.
    EXPECT_EQ(get("/notes.txt", {{"If-None-Match", "\"stale\""},
                                 {"If-Modified-Since", last_modified}}).status(),
              200);
    // The date alone would give 200, as the file is newer than 2001; the matching tag makes it
    // 304.
    EXPECT_EQ(get("/notes.txt", {{"If-None-Match", etag},
                                 {"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status(),
              304);
    EXPECT_EQ(get("/notes.txt", {{"If-Match", "\"stale\""}}).status(), 412);

    // Files are read at each request: a rewrite changes the tag and the answer at once.
    write(www_ / "notes.txt", "new text");
    // The old tag must no longer match: the rewrite changed the size from 20 to 8 bytes and the
    // modification time as well.
    Response changed = get("/notes.txt", {{"If-None-Match", etag}});
    EXPECT_EQ(changed.status(), 200);
    EXPECT_NE(header(changed, "ETag"), etag);
    EXPECT_EQ(body(changed), "new text");
}

TEST_F(StaticFiles, RangeRequests) {
    const std::string etag = header(get("/notes.txt"), "ETag");

    // Both ends of a range are inclusive, so 2-5 is four bytes.
    Response slice = get("/notes.txt", {{"Range", "bytes=2-5"}});
    EXPECT_EQ(slice.status(), 206);
    EXPECT_EQ(header(slice, "Content-Range"), "bytes 2-5/20");
    EXPECT_EQ(body(slice), "2345");

    // A suffix range counts from the end: the last 3 of 20 bytes are offsets 17 to 19.
    Response suffix = get("/notes.txt", {{"Range", "bytes=-3"}});
    EXPECT_EQ(suffix.status(), 206);
    EXPECT_EQ(body(suffix), "hij");

    // Ranges 0-3 and 2-7 share bytes 2 and 3, so they are joined and answered as one range, 0-7.
    Response overlapping = get("/notes.txt", {{"Range", "bytes=0-3,2-7"}});
    EXPECT_EQ(overlapping.status(), 206);
    EXPECT_EQ(header(overlapping, "Content-Range"), "bytes 0-7/20");
    EXPECT_EQ(body(overlapping), "01234567");

    // These two leave a gap and cannot be joined. The whole file is sent instead of a multipart
    // answer.
    Response disjoint = get("/notes.txt", {{"Range", "bytes=0-1,10-11"}});
    EXPECT_EQ(disjoint.status(), 200);
    EXPECT_EQ(body(disjoint), kNotes);

    // The last valid offset is 19, so a range from 20 holds no byte. The 416 still tells the
    // client the full size.
    Response refused = get("/notes.txt", {{"Range", "bytes=20-"}});
    EXPECT_EQ(refused.status(), 416);
    EXPECT_EQ(header(refused, "Content-Range"), "bytes */20");
    EXPECT_FALSE(refused.has_file());
    EXPECT_EQ(refused.body_size(), 0u);

    Response if_range = get("/notes.txt", {{"Range", "bytes=2-5"}, {"If-Range", etag}});
    EXPECT_EQ(if_range.status(), 206);
    // A tag that does not match means the client's partial copy is of another version, so Range is
    // ignored and the whole file sent.
    Response stale = get("/notes.txt", {{"Range", "bytes=2-5"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status(), 200);
    EXPECT_EQ(body(stale), kNotes);
    // Range is defined for GET only.
    EXPECT_EQ(get("/notes.txt", {{"Range", "bytes=2-5"}}, "HEAD").status(), 200);
    // A matching If-None-Match is answered before any Range.
    EXPECT_EQ(get("/notes.txt", {{"Range", "bytes=2-5"}, {"If-None-Match", etag}}).status(), 304);
}

TEST_F(StaticFiles, RefusesHiddenMalformedAndMissing) {
    // In these rows 400 means the path itself is refused once decoded: a bad escape, a NUL, a dot
    // name or a climb above the top. 404 means the path is acceptable but leads to no regular file
    // inside. A ".." that stays inside is resolved, and %6F is simply 'o'.
    const std::pair<std::string_view, int> cases[] = {
        {"/.hidden", 400},
        {"/%2ehidden", 400},
        {"/.", 400},
        {"/sub/.", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/..%2fsecret.txt", 400},
        {"/sub/..%2F..%2Fsecret.txt", 400},
        {"/../secret.txt", 400},
        {"/sub/../../secret.txt", 400},
        {"/bad%zz.txt", 400},
        {"/bad%2", 400},
        {"/nul%00.txt", 400},
        {"/", 404},
        {"", 404},
        {"/sub", 404},
        {"/sub/", 404},
        {"/missing.txt", 404},
        {"/notes.txt/", 404},
        {"/link_out", 404},  // a symlink that leaves the directory
        {"/abs_out", 404},
        {"/sub/up/secret.txt", 404},
        {"/%252e%252e/secret.txt", 404},  // decoded once only
        // still inside: served
        {"/sub/../notes.txt", 200},
        {"//notes.txt", 200},
        {"/n%6Ftes.txt", 200},
        {"/link_in", 200},
        {"/abs_in", 200},
        {"/sub/up/www/notes.txt", 200},
    };
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status(), status);
    }
    Response post = get("/notes.txt", {}, "POST");
    EXPECT_EQ(post.status(), 405);
    EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
}

// Every combination of climbing tokens: whatever the answer, it is never the secret.
TEST_F(StaticFiles, TraversalNeverLeavesTheDirectory) {
    // Mixes plain and encoded dots and slashes, a real subdirectory and an encoded backslash. With
    // up to five tokens from eight this makes 37449 prefixes, and two targets for each.
    const std::string_view tokens[] = {"..", ".", "%2e", "%2E", "/", "%2f", "sub", "%5c"};
    std::vector<std::string> paths{""};
    std::vector<std::string> level{""};
    for (int depth = 0; depth < 5; ++depth) {
        std::vector<std::string> next;
        for (const auto& p : level)
            for (auto t : tokens) next.push_back(p + std::string(t));
        // Has to copy the new strings before the next line moves them into level, which holds only
        // the paths of the latest length.
        paths.insert(paths.end(), next.begin(), next.end());
        level = std::move(next);
    }
    int served = 0;
    for (const auto& p : paths) {
        // The second form adds no slash of its own, so a prefix ending in %2f supplies the only
        // separator: "..%2f" gives "/..%2fsecret.txt".
        for (const auto& target : {"/" + p + "/secret.txt", "/" + p + "secret.txt"}) {
            Response r = get(target);
            if (r.status() == 200) {
                ++served;
                ASSERT_NE(body(r), kSecret) << target;
            }
        }
    }
    // Stricter than the check in the loop: www holds no secret.txt, so a 200 for one of these
    // targets is wrong whatever its body.
    EXPECT_EQ(served, 0);
}

TEST_F(StaticFiles, ServesFromADirectoryRecreatedAfterMounting) {
    // Built before the tree is deleted and used after it is recreated. A directory descriptor kept
    // open across that would still refer to the deleted directory.
    StaticRoot root(fs::canonical(www_));
    // An update that deletes the tree and unpacks a new one must not leave the mount blind.
    fs::remove_all(www_);
    fs::create_directories(www_);
    write(www_ / "notes.txt", "new notes");
    Request request("GET", "/static/notes.txt", Version::Http11, {}, "127.0.0.1");
    Response r = serve_static(request, root, "/notes.txt");
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(body(r), "new notes");
}

TEST_F(StaticFiles, OpenFileTakesRegularFilesOnly) {
    auto file = open_file(www_ / "notes.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "notes.txt");
    EXPECT_EQ(file->size, kNotes.size());
    EXPECT_EQ(file->mtime_sec, 1700000000);
    // The nanoseconds are kept here in full; they are dropped only when dates are written or
    // compared.
    EXPECT_EQ(file->mtime_nsec, 500000000);
    // The descriptor handed out must be in blocking mode, whatever flags were used to open it.
    EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);

    // Cleared first, so that the value checked below comes from the failed call and not from
    // earlier work.
    errno = 0;
    EXPECT_FALSE(open_file(www_ / "sub"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(open_file(www_ / "missing"));
    EXPECT_EQ(errno, ENOENT);
    // A FIFO would block a plain open until a writer comes; it must be refused at once.
    ASSERT_EQ(::mkfifo((www_ / "fifo").c_str(), 0600), 0);
    // Mode 0600 lets the owner open the FIFO, so it is refused for its type and not for its
    // permissions.
    EXPECT_FALSE(open_file(www_ / "fifo"));
    EXPECT_EQ(get("/fifo").status(), 404);
}

}  // namespace
}  // namespace webserver::http
