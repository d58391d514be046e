// The worker's open-file cache seen from a client, over real loopback connections of both
// protocols: whatever happens to a file on disk, the very next request is answered from what
// the path names now.
#include <nghttp2/nghttp2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "http/log.hpp"
#include "raw_peer.hpp"

namespace webserver::http::detail {
namespace {

using namespace std::chrono_literals;
using namespace testing_peer;
namespace fs = std::filesystem;

constexpr std::string_view kOld = "0123456789abcdef";
constexpr std::string_view kNew = "ghijklmnopqrstuv";     // same size
constexpr std::string_view kSecret = "SECRETSECRETSECR";  // beside the served directory
constexpr std::int64_t kMtime = 1600000000;                // every file's, unless written in place
constexpr uid_t kNobody = 65534;

void write(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// /static/<name> is served below the directory as a mount serves it, /page/<name> is opened
// by its path as a handler answers with a template: both keep their files in the cache.
class FilesApp final : public Application {
public:
    explicit FilesApp(fs::path dir) : dir_(dir), root_(std::move(dir)) {}
    Dispatch dispatch(const Request& request) override {
        // The worker reads as an unprivileged user, so that a file's mode matters when the tests
        // run as root; the file system user is the thread's own.
        if (::geteuid() == 0) ::setfsuid(kNobody);
        Dispatch d;
        std::string_view path = request.path();
        if (path.starts_with("/static/")) {
            d.answer = serve_static(request, root_, path.substr(8));
        } else if (path.starts_with("/page/")) {
            auto file = open_file(dir_ / std::string(path.substr(6)));
            d.answer = file ? file_response(request, std::move(*file)) : Response(404);
        } else {
            d.answer = Response(404);
        }
        return d;
    }

private:
    fs::path dir_;
    StaticRoot root_;
};

struct Reply {
    int status = 0;  // -1: the stream was reset
    std::map<std::string, std::string> fields;
    std::string body;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One connection of either protocol, one request at a time.
class Peer {
public:
    Peer(Protocol protocol, unsigned short port, std::string_view settings = "")
        : protocol_(protocol), client_(port) {
        if (protocol_ == Protocol::H2) {
            nghttp2_hd_inflate_new(&inflater_);
            client_.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, settings));
        }
    }
    ~Peer() {
        if (inflater_) nghttp2_hd_inflate_del(inflater_);
    }

    Reply get(std::string_view path, const Fields& fields = {}) {
        return protocol_ == Protocol::H1 ? get_h1(path, fields) : get_h2(path, fields);
    }

    // HTTP/2: sends the request and leaves its answer unread.
    std::uint32_t send_h2(std::string_view path, const Fields& fields = {}) {
        std::string block = request_block(false, path);
        for (const auto& [name, value] : fields) block += literal(name, value);
        const std::uint32_t stream = next_stream_;
        next_stream_ += 2;
        client_.send(frame(kHeaders, kEndHeaders | kEndStream, stream, block));
        return stream;
    }
    // Reads the stream's answer to its end, or only its head.
    Reply read_h2(std::uint32_t stream, bool head_only = false) {
        Reply r;
        for (bool done = false; !done;) {
            Frame f;
            if (!next_frame(f)) {
                ADD_FAILURE() << "no answer on stream " << stream;
                return r;
            }
            if (f.type == kSettings && !(f.flags & 1)) client_.send(frame(kSettings, 1, 0, ""));
            if (f.stream != stream) continue;
            if (f.type == kHeaders) inflate(f.payload, r);
            if (f.type == kData) r.body += f.payload;
            if (f.type == kRstStream) r.status = -1;
            done = f.type == kRstStream || (f.flags & kEndStream) ||
                   (head_only && f.type == kHeaders);
        }
        return r;
    }
    void send(std::string_view bytes) { client_.send(bytes); }

private:
    Reply get_h1(std::string_view path, const Fields& fields) {
        std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n";
        for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
        client_.send(head + "\r\n");
        Reply r;
        std::size_t end;
        if (!client_.read_until(in_, [&](const std::string& b) {
                return (end = b.find("\r\n\r\n")) != std::string::npos;
            })) {
            ADD_FAILURE() << "no answer to " << path;
            return r;
        }
        // "HTTP/1.1 206 Partial Content", then "Name: value" lines.
        std::istringstream head_lines(in_.substr(0, end));
        std::string line;
        std::getline(head_lines, line);
        r.status = std::stoi(line.substr(9, 3));
        while (std::getline(head_lines, line)) {
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            r.fields[name] = line.substr(colon + 2, line.size() - colon - 3);  // no "\r"
        }
        const std::size_t body_at = end + 4;
        auto declared = r.fields.find("content-length");  // none on a 304
        const std::size_t length = declared == r.fields.end() ? 0 : std::stoul(declared->second);
        EXPECT_TRUE(client_.read_until(in_, [&](const std::string& b) {
            return b.size() >= body_at + length;
        }));
        r.body = in_.substr(body_at, length);
        in_.erase(0, body_at + length);
        return r;
    }

    Reply get_h2(std::string_view path, const Fields& fields) {
        return read_h2(send_h2(path, fields));
    }

    bool next_frame(Frame& f) {
        auto complete = [](const std::string& b) {
            return b.size() >= 9 && b.size() >= 9 + frame_length(b);
        };
        if (!client_.read_until(in_, complete)) return false;
        const std::size_t n = 9 + frame_length(in_);
        f = frames(in_.substr(0, n)).front();
        in_.erase(0, n);
        return true;
    }
    static std::size_t frame_length(const std::string& b) {
        return std::size_t(std::uint8_t(b[0])) << 16 | std::size_t(std::uint8_t(b[1])) << 8 |
               std::uint8_t(b[2]);
    }

    void inflate(const std::string& block, Reply& r) {
        auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            ASSERT_GE(used, 0);
            in += used;
            left -= std::size_t(used);
            const bool emitted = flags & NGHTTP2_HD_INFLATE_EMIT;
            if (emitted) {
                std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                if (name == ":status") r.status = std::stoi(value);
                r.fields[name] = value;
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return;
            }
            if (!emitted && left == 0) return;
        }
    }

