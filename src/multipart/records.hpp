// The form records and how each is read from a multipart/form-data body.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/server_error.hpp"
#include "multipart/file_data.hpp"
#include "multipart/form_records.hpp"
#include "multipart/stream.hpp"

namespace webserver::multipart {

struct MultipartRequestWithFile {
    std::string filename;  // a single path component
    FileData data;
    // The file was read and checked to its end but its data not kept: the upload is refused.
    bool discarded = false;
};

// Largest bodies the readers accept; the session answers a larger one with 413.
inline constexpr std::uint64_t kTextFormLimit = 64 * 1024;
inline constexpr std::uint64_t kUploadLimit = 128 * 1024 * 1024;

// A form is read into its record, or fails with a check's ServerError (500) or an error of the
// stream (400).
template <class Record>
using FormResult = std::variant<Record, backend::ServerError, StreamError>;

// The value of a text part: its first delivered piece of data when that is valid UTF-8, else
// the empty text (no data, unreadable data, or not UTF-8). The rest of the part is not read.
std::string read_string(std::optional<std::string_view> first_piece);

// Checks of the text fields; each sees the value read_string produced.
backend::Result<> check_username(std::string_view text);
backend::Result<> check_ipaddr(std::string_view text);
// On a number outside 0 and 3..4094 also writes "ID outside of expected range." to stdout.
backend::Result<std::int32_t> parse_vlan(std::string_view text);
// The entered port plus 2.
backend::Result<std::int32_t> parse_port(std::string_view text);
// Upload file names: not empty, no "/", not "." or "..", no control byte (a NUL would cut a
// path short), at most 255 bytes (the longest name a file system takes).
bool is_plain_file_name(std::string_view name) noexcept;

// FromMultipart<Record> reads one form. It provides
//   static constexpr std::uint64_t body_limit;
//   class Reader { Reader(content_type, content_length); void feed(chunk); FormResult finish(); }
// feed() takes body chunks as they arrive; finish() is called once, at the body's end.
template <class Record>
struct FromMultipart;

template <class Record>
concept FormRecord = requires(typename FromMultipart<Record>::Reader& r, std::string_view chunk) {
    { FromMultipart<Record>::body_limit } -> std::convertible_to<std::uint64_t>;
    requires std::constructible_from<typename FromMultipart<Record>::Reader,
                                     std::optional<std::string_view>, std::optional<std::uint64_t>>;
    r.feed(chunk);
    { r.finish() } -> std::same_as<FormResult<Record>>;
};

// One text field of a record: its form name and what its value does to the record.
template <class Record>
struct TextField {
    std::string_view name;
    backend::Result<> (*store)(Record& record, std::string value);
};

// The reading loop of the text forms. Parts are taken in body order and matched by name byte for
// byte; other parts are skipped. A later part of a field replaces the earlier one. The first
// failed check ends the reading: later body chunks are accepted and ignored. At the end, each
// field that no part filled is stored as the empty text, in member order.
template <class Record>
class TextFormReader final : private Sink {
    static constexpr const auto& kFields = FromMultipart<Record>::fields;
    static constexpr std::size_t kNone = kFields.size();

public:
    TextFormReader(std::optional<std::string_view> content_type, std::optional<std::uint64_t> = {})
        : stream_(content_type, *this) {}

    void feed(std::string_view chunk) {
        if (!failure_) stream_.feed(chunk);
    }

    FormResult<Record> finish() {
        if (!failure_) stream_.finish();
        if (failure_) return std::visit([](auto e) -> FormResult<Record> { return e; }, *failure_);
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (filled_[i]) continue;
            if (backend::Result<> r = kFields[i].store(record_, std::string()); !r) return r.error();
        }
        return std::move(record_);
    }

private:
    void on_part_begin(const PartHead& part) override {
        current_ = kNone;
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (kFields[i].name == part.name) current_ = i;
    }
    void on_part_data(std::string_view data) override { store(read_string(data)); }
    void on_part_end() override { store(read_string(std::nullopt)); }
    void on_end() override {}
    void on_error(StreamError error) override {
        // A field whose data could not be read has the empty text, and is checked as such.
        store(read_string(std::nullopt));
        if (!failure_) failure_ = error;
    }

    void store(std::string value) {
        if (current_ == kNone || failure_) return;
        const std::size_t i = std::exchange(current_, kNone);
        filled_[i] = true;
        if (backend::Result<> r = kFields[i].store(record_, std::move(value)); !r) failure_ = r.error();
    }

    Stream stream_;
    Record record_{};
    std::array<bool, kFields.size()> filled_{};
    std::size_t current_ = kNone;
    std::optional<std::variant<backend::ServerError, StreamError>> failure_;
};

template <class Record>
struct TextForm {
    static constexpr std::uint64_t body_limit = kTextFormLimit;
    using Reader = TextFormReader<Record>;
};

