// Serving a file from disk: content type, disposition, validators, conditional and range
// requests. On a worker's loop a file may come from the worker's open-file cache, which never
// answers with a file the path no longer names as it was; elsewhere it is opened per request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace webserver::http {

// What an answer with a file says about it: ETag, Last-Modified, Content-Type and
// Content-Disposition, from the file's name and what fstat saw. Made once for a file the
// open-file cache keeps, instead of for every answer.
class FileFields {
public:
    FileFields(std::string_view name, std::uint64_t inode, std::uint64_t size,
               std::int64_t mtime_sec, std::int64_t mtime_nsec);

    std::string_view etag() const noexcept { return part(0); }
    std::string_view last_modified() const noexcept { return part(1); }
    std::string_view content_type() const noexcept { return part(2); }
    std::string_view content_disposition() const noexcept { return part(3); }

private:
    std::string_view part(std::size_t i) const noexcept {
        return std::string_view(text_).substr(ends_[i], ends_[i + 1] - ends_[i]);
    }
    std::string text_;  // the four values in a row
    std::array<std::size_t, 5> ends_{};
};

// An open regular file with the metadata its answer needs.
struct OpenFile {
    UniqueFd fd;
    // Instead of fd: a descriptor the worker's open-file cache keeps. Shared, so read it with
    // pread only.
    std::shared_ptr<const UniqueFd> shared;
    std::string name;  // last path component, for Content-Disposition and the content type
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t inode = 0;
    std::string path;  // absolute, to open the same file again later
    // A kept file's fields, made by an earlier answer; null for the answer to make them.
    std::shared_ptr<const FileFields> fields;

    int descriptor() const noexcept { return fd ? fd.get() : shared ? shared->get() : -1; }
};

// Opens a regular file for reading, in blocking mode; nullopt when missing, not a regular
// file or unreadable (errno tells why). On a worker's loop the descriptor may be the cache's
// (`shared`).
// `as_name`: the name its type and Content-Disposition come from, when not the path's own.
std::optional<OpenFile> open_file(const std::filesystem::path& path, std::string_view as_name = {});

// The answer with a file: 200 with the bytes, or 304/206/416/412 as the request's conditional
// and Range headers ask. HEAD is answered like GET; the session leaves the body out.
Response file_response(const Request& request, OpenFile file);

// file_response for the file at `path`, or for its gzip copy "<path>.gz" when the request
// accepts gzip, the file is text and the copy opens (with Vary and Content-Encoding). nullopt
// when the file does not open (errno tells why).
std::optional<Response> negotiated_file_response(const Request& request, const std::filesystem::path& path);

// A file answer's path, handed back once the answer is done with it (FileBody::path): the
// next file path this thread builds is written into its memory instead of a new allocation.
void give_back_path(std::string path) noexcept;

// A directory files are served from, opened once so that each request resolves its file
// beneath it in one system call.
class StaticRoot {
public:
    // `dir` should be canonical. Without a usable descriptor every request falls back to
    // resolving the full path.
    explicit StaticRoot(std::filesystem::path dir);

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// Answer for a path below a mount: `relative` is the request path after the mount prefix,
// still percent-encoded. 400 for a segment that begins with a dot or that climbs above the
// directory, 404 for a directory or a missing file, 405 for methods other than GET and HEAD.
Response serve_static(const Request& request, const StaticRoot& root, std::string_view relative);
Response serve_static(const Request& request, const std::filesystem::path& dir,
                      std::string_view relative);

}  // namespace webserver::http
