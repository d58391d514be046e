// Byte-range requests (RFC 9110 14): parsing a Range field against the size of a file.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace webserver::http {

// Inclusive bounds, as Content-Range writes them; always first <= last < size.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const noexcept { return last - first + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Serve the whole file: no range asked for, or a field we must or may ignore.
struct Whole {
    friend bool operator==(Whole, Whole) = default;
};

// The satisfiable ranges, clipped to the file and in the order asked.
using Ranges = std::vector<ByteRange>;

// No range overlaps the file: 416 with Content-Range "bytes */size".
struct Unsatisfiable {
    friend bool operator==(Unsatisfiable, Unsatisfiable) = default;
};

using RangeRequest = std::variant<Whole, Ranges, Unsatisfiable>;

RangeRequest parse_range(std::string_view header, std::uint64_t size);

// Sorted, with overlapping and adjacent ranges merged into one.
Ranges coalesce(Ranges ranges);

}  // namespace webserver::http