    Protocol protocol_;
    Client client_;
    std::string in_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::uint32_t next_stream_ = 1;
};

// <base>/www is served; <base>/secret lies beside it. Everyone may read both: the worker reads
// as another user when the tests run as root.
struct Tree {
    Tree() {
        log::init("off", "never");
        std::string tmpl = (fs::temp_directory_path() / "cached_files_test.XXXXXX").string();
        EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = fs::canonical(tmpl);
        www = base / "www";
        fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(www);
        write(base / "secret", kSecret);
    }
    ~Tree() { fs::remove_all(base); }

    std::unique_ptr<Server> serve(Protocol protocol, Limits limits = {}) const {
        return std::make_unique<Server>(protocol, limits,
                                        [www = www] { return std::make_unique<FilesApp>(www); });
    }

    fs::path base, www;
};

class CachedFiles : public testing::TestWithParam<Protocol> {
protected:
    std::unique_ptr<Server> serve(Limits limits = {}) { return tree_.serve(GetParam(), limits); }

    Tree tree_;
    const fs::path& base_ = tree_.base;
    const fs::path& www_ = tree_.www;
};

std::string range_of(std::string_view content) { return std::string(content.substr(1, 4)); }

struct Expect {
    int status;
    std::string body;
};

struct Change {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& base)> apply;
    Expect mount;
    Expect by_path;
};

