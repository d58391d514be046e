#include "http/static_files.hpp"


#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include "http/conditional.hpp"
#include "http/encoding.hpp"
#include "http/mime.hpp"
#include "http/open_file_cache.hpp"
#include "http/range.hpp"

namespace webserver::http {

namespace {

Response empty(int status) { return Response(status); }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 2.1, appended to out; false for a '%' not followed by two hex digits.
bool append_decoded(std::string& out, std::string_view s) {
    while (true) {
        const auto percent = s.find('%');
        out.append(s.substr(0, percent));
        if (percent == std::string_view::npos) return true;
        if (percent + 2 >= s.size()) return false;
        int hi = hex_value(s[percent + 1]);
        int lo = hex_value(s[percent + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        s.remove_prefix(percent + 3);
    }
}

bool below(std::string_view path, std::string_view dir) noexcept {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return path.size() > dir.size() && path.starts_with(dir) &&
           (dir == "/" || path[dir.size()] == '/');
}

// Where the open file really is, symlinks resolved; empty when that cannot be told.
std::string real_path(int fd, const std::filesystem::path& opened) {
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
    if (n > 0 && std::size_t(n) < sizeof link) return std::string(link, std::size_t(n));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(opened, ec);
    return ec ? std::string{} : canonical.string();
}

// Symlinks below the directory may point anywhere; only a file that really lies inside it is
// served. The router passes the canonical directory, so the second lookup is rare.
bool inside(int fd, const std::filesystem::path& opened, const std::filesystem::path& dir) {
    std::string real = real_path(fd, opened);
    if (real.empty()) return false;
    if (below(real, dir.native())) return true;
    std::error_code ec;
    auto canonical_dir = std::filesystem::canonical(dir, ec);
    return !ec && below(real, canonical_dir.native());
}

// O_NONBLOCK keeps a FIFO from stalling the worker. Linux ignores it for regular files, so
// the files served here keep it (the sessions only pread them); open_file() hands out a
// descriptor in blocking mode, for callers that may use it otherwise.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// `st` receives the fstat the answer is built from.
std::optional<OpenFile> describe(UniqueFd fd, std::string name, struct stat& st) {
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        fd = UniqueFd();
        errno = err;
        return std::nullopt;
    }
    OpenFile file;
    file.fd = std::move(fd);
    file.name = std::move(name);
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.mtime_sec = st.st_mtim.tv_sec;
    file.mtime_nsec = st.st_mtim.tv_nsec;
    file.inode = st.st_ino;
    return file;
}

OpenFile from_cache(const OpenFileCache::File& kept, std::string name, std::string path) {
    OpenFile file;
    // The name is the path's last part, the same for every answer from this entry.
    if (!kept.fields)
        kept.fields = std::make_shared<const FileFields>(
            name, kept.seen.st_ino, kept.seen.st_size, kept.seen.st_mtim.tv_sec,
            kept.seen.st_mtim.tv_nsec);
    file.fields = kept.fields;
    file.shared = kept.fd;
    file.name = std::move(name);
    file.size = static_cast<std::uint64_t>(kept.seen.st_size);
    file.mtime_sec = kept.seen.st_mtim.tv_sec;
    file.mtime_nsec = kept.seen.st_mtim.tv_nsec;
    file.inode = kept.seen.st_ino;
    file.path = std::move(path);
    return file;
}

// Paths given back by answers that are done, kept for the next ones on this thread. A path
// longer than a usual one is let go.
constexpr std::size_t kSparePaths = 16;
constexpr std::size_t kSparePathSize = 512;
thread_local std::vector<std::string> t_spare_paths;

// dir / relative as std::filesystem::path joins them, without splitting either into parts,
// in a given-back path's memory when there is one.
std::string under(const std::string& dir, std::string_view relative) {
    std::string out;
    if (!t_spare_paths.empty()) {
        out = std::move(t_spare_paths.back());
        t_spare_paths.pop_back();
    }
    out.reserve(dir.size() + 1 + relative.size());
    out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += relative;
    return out;
}

enum class Beneath { Opened, Missing, Unknown };

// Opens `relative` (no "." or ".." segments) so that no symlink can lead outside the root:
// the kernel checks while it resolves. Unknown when that fails for any reason: the check is
// unavailable (kernel before 5.6, a filter), refused the path (an absolute symlink, or one
// that climbs out), or the file is not there; the caller then resolves the full path and
// compares.
Beneath open_beneath(const StaticRoot& root, const std::string& relative,
                     std::optional<OpenFile>& file, std::string_view name, struct stat& st) {
    if (root.fd() < 0) return Beneath::Unknown;
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH;
    long raw = ::syscall(SYS_openat2, root.fd(), relative.c_str(), &how, sizeof how);
    if (raw >= 0) {
        file = describe(UniqueFd(static_cast<int>(raw)), std::string(name), st);
        return file ? Beneath::Opened : Beneath::Missing;
    }
    // Any failure goes the long way too: besides the cases above, the mounted directory may
    // have been replaced since it was opened (an update that re-creates it), and its path
    // then names the new one.
    return Beneath::Unknown;
}

// The file `relative` beneath the root (no "." or ".." segments), from the worker's cache or
// opened so that nothing leads outside the root.
std::optional<OpenFile> open_under(const StaticRoot& root, const std::string& relative, std::string_view name) {
    std::string path = under(root.path().native(), relative);
    OpenFileCache* cache = OpenFileCache::current();
    if (cache)
        if (const auto* kept = cache->find(path, OpenFileCache::Opened::Beneath, root.fd(), relative.c_str()))
            return from_cache(*kept, std::string(name), std::move(path));

    std::optional<OpenFile> file;
    struct stat st {};
    switch (open_beneath(root, relative, file, name, st)) {
    case Beneath::Opened:
        break;
    case Beneath::Missing:
        return std::nullopt;
    case Beneath::Unknown: {
        int raw = ::open(path.c_str(), kOpenFlags);
        if (raw >= 0) file = describe(UniqueFd(raw), std::string(name), st);
        if (!file || !inside(file->fd.get(), path, root.path())) return std::nullopt;
        break;
    }
    }
    file->path = std::move(path);
    if (cache) file->shared = cache->keep(file->path, file->fd, st, OpenFileCache::Opened::Beneath);
    return file;
}

// Text assets get a gzip copy beside them at install time ("style.css.gz"); only for those is
// it looked for, and only for a client that takes gzip.
bool wants_gzip(const Request& request, std::string_view name) {
    static constexpr std::string_view kText[] = {".html", ".css", ".js", ".svg", ".json", ".txt"};
    bool text = false;
    for (std::string_view ext : kText) text = text || name.ends_with(ext);
    if (!text) return false;
    const auto field = request.header("Accept-Encoding");
    return field && accepts_gzip(*field);
}

// The gzip copy's answer: its own validators and ranges, the original's type.
Response gzip_response(const Request& request, OpenFile coded) {
    Response r = file_response(request, std::move(coded));
    r.headers().add("Vary", "Accept-Encoding");
    if (r.status() == 200 || r.status() == 206) r.headers().add("Content-Encoding", "gzip");
    return r;
}

}  // namespace

void give_back_path(std::string path) noexcept {
    if (t_spare_paths.size() >= kSparePaths || path.capacity() > kSparePathSize) return;
    try {
        if (t_spare_paths.capacity() == 0) t_spare_paths.reserve(kSparePaths);
        t_spare_paths.push_back(std::move(path));
    } catch (...) {
        // Not kept: the next path is allocated as before.
    }
}

std::optional<OpenFile> open_file(const std::filesystem::path& path, std::string_view as_name) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    OpenFileCache* cache = OpenFileCache::current();
    if (cache && !ec)
        if (const auto* kept = cache->find(absolute, OpenFileCache::Opened::ByPath))
            return from_cache(*kept, as_name.empty() ? path.filename().string() : std::string(as_name),
                              std::move(absolute));
    int raw = ::open(path.c_str(), kOpenFlags);
    if (raw < 0) return std::nullopt;
    struct stat st {};
    auto file = describe(UniqueFd(raw), as_name.empty() ? path.filename().string() : std::string(as_name), st);
    if (file) {
        file->path = std::move(absolute);
        int flags = ::fcntl(file->fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(file->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        if (cache && !ec)
            file->shared = cache->keep(file->path, file->fd, st, OpenFileCache::Opened::ByPath);
    }
    return file;
}

StaticRoot::StaticRoot(std::filesystem::path dir) : path_(std::move(dir)) {
    int raw = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (raw >= 0) fd_ = UniqueFd(raw);
}

FileFields::FileFields(std::string_view name, std::uint64_t inode, std::uint64_t size,
                       std::int64_t mtime_sec, std::int64_t mtime_nsec) {
    EtagBuffer etag;
    text_ = make_etag(etag, inode, size, mtime_sec, mtime_nsec);
    ends_[1] = text_.size();
    HttpDateBuffer date;
    text_ += format_http_date(date, mtime_sec);
    ends_[2] = text_.size();
    const std::string_view mime = mime_type(name);
    append_content_type(text_, mime);
    ends_[3] = text_.size();
    append_content_disposition(text_, name, mime);
    ends_[4] = text_.size();
}

Response file_response(const Request& request, OpenFile file) {
    std::optional<FileFields> made;
    const FileFields& fields =
        file.fields ? *file.fields
                    : made.emplace(file.name, file.inode, file.size, file.mtime_sec, file.mtime_nsec);
    const std::string_view etag = fields.etag();
    const std::string_view last_modified = fields.last_modified();

    switch (evaluate_preconditions(request, etag, file.mtime_sec)) {
    case Precondition::NotModified: {
        Response r(304);
        r.headers().add("ETag", etag);
        r.headers().add("Last-Modified", last_modified);
        return r;
    }
    case Precondition::Failed:
        return empty(412);
    case Precondition::Proceed:
        break;
    }

    int status = 200;
    std::uint64_t offset = 0;
    std::uint64_t length = file.size;
    std::string content_range;
    // RFC 9110 14.2: GET is the only method for which range handling is defined.
    auto range = request.header("Range");
    if (request.method() == Method::Get && range) {
        auto if_range = request.header("If-Range");
        // RFC 9110 13.2.2 step 5: a false If-Range means the whole representation.
        if (!if_range || if_range_holds(*if_range, etag, file.mtime_sec)) {
            RangeRequest parsed = parse_range(*range, file.size);
            if (std::holds_alternative<Unsatisfiable>(parsed)) {
                Response refused(416);
                refused.headers().add("Content-Range", "bytes */" + std::to_string(file.size));
                return refused;
            }
            if (auto* ranges = std::get_if<Ranges>(&parsed)) {
                // Disjoint ranges would need multipart/byteranges; RFC 9110 14.2 lets us
                // answer them with the whole file instead.
                Ranges merged = coalesce(std::move(*ranges));
                if (merged.size() == 1) {
                    const ByteRange& b = merged.front();
                    status = 206;
                    content_range = "bytes " + std::to_string(b.first) + "-" +
                                    std::to_string(b.last) + "/" + std::to_string(file.size);
                    offset = b.first;
                    length = b.length();
                }
            }
        }
    }

    Response r(status);
    r.headers().add("Content-Type", fields.content_type());
    r.headers().add("Content-Disposition", fields.content_disposition());
    r.headers().add("ETag", etag);
    r.headers().add("Last-Modified", last_modified);
    r.headers().add("Accept-Ranges", "bytes");
    if (status == 206) r.headers().add("Content-Range", content_range);
    r.set_file(FileBody{std::move(file.fd), offset, length, std::move(file.path), file.inode,
                        file.size, file.mtime_sec, file.mtime_nsec, std::move(file.shared)});
    return r;
}

Response serve_static(const Request& request, const StaticRoot& root, std::string_view relative) {
    if (request.method() != Method::Get && request.method() != Method::Head) {
        Response r(405);
        r.headers().add("Allow", "GET, HEAD");
        return r;
    }

    // "file.txt/" names a directory, and there is no listing.
    const bool names_directory = relative.empty() || relative.ends_with('/');
    // The decoded segments, joined by "/" as they are read: ".." drops the last one again. A
    // buffer of the thread's own: it is only needed until the file is open.
    thread_local std::string joined;
    joined.clear();
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string_view raw = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (raw.empty()) continue;
        if (raw == "..") {
            if (joined.empty()) return empty(400);
            auto cut = joined.rfind('/');
            joined.resize(cut == std::string::npos ? 0 : cut);
            continue;
        }
        if (!joined.empty()) joined += '/';
        const std::size_t start = joined.size();
        if (!append_decoded(joined, raw)) return empty(400);
        std::string_view segment(joined.data() + start, joined.size() - start);
        // A decoded "/" would smuggle in a separator ("..%2f"); NUL cannot be in a file name.
        if (segment.find('/') != std::string_view::npos || segment.find('\0') != std::string_view::npos)
            return empty(400);
        // Hidden files are refused; this also refuses "." and an encoded "..".
        if (segment.front() == '.') return empty(400);
    }
    if (names_directory || joined.empty()) return empty(404);
    const std::string_view name = std::string_view(joined).substr(joined.rfind('/') + 1);

    if (wants_gzip(request, name)) {
        thread_local std::string coded;
        coded.assign(joined).append(".gz");
        if (auto file = open_under(root, coded, name)) return gzip_response(request, std::move(*file));
    }
    auto file = open_under(root, joined, name);
    if (!file) return empty(404);
    return file_response(request, std::move(*file));
}

std::optional<Response> negotiated_file_response(const Request& request, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (wants_gzip(request, name)) {
        std::filesystem::path coded = path;
        coded += ".gz";
        if (auto file = open_file(coded, name)) return gzip_response(request, std::move(*file));
    }
    auto file = open_file(path);
    if (!file) return std::nullopt;
    return file_response(request, std::move(*file));
}

Response serve_static(const Request& request, const std::filesystem::path& dir,
                      std::string_view relative) {
    return serve_static(request, StaticRoot(dir), relative);
}

}  // namespace webserver::http
