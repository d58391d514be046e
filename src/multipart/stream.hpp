// Incremental multipart/form-data parser: RFC 7578 forms in the framing of RFC 2046.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace webserver::multipart {

// An error of the stream itself, answered with 400 and the message.
struct StreamError {
    std::string_view message;  // static storage
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

namespace errors {
inline constexpr StreamError kNoContentType{"No Content-Type header found"};
inline constexpr StreamError kBadContentType{"Can not parse Content-Type header"};
inline constexpr StreamError kNoBoundary{"Multipart boundary is not found"};
inline constexpr StreamError kNoDisposition{"No Content-Disposition `form-data` header"};
inline constexpr StreamError kNested{"Nested multipart is not supported"};
inline constexpr StreamError kIncomplete{"Multipart stream is incomplete"};
inline constexpr StreamError kBadDelimiter{"Malformed multipart delimiter"};
inline constexpr StreamError kBadHeader{"Malformed part header"};
inline constexpr StreamError kHeaderTooLarge{"Part header is too large"};
inline constexpr StreamError kTooManyParts{"Too many parts"};
}  // namespace errors

// What the stream knows of a part when its data begins.
struct PartHead {
    std::string name;                     // Content-Disposition "name"
    std::optional<std::string> filename;  // Content-Disposition "filename", when present
    std::string content_type;             // as sent; empty when absent
};

// Receives the stream's events in body order. After on_end or on_error nothing more arrives.
class Sink {
public:
    virtual void on_part_begin(const PartHead& part) = 0;
    // A piece of the current part's data; never empty. Valid only during the call.
    virtual void on_part_data(std::string_view data) = 0;
    virtual void on_part_end() = 0;
    // The closing delimiter was seen; the epilogue that may follow is ignored.
    virtual void on_end() = 0;
    virtual void on_error(StreamError error) = 0;

protected:
    ~Sink() = default;
};

// Push parser: feed() body chunks as they arrive, finish() at the body's end. It keeps only a
// part's header lines and a tail short enough to be the start of a delimiter, so memory stays
// small whatever the body. Part data is delivered as it arrives: a part that lies within one
// fed chunk comes as one piece.
class Stream {
public:
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;  // per part, header block
    static constexpr std::size_t kMaxParts = 1000;
    static constexpr std::size_t kMaxBoundary = 70;           // RFC 2046 5.1.1

    // content_type is the request's Content-Type value. Its faults are reported as the error of
    // the first feed() or finish().
    Stream(std::optional<std::string_view> content_type, Sink& sink);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void feed(std::string_view chunk);
    void finish();

private:
    enum class State {
        Preamble,        // before the first delimiter
        AfterDelimiter,  // just past "--boundary"
        ClosingDash,     // past "--boundary-"
        Padding,         // transport padding before the CRLF
        PaddingCr,       // CR seen, LF expected
        Headers,
        Data,
        Epilogue,
        Failed,
    };

    std::string_view feed_data(std::string_view chunk);
    std::string_view feed_headers(std::string_view chunk);
    std::string_view feed_delimiter_tail(std::string_view chunk);
    void emit_data(std::string_view data);
    void on_delimiter();
    bool header_line(std::string_view line);
    void begin_part();
    void fail(StreamError error);
    bool report_pending();

    Sink& sink_;
    State state_ = State::Preamble;
    std::optional<StreamError> pending_;
    std::string delimiter_;  // CRLF "--" boundary
    std::string held_;       // tail that may start a delimiter
    std::string scratch_;
    std::string line_;       // header line in progress
    std::size_t header_bytes_ = 0;
    std::size_t parts_ = 0;
    bool part_open_ = false;
    std::optional<std::string> disposition_;
    std::optional<std::string> part_type_;
};

// The "boundary" parameter of a Content-Type value, or the error the stream reports for it.
struct BoundaryResult {
    std::string boundary;
    std::optional<StreamError> error;
};
BoundaryResult parse_boundary(std::optional<std::string_view> content_type);

// Disposition type, "name" and "filename" of a part's Content-Disposition, or nullopt when it
// cannot be parsed.
struct Disposition {
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> filename;
};
std::optional<Disposition> parse_disposition(std::string_view value);

}  // namespace webserver::multipart