template <>
struct FromMultipart<MultipartRequestLogin> : TextForm<MultipartRequestLogin> {
    using R = MultipartRequestLogin;
    static constexpr std::array<TextField<R>, 2> fields{{
        {"username", [](R& r, std::string v) -> backend::Result<> {
             if (auto ok = check_username(v); !ok) return ok;
             r.username = std::move(v);
             return {};
         }},
        {"password", [](R& r, std::string v) -> backend::Result<> {
             r.password = std::move(v);
             return {};
         }},
    }};
};

template <>
struct FromMultipart<MultipartRequestIpAddr> : TextForm<MultipartRequestIpAddr> {
    using R = MultipartRequestIpAddr;
    static constexpr std::array<TextField<R>, 2> fields{{
        {"mode", [](R& r, std::string v) -> backend::Result<> {
             r.mode = std::move(v);
             return {};
         }},
        {"ipaddr", [](R& r, std::string v) -> backend::Result<> {
             if (auto ok = check_ipaddr(v); !ok) return ok;
             r.ipaddr = std::move(v);
             return {};
         }},
    }};
};

template <>
struct FromMultipart<MultipartRequestLeaveTime> : TextForm<MultipartRequestLeaveTime> {
    using R = MultipartRequestLeaveTime;
    static constexpr std::array<TextField<R>, 1> fields{{
        {"mode", [](R& r, std::string v) -> backend::Result<> {
             r.mode = std::move(v);
             return {};
         }},
    }};
};

template <>
struct FromMultipart<MultipartRequestVLAN> : TextForm<MultipartRequestVLAN> {
    using R = MultipartRequestVLAN;
    static constexpr std::array<TextField<R>, 2> fields{{
        {"vlanadd", [](R& r, std::string v) -> backend::Result<> {
             auto n = parse_vlan(v);
             if (!n) return n.error();
             r.vlan = n.value();
             return {};
         }},
        {"ports", [](R& r, std::string v) -> backend::Result<> {
             auto n = parse_port(v);
             if (!n) return n.error();
             r.port = n.value();
             return {};
         }},
    }};
};

template <>
struct FromMultipart<MultipartRequestPort> : TextForm<MultipartRequestPort> {
    using R = MultipartRequestPort;
    template <std::string R::*Member>
    static backend::Result<> set(R& r, std::string v) {
        r.*Member = std::move(v);
        return {};
    }
    static constexpr std::array<TextField<R>, 6> fields{{
        {"ptpthresh", &set<&R::ptpthresh>},
        {"mrpleave", &set<&R::mrpleave>},
        {"vlanadd", &set<&R::vlanadd>},
        {"vlandel", &set<&R::vlandel>},
        {"avbenable", &set<&R::avbenable>},
        {"ports", &set<&R::ports>},
    }};
};

template <>
struct FromMultipart<MultipartRequestRevert> : TextForm<MultipartRequestRevert> {
    using R = MultipartRequestRevert;
    static constexpr std::array<TextField<R>, 1> fields{{
        {"id", [](R& r, std::string v) -> backend::Result<> {
             r.id = std::move(v);
             return {};
         }},
    }};
};

// Whether the data of a "file" part is kept, decided when its name arrives. A file whose data
// is not kept is still read and checked to its end, so that the answer is the same as for any
// other; its record then holds the name, no data, and `discarded`.
using KeepFile = std::function<bool(std::string_view filename)>;

// The upload form: only the part named "file" counts. Its data is appended, chunk by chunk,
// straight into the record's FileData: memory, or a file staged on disk. Nothing is reserved
// from the declared length: memory follows what arrives.
class FileFormReader final : private Sink {
public:
    FileFormReader(std::optional<std::string_view> content_type,
                   std::optional<std::uint64_t> content_length = {}, KeepFile keep = {},
                   UploadSlot slot = {});
    // The kept file goes into `into` (FileData::staged_in, say), emptied at each "file" part.
    FileFormReader(std::optional<std::string_view> content_type, std::optional<std::uint64_t> content_length,
                   KeepFile keep, FileData into);
    void feed(std::string_view chunk);
    FormResult<MultipartRequestWithFile> finish();

private:
    void on_part_begin(const PartHead& part) override;
    void on_part_data(std::string_view data) override;
    void on_part_end() override;
    void on_end() override {}
    void on_error(StreamError error) override;

    Stream stream_;
    KeepFile keep_;
    MultipartRequestWithFile record_;
    std::optional<std::string> part_filename_;  // of the "file" part being read
    bool in_file_ = false;
    bool keeping_ = false;  // the data of the "file" part being read is kept
    bool filled_ = false;
    std::optional<std::variant<backend::ServerError, StreamError>> failure_;
};

template <>
struct FromMultipart<MultipartRequestWithFile> {
    static constexpr std::uint64_t body_limit = kUploadLimit;
    using Reader = FileFormReader;
};

// Reads a whole body given as chunks (tests, tools).
template <FormRecord Record, class Chunks>
FormResult<Record> from_multipart(std::optional<std::string_view> content_type, const Chunks& chunks,
                                  std::optional<std::uint64_t> content_length = {}) {
    typename FromMultipart<Record>::Reader reader(content_type, content_length);
    for (std::string_view chunk : chunks) reader.feed(chunk);
    return reader.finish();
}

}  // namespace webserver::multipart
