/*
 * Turns form text into checked values and collects an uploaded file into one record. The check and
 * parse functions each judge a single field and return an error kind when it is refused.
 * FileFormReader passes body chunks to its stream, which calls back on_part_begin, on_part_data
 * and on_part_end for the parts; finish then yields the record or the failure. The first failure
 * recorded in failure_ stops further feeding and decides the answer.
 */
#include "multipart/records.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "multipart/unicode.hpp"
#include "util/utf8.hpp"

namespace webserver::multipart {

using backend::Result;
using Kind = backend::ServerError::Kind;

namespace {

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// [+|-] 1*DIGIT as a signed 32-bit integer; nullopt when malformed or out of range. Leading
// zeros are allowed.
std::optional<std::int32_t> parse_i32(std::string_view text, bool allow_sign) noexcept {
    bool negative = false;
    if (allow_sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // One past the maximum is let through here so that -2147483648 can be read; without the
        // minus sign it is refused below. Stopping at this bound also keeps a long run of digits
        // from overflowing value.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string read_string(std::optional<std::string_view> first_piece) {
    if (!first_piece || !util::utf8::is_valid(*first_piece)) return {};
    return std::string(*first_piece);
}

Result<> check_username(std::string_view text) {
    const bool ok = util::utf8::all_code_points(text, [](char32_t c) { return is_alphabetic(c) || is_numeric(c); });
    if (!ok) return Kind::InvalidLoginUsername;
    return {};
}

Result<> check_ipaddr(std::string_view text) {
    int pieces = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const auto n = parse_i32(text.substr(0, dot), true);
        // An empty piece fails to parse, so "1..2.3" and a trailing dot are refused; a fifth piece
        // ends the loop at once.
        if (!n || *n < 0 || *n > 255 || ++pieces > 4) return Kind::InvalidIpAddress;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (pieces != 4) return Kind::InvalidIpAddress;
    return {};
}

Result<std::int32_t> parse_vlan(std::string_view text) {
    // The order of the checks decides the message: a foreign character first, then the number.
    if (!util::utf8::all_code_points(text, is_numeric)) return Kind::InvalidVlanContentType;
    const auto n = parse_i32(text, false);
    // 5000 goes on to the range check, but 99999999999 does not fit 32 bits and ends here with
    // InvalidVlanEmpty.
    if (!n) return Kind::InvalidVlanEmpty;
    if (*n != 0 && !vlan_in_range(*n)) {
        std::cout << "ID outside of expected range.\n" << std::flush;
        return Kind::InvalidVlanRange;
    }
    return *n;
}

Result<std::int32_t> parse_port(std::string_view text) {
    const auto n = parse_i32(text, true);
    // Lowering the bound instead of adding first avoids signed overflow: 2147483645 is the largest
    // port accepted.
    if (!n || *n > std::numeric_limits<std::int32_t>::max() - kVlanLineOffset) return Kind::InvalidVlanPort;
    return *n + kVlanLineOffset;
}

bool is_plain_file_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be refused as
        // control characters without the cast.
        const auto b = static_cast<unsigned char>(c);
        return c == '/' || b < 0x20 || b == 0x7F;
    });
}

FileFormReader::FileFormReader(std::optional<std::string_view> content_type,
                               std::optional<std::uint64_t> content_length, KeepFile keep, UploadSlot slot)
    : FileFormReader(content_type, content_length, std::move(keep), FileData()) {
    // Must follow the delegated constructor, whose assignment to record_.data also replaces the
    // slot.
    record_.data.hold(std::move(slot));
}

FileFormReader::FileFormReader(std::optional<std::string_view> content_type, std::optional<std::uint64_t>,
                               KeepFile keep, FileData into)
    : stream_(content_type, *this), keep_(std::move(keep)) {
    record_.data = std::move(into);
}

void FileFormReader::feed(std::string_view chunk) {
    if (!failure_) stream_.feed(chunk);
}

FormResult<MultipartRequestWithFile> FileFormReader::finish() {
    if (!failure_) stream_.finish();
    // Checked again because ending the stream can itself report an error through on_error.
    if (failure_) return std::visit([](auto e) -> FormResult<MultipartRequestWithFile> { return e; }, *failure_);
    if (!filled_) return backend::ServerError(Kind::InvalidUploadFilename);
    // A refused upload gives its slot back now, not when its answer has been sent.
    if (record_.discarded) record_.data = FileData();
    return std::move(record_);
}

void FileFormReader::on_part_begin(const PartHead& part) {
    if (failure_ || part.name != "file") return;
    // The name is refused before any of the data is read.
    if (part.filename && !is_plain_file_name(*part.filename)) {
        failure_ = backend::ServerError(Kind::InvalidUploadFilename);
        return;
    }
    // A later file part replaces the earlier one, so the last one decides the record.
    record_.data.clear();
    // A part without a name can never be the record's file: its data is not worth keeping.
    keeping_ = part.filename && (!keep_ || keep_(*part.filename));
    part_filename_ = part.filename;
    in_file_ = true;
}

void FileFormReader::on_part_data(std::string_view data) {
    if (in_file_ && keeping_ && !failure_) record_.data.append(data);
}

void FileFormReader::on_part_end() {
    if (!in_file_ || failure_) return;
    in_file_ = false;
    // Assigned rather than only ever set to true: a nameless last file part makes finish refuse
    // the form even after a named one.
    filled_ = part_filename_.has_value();
    record_.discarded = !keeping_;
    record_.filename = std::move(part_filename_).value_or(std::string());
    part_filename_.reset();
}

void FileFormReader::on_error(StreamError error) {
    if (!failure_) failure_ = error;
}

}  // namespace webserver::multipart