// Each row: the file is asked for twice (so that the cache holds it), changed, and asked for
// twice again with the first answer's ETag and a range: a stale file, or what the cache said
// about the old one, would answer 304 or old bytes.
TEST_P(CachedFiles, NextRequestSeesWhatThePathNamesNow) {
    const Expect fresh{206, range_of(kNew)};
    const Expect gone{404, ""};
    const std::vector<Change> changes = {
        {"untouched", [](const fs::path&, const fs::path&) {}, {304, ""}, {304, ""}},
        {"renamed over (same size and mtime)",
         [](const fs::path& f, const fs::path&) {
             write(f.string() + ".new", kNew);
             fs::rename(f.string() + ".new", f);
         },
         fresh, fresh},
        {"deleted", [](const fs::path& f, const fs::path&) { fs::remove(f); }, gone, gone},
        {"deleted and created again (same size and mtime)",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f);
             write(f, kNew);
         },
         fresh, fresh},
        {"written in place (same size)",
         [](const fs::path& f, const fs::path&) {
             std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << kNew;
         },
         fresh, fresh},
        {"made unreadable",
         [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms::owner_write); },
         gone, gone},
        {"renamed over while a hard link keeps the old file",
         [](const fs::path& f, const fs::path& base) {
             fs::create_hard_link(f, base / ("kept-" + f.filename().string()));
             write(f.string() + ".new", kNew);
             fs::rename(f.string() + ".new", f);
         },
         fresh, fresh},
        // Below a served directory no symlink may lead out; a path alone goes where it leads.
        {"replaced by a symlink out of the directory",
         [](const fs::path& f, const fs::path& base) {
             fs::remove(f);
             fs::create_symlink(base / "secret", f);
         },
         gone, {206, range_of(kSecret)}},
    };

    auto server = serve();
    Peer peer(GetParam(), server->port());
    int n = 0;
    for (const Change& c : changes) {
        for (const char* route : {"/static/", "/page/"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + route);
            const std::string name = "file" + std::to_string(n++);
            const fs::path file = www_ / name;
            write(file, kOld);
            Reply first = peer.get(route + name);
            ASSERT_EQ(first.status, 200);
            ASSERT_EQ(first.body, kOld);
            // Answered from the cache once, which then also keeps what the answer says.
            Reply again = peer.get(route + name);
            ASSERT_EQ(again.body, kOld);
            ASSERT_EQ(again.fields["etag"], first.fields["etag"]);
            ASSERT_EQ(again.fields["last-modified"], first.fields["last-modified"]);

            c.apply(file, base_);
            // The second time, a file kept anew answers from the cache.
            const Expect& want = route == std::string_view("/static/") ? c.mount : c.by_path;
            for (int time = 0; time < 2; ++time) {
                Reply next = peer.get(route + name, {{"if-none-match", first.fields["etag"]},
                                                     {"range", "bytes=1-4"}});
                EXPECT_EQ(next.status, want.status) << "time " << time;
                EXPECT_EQ(next.body, want.body) << "time " << time;
            }
        }
    }
}

// The targets of this process's descriptors.
std::vector<std::string> open_files() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (!ec) out.push_back(target.string());
    }
    return out;
}
bool held(const std::vector<std::string>& files, const fs::path& path) {
    return std::count(files.begin(), files.end(), path.string()) +
               std::count(files.begin(), files.end(), path.string() + " (deleted)") >
           0;
}

// With no request for a deleted file, the sweep alone lets its descriptor go; a file still
// asked for stays open.
TEST_P(CachedFiles, SweepLetsADeletedFileGo) {
    Limits limits;
    limits.file_sweep = 300ms;
    auto server = serve(limits);
    Peer peer(GetParam(), server->port());
    write(www_ / "deleted", kOld);
    write(www_ / "busy", kOld);
    ASSERT_EQ(peer.get("/static/deleted").status, 200);
    ASSERT_EQ(peer.get("/static/busy").status, 200);
    ASSERT_TRUE(held(open_files(), www_ / "deleted"));

    fs::remove(www_ / "deleted");
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (held(open_files(), www_ / "deleted") && std::chrono::steady_clock::now() < give_up) {
        ASSERT_EQ(peer.get("/static/busy").status, 200);
        std::this_thread::sleep_for(20ms);
    }
    auto files = open_files();
    EXPECT_FALSE(held(files, www_ / "deleted"));
    EXPECT_TRUE(held(files, www_ / "busy"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, CachedFiles, testing::Values(Protocol::H1, Protocol::H2),
                         [](const auto& info) { return info.param == Protocol::H1 ? "H1" : "H2"; });

// An answer that waits for the peer's window holds no descriptor and opens its file again
// when it may send: a file replaced meanwhile resets the stream instead of sending other
// bytes under the first file's head, and the next request gets the new file.
TEST(CachedFilesH2, AnswerWaitingForTheWindowChecksItsFileAgain) {
    Tree tree;
    write(tree.www / "file", kOld);
    auto server = tree.serve(Protocol::H2);
    Peer peer(Protocol::H2, server->port(), std::string("\x00\x04\x00\x00\x00\x00", 6));
    std::uint32_t waiting = peer.send_h2("/static/file");
    ASSERT_EQ(peer.read_h2(waiting, true).status, 200);  // the body waits for the window
    write(tree.www / "file.new", kNew);
    fs::rename(tree.www / "file.new", tree.www / "file");
    peer.send(frame(kWindowUpdate, 0, waiting, std::string("\x00\x00\x01\x00", 4)));
    EXPECT_EQ(peer.read_h2(waiting).status, -1);

    peer.send(frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\xff\xff", 6)));
    Reply next = peer.get("/static/file");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, kNew);
}

}  // namespace
}  // namespace webserver::http::detail
