// Protocol-neutral request and response: the only HTTP types application code sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/file.hpp"

namespace webserver::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, Other };

Method method_from_string(std::string_view text) noexcept;

enum class Version : std::uint8_t { Http10, Http11, Http20 };

// "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0", as the access log writes it.
std::string_view to_string(Version v) noexcept;

// ASCII case-insensitive equality, for header and token names.
bool iequals(std::string_view a, std::string_view b) noexcept;

// RFC 9110 5.6.3: OWS = *( SP / HTAB ).
constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }
// Removes the optional whitespace at the front of s.
constexpr void skip_ows(std::string_view& s) noexcept {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}
// s without optional whitespace at either end.
constexpr std::string_view trim_ows(std::string_view s) noexcept {
    skip_ows(s);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// A field with its own strings, for building a list of fields to add.
using Field = std::pair<std::string, std::string>;

// Header fields in arrival order; lookups ignore the letter case of names. Names and values
// are kept side by side in one block with the fields' slots: a request or response costs one
// allocation for all its fields, and a request reused for the next keeps it. Views from get()
// or from iterating hold until the next change.
class Headers {
public:
    using value_type = std::pair<std::string_view, std::string_view>;

private:
    struct Slot {
        std::uint32_t name_at, name_size, value_at, value_size;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Headers::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const noexcept { return owner_->field(*slot_); }
        const_iterator& operator++() noexcept {
            ++slot_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            auto before = *this;
            ++slot_;
            return before;
        }
        bool operator==(const const_iterator& o) const noexcept { return slot_ == o.slot_; }

    private:
        friend class Headers;
        const_iterator(const Headers* owner, const Slot* slot) : owner_(owner), slot_(slot) {}
        const Headers* owner_ = nullptr;
        const Slot* slot_ = nullptr;
    };

    Headers() = default;
    Headers(const Headers& other);
    Headers& operator=(const Headers& other);
    // What was moved from is left empty.
    Headers(Headers&& other) noexcept
        : block_(std::move(other.block_)),
          used_(std::exchange(other.used_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          count_(std::exchange(other.count_, 0)),
          slot_capacity_(std::exchange(other.slot_capacity_, 0)) {}
    Headers& operator=(Headers&& other) noexcept {
        if (this == &other) return *this;
        block_ = std::move(other.block_);
        used_ = std::exchange(other.used_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        count_ = std::exchange(other.count_, 0);
        slot_capacity_ = std::exchange(other.slot_capacity_, 0);
        return *this;
    }

    void add(std::string_view name, std::string_view value);
    // Room for this much more text and this many more fields, so that adding them does not
    // grow the block again.
    void reserve(std::size_t text, std::size_t fields);
    // Empties the set; the block stays for the fields of the next.
    void clear() noexcept {
        used_ = 0;
        count_ = 0;
    }
    // Replaces every field of that name with one field.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return get(name).has_value(); }

    const_iterator begin() const noexcept { return {this, block_.get()}; }
    const_iterator end() const noexcept { return {this, block_.get() + count_}; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Every name and value as one run of text, erased fields' text among them: a byte that is
    // not in it is in no field, and its size bounds theirs.
    std::string_view all_text() const noexcept { return {text(), used_}; }

private:
    friend class Request;

    // The slots and, behind them, the text share one block: one allocation per set of fields.
    const char* text() const noexcept { return reinterpret_cast<const char*>(block_.get() + slot_capacity_); }
    char* text() noexcept { return reinterpret_cast<char*>(block_.get() + slot_capacity_); }
    value_type field(const Slot& s) const noexcept {
        return {std::string_view(text() + s.name_at, s.name_size),
                std::string_view(text() + s.value_at, s.value_size)};
    }
    std::unique_ptr<Slot[]> grow(std::size_t text_needed, std::size_t slots_needed);
    void remove_named(std::string_view name) noexcept;
    // Text that belongs to no field, found again by where it starts: a request keeps its own
    // text (method, target, address) in the block of its fields.
    std::uint32_t keep_text(std::string_view text);
    std::string_view text_at(std::uint32_t at, std::uint32_t size) const noexcept {
        return size == 0 ? std::string_view{} : std::string_view(text() + at, size);
    }
    std::size_t block_bytes() const noexcept { return capacity_ + std::size_t(slot_capacity_) * sizeof(Slot); }

    std::unique_ptr<Slot[]> block_;
    std::uint32_t used_ = 0;      // text bytes
    std::uint32_t capacity_ = 0;  // text bytes
    std::uint32_t count_ = 0;
    std::uint32_t slot_capacity_ = 0;
};

class Request {
public:
    Request() = default;
    // secure: the request came over TLS (its scheme is https).
    Request(std::string_view method, std::string_view target, Version version, Headers headers,
            std::string_view remote_address, bool secure = false);

    Method method() const noexcept { return method_; }
    // The method exactly as sent (for the access log and for unknown methods).
    std::string_view method_text() const noexcept {
        return method_text_.set ? kept(method_text_) : std::string_view("GET");
    }
    // The request target as sent: path and query.
    std::string_view target() const noexcept { return target_.set ? kept(target_) : std::string_view("/"); }
    // The target without its query; no percent-decoding.
    std::string_view path() const noexcept;
    std::string_view query() const noexcept;
    Version version() const noexcept { return version_; }
    const Headers& headers() const noexcept { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const noexcept {
        return headers_.get(name);
    }
    // Value of the first cookie of that name among all Cookie fields (HTTP/2 may split them).
    std::optional<std::string_view> cookie(std::string_view name) const noexcept;
    // Client IP address without port; empty when unknown.
    std::string_view remote_address() const noexcept { return kept(remote_address_); }
    std::string_view scheme() const noexcept { return secure_ ? "https" : "http"; }

    // ---- for the sessions, which build a request in place while its head arrives ----
    // All of its text (method, target, address, fields) lives in one block, which a request
    // reused for the next one on its connection or worker keeps.

    // Text kept in the request's block, found again with kept().
    struct Kept {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
        bool set = false;
    };
    Kept keep(std::string_view text) {
        if (text.empty()) return {0, 0, true};
        return {headers_.keep_text(text), static_cast<std::uint32_t>(text.size()), true};
    }
    std::string_view kept(Kept k) const noexcept { return headers_.text_at(k.at, k.size); }

    // Empties the request for the next one; its block stays, unless one large head made it
    // larger than a usual request needs.
    void reset(std::string_view remote_address, bool secure);
    void reserve(std::size_t text, std::size_t fields) { headers_.reserve(text, fields); }
    void set_method(std::string_view text);
    void set_target(std::string_view text) { target_ = keep(text); }
    void set_version(Version v) noexcept { version_ = v; }
    void add_header(std::string_view name, std::string_view value) { headers_.add(name, value); }

private:
    Method method_ = Method::Get;
    Version version_ = Version::Http11;
    bool secure_ = false;
    Kept method_text_;
    Kept target_;
    Kept remote_address_;
    Headers headers_;
};

// Files are the utility layer's: the server layer sends them and the backend writes them.
using util::UniqueFd;
using util::write_all;

// A byte range of an open file, sent as the response body without loading it whole.
struct FileBody {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Where the file can be opened again, and what it must still be then: a session may give
    // the descriptor back while the answer waits to be sent. Empty: the descriptor is kept.
    std::string path;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    // Instead of fd: a descriptor the worker's open-file cache keeps, shared with it.
    std::shared_ptr<const UniqueFd> shared;

    int descriptor() const noexcept { return fd ? fd.get() : shared ? shared->get() : -1; }
    // An owned descriptor is closed; a shared one stays with the cache.
    void drop_descriptor() noexcept {
        fd = UniqueFd();
        shared.reset();
    }
};

class Response {
public:
    explicit Response(int status = 200) : status_(status) {}
    // A response with a body and its Content-Type.
    static Response with_body(int status, std::string content_type, std::string body);

    int status() const noexcept { return status_; }
    void set_status(int s) noexcept { status_ = s; }

    // Content-Length, Date and Connection are the session's business, never set here.
    Headers& headers() noexcept { return headers_; }
    const Headers& headers() const noexcept { return headers_; }

    void set_body(std::string body) { body_ = std::move(body); }
    void set_file(FileBody file) { body_ = std::move(file); }
    bool has_file() const noexcept { return std::holds_alternative<FileBody>(body_); }
    const std::string& text() const { return std::get<std::string>(body_); }
    FileBody& file() { return std::get<FileBody>(body_); }
    std::uint64_t body_size() const noexcept;

    // The response leaves no sooner than this; waiting for it holds no thread. An answer
    // whose timing must not tell anything sets it.
    void send_not_before(std::chrono::steady_clock::time_point t) noexcept { not_before_ = t; }
    std::chrono::steady_clock::time_point not_before() const noexcept { return not_before_; }

private:
    int status_;
    Headers headers_;
    std::variant<std::string, FileBody> body_;
    std::chrono::steady_clock::time_point not_before_{};
};

}  // namespace webserver::http
