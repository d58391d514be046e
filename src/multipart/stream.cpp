/*
 * Cuts a multipart body, arriving in chunks of any size, into events on a Sink. The constructor
 * derives the delimiter from the Content-Type value; feed() then hands the chunk to the step for
 * the current state, and each step returns the bytes it did not use. Data runs up to a delimiter,
 * the delimiter's tail leads to a header block or to the end, and a blank header line opens the
 * next part. Whatever a chunk boundary splits is kept in members until the next call. A failure is
 * final, and finish() reports a body that ended before its closing delimiter.
 */
#include "multipart/stream.hpp"

#include <algorithm>
#include <utility>

#include "http/message.hpp"

namespace webserver::multipart {

namespace {

// RFC 9110 5.6.2
bool is_tchar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using http::is_ows;
using http::trim_ows;

// How parameter values are read. Header values of the request follow RFC 9110 strictly; the
// Content-Disposition of a part is written by browsers under the HTML form encoding, which
// escapes only '"' (as %22) and leaves backslashes as they are, so there a backslash escapes
// only '"' and '\' and an unquoted value runs to the next ';'.
enum class Quoting { Http, Form };

// Forward-only reader over a view it does not own, so the text must outlive it. peek() has no
// bounds check and needs at_end() to be false first.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool at_end() const noexcept { return i_ == s_.size(); }
    char peek() const noexcept { return s_[i_]; }
    bool eat(char c) noexcept {
        if (at_end() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    void skip_ows() noexcept {
        while (!at_end() && is_ows(s_[i_])) ++i_;
    }
    // Empty when no token starts here; callers test for that, since nothing is consumed then.
    std::string_view token() noexcept {
        const std::size_t start = i_;
        while (!at_end() && is_tchar(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    // RFC 9110 5.6.4, after the opening quote.
    std::optional<std::string> quoted_rest(Quoting q) {
        // Builds a copy because escapes drop characters. From `a\"b\c"` Form yields `a"b\c`,
        // keeping the second backslash, while Http yields `a"bc`. Text that ends before a closing
        // quote gives nullopt.
        std::string out;
        while (!at_end()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c == '\\' && !at_end()) {
                const char n = s_[i_];
                if (q == Quoting::Http || n == '"' || n == '\\') {
                    out += n;
                    ++i_;
                    continue;
                }
            }
            out += c;
        }
        return std::nullopt;
    }
    std::string_view until_semicolon() noexcept {
        const std::size_t start = i_;
        while (!at_end() && s_[i_] != ';') ++i_;
        return trim_ows(s_.substr(start, i_ - start));
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// *( OWS ";" OWS [ name "=" value ] ); calls f(name, value) for each. False when malformed.
template <class F>
bool parse_parameters(Cursor& in, Quoting q, F f) {
    for (;;) {
        in.skip_ows();
        if (in.at_end()) return true;
        if (!in.eat(';')) return false;
        in.skip_ows();
        // Empty parameters are legal: in `a/b;; x=1` the second ";" is left for the next round to
        // eat, and a trailing ";" ends the list without error.
        if (in.at_end() || in.peek() == ';') continue;
        const std::string_view name = in.token();
        if (name.empty() || !in.eat('=')) return false;
        std::string value;
        if (in.eat('"')) {
            auto v = in.quoted_rest(q);
            if (!v) return false;
            value = std::move(*v);
        } else if (q == Quoting::Form) {
            // May be empty, so `name=` is an empty value in a form, whereas the Http branch
            // refuses it.
            value = in.until_semicolon();
        } else {
            value = in.token();
            if (value.empty()) return false;
        }
        f(name, std::move(value));
    }
}

bool visible_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) {
        // A byte from 0x80 up fails whether char is signed (negative, below 0x20) or unsigned (not
        // below 0x7F).
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

bool is_multipart_type(std::string_view content_type) noexcept {
    const std::string_view t = trim_ows(content_type);
    constexpr std::string_view kMultipart = "multipart/";
    // The size test comes first, so a shorter value is simply not multipart. Only the first 10
    // bytes count: `multipart/mixed; boundary=x` matches.
    return t.size() >= kMultipart.size() && http::iequals(t.substr(0, kMultipart.size()), kMultipart);
}

}  // namespace

BoundaryResult parse_boundary(std::optional<std::string_view> content_type) {
    if (!content_type) return {{}, errors::kNoContentType};
    if (!visible_ascii(*content_type)) return {{}, errors::kBadContentType};
    Cursor in(trim_ows(*content_type));
    if (in.token().empty() || !in.eat('/') || in.token().empty())
        return {{}, errors::kBadContentType};
    std::optional<std::string> boundary;
    // The first boundary wins. The list is still read to its end, so a malformed parameter after a
    // good boundary fails the whole header.
    const bool ok = parse_parameters(in, Quoting::Http, [&](std::string_view name, std::string value) {
        if (!boundary && http::iequals(name, "boundary")) boundary = std::move(value);
    });
    if (!ok) return {{}, errors::kBadContentType};
    // A boundary that cannot be one (RFC 2046 5.1.1: 1 to 70 characters) is as good as none.
    if (!boundary || boundary->empty() || boundary->size() > Stream::kMaxBoundary)
        return {{}, errors::kNoBoundary};
    return {std::move(*boundary), std::nullopt};
}

std::optional<Disposition> parse_disposition(std::string_view value) {
    Cursor in(trim_ows(value));
    Disposition d;
    d.type = in.token();
    if (d.type.empty()) return std::nullopt;
    // A repeated name or filename is ignored in favour of the first. A missing name is not an
    // error here; begin_part() refuses it.
    const bool ok = parse_parameters(in, Quoting::Form, [&](std::string_view name, std::string v) {
        // filename* (RFC 6266 4.3) is not used: forms send the plain parameter.
        if (!d.name && http::iequals(name, "name")) d.name = std::move(v);
        else if (!d.filename && http::iequals(name, "filename")) d.filename = std::move(v);
    });
    if (!ok) return std::nullopt;
    return d;
}

Stream::Stream(std::optional<std::string_view> content_type, Sink& sink) : sink_(sink) {
    BoundaryResult b = parse_boundary(content_type);
    if (b.error) {
        // Kept for the first feed() or finish() instead of calling the sink now: the form readers
        // pass themselves as the sink while their later members are not yet constructed.
        pending_ = b.error;
        state_ = State::Failed;
        return;
    }
    // The leading CRLF belongs to the delimiter, so the line break before it is not delivered as
    // part data. With boundary `b` the delimiter is the 5 bytes CR LF `--b`; a body opening with
    // `--b` matches once the CRLF put into held_ is set before it.
    delimiter_ = "\r\n--" + b.boundary;
    // The first delimiter may open the body without the CRLF that precedes every other one.
    held_ = "\r\n";
}

bool Stream::report_pending() {
    if (!pending_) return false;
    // Emptied before the sink is called, so the error is reported once; the state is already
    // Failed, and later chunks are dropped.
    const StreamError e = *std::exchange(pending_, std::nullopt);
    sink_.on_error(e);
    return true;
}

void Stream::fail(StreamError error) {
    // Callers must stop at once after this. A part still open gets on_error without on_part_end,
    // and its held bytes are not delivered.
    state_ = State::Failed;
    sink_.on_error(error);
}

void Stream::feed(std::string_view chunk) {
    if (report_pending()) return;
    while (!chunk.empty()) {
        switch (state_) {
        case State::Preamble:
        case State::Data: chunk = feed_data(chunk); break;
        case State::Headers: chunk = feed_headers(chunk); break;
        case State::AfterDelimiter:
        case State::ClosingDash:
        case State::Padding:
        case State::PaddingCr: chunk = feed_delimiter_tail(chunk); break;
        case State::Epilogue:
        case State::Failed: return;
        }
    }
}

void Stream::finish() {
    if (report_pending()) return;
    // Only the closing delimiter leads to Epilogue, so a body cut anywhere earlier, even an empty
    // one, is incomplete. Failed has already been reported.
    if (state_ != State::Epilogue && state_ != State::Failed) fail(errors::kIncomplete);
}

void Stream::emit_data(std::string_view data) {
    // The preamble goes through feed_data() too; with no part open its bytes, and the CRLF seeded
    // by the constructor, are dropped here.
    if (part_open_ && !data.empty()) sink_.on_part_data(data);
}

void Stream::on_delimiter() {
    state_ = State::AfterDelimiter;
    header_bytes_ = 0;  // transport padding counts towards the next part's header block
    if (part_open_) {
        part_open_ = false;
        sink_.on_part_end();
    }
}

// Example with the delimiter CR LF `--b`: the chunk `abc` CR LF `-` delivers `abc` and holds 3
// bytes. If `-b` CR LF follows, the delimiter is found at offset 0 of the joined text, 0 + 5 - 3 =
// 2 bytes leave the chunk, and CR LF remains for feed_delimiter_tail().
std::string_view Stream::feed_data(std::string_view chunk) {
    const std::string_view delim = delimiter_;
    if (!held_.empty()) {
        // Settle the held bytes first: a delimiter may start in them. Beyond one delimiter's
        // length the chunk cannot change the answer, so only that much is copied.
        scratch_.assign(held_);
        scratch_.append(chunk.substr(0, std::min(chunk.size(), delim.size())));
        const std::string_view w = scratch_;
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const std::string_view rest = w.substr(i);
            if (rest.starts_with(delim)) {
                emit_data(std::string_view(held_).substr(0, i));
                // held_ is shorter than the delimiter, so a match starting in it ends inside the
                // chunk and this count is at least 1.
                chunk.remove_prefix(i + delim.size() - held_.size());
                held_.clear();
                on_delimiter();
                return chunk;
            }
            if (rest.size() < delim.size() && delim.starts_with(rest)) {
                // The chunk was too short to decide; all of it is in rest.
                emit_data(std::string_view(held_).substr(0, i));
                // rest points into scratch_, not held_, so the assignment does not overwrite its
                // own source.
                held_.assign(rest);
                return {};
            }
        }
        // No delimiter starts in the held bytes, so they are plain data and must go out before
        // anything from the chunk.
        emit_data(held_);
        held_.clear();
    }
    if (const std::size_t p = chunk.find(delim); p != std::string_view::npos) {
        emit_data(chunk.substr(0, p));
        chunk.remove_prefix(p + delim.size());
        on_delimiter();
        return chunk;
    }
    // Hold back the longest tail that could begin a delimiter.
    std::size_t keep = 0;
    // A whole delimiter was ruled out above, so at most its size less one byte can be pending.
    // Scanning from the left makes the first match the longest.
    for (std::size_t i = chunk.size() - std::min(chunk.size(), delim.size() - 1); i < chunk.size(); ++i) {
        if (chunk[i] == '\r' && delim.starts_with(chunk.substr(i))) {
            keep = chunk.size() - i;
            break;
        }
    }
    emit_data(chunk.substr(0, chunk.size() - keep));
    held_.assign(chunk.substr(chunk.size() - keep));
    return {};
}

// RFC 2046 5.1.1: after "--boundary" comes either "--" (the close delimiter) or
// transport padding and CRLF.
std::string_view Stream::feed_delimiter_tail(std::string_view chunk) {
    // Goes byte by byte because a chunk may end anywhere in the tail. A delimiter followed by
    // other text, such as `--bX`, fails the stream; it is not taken back as data.
    while (!chunk.empty()) {
        const char c = chunk.front();
        chunk.remove_prefix(1);
        switch (state_) {
        case State::AfterDelimiter:
        case State::Padding:
            if (c == '\r') {
                state_ = State::PaddingCr;
            } else if (is_ows(c) && ++header_bytes_ <= kMaxHeaderBytes) {
                state_ = State::Padding;
            } else if (c == '-' && state_ == State::AfterDelimiter) {
                // The dash must follow the boundary directly; after padding it is a malformed
                // delimiter.
                state_ = State::ClosingDash;
            } else {
                // Padding reaches this branch only when its count has passed the limit, hence the
                // two errors.
                fail(is_ows(c) ? errors::kHeaderTooLarge : errors::kBadDelimiter);
                return {};
            }
            break;
        case State::ClosingDash:
            if (c != '-') {
                fail(errors::kBadDelimiter);
                return {};
            }
            state_ = State::Epilogue;
            sink_.on_end();
            return {};
        case State::PaddingCr:
            if (c != '\n') {
                fail(errors::kBadDelimiter);
                return {};
            }
            // Counts each part, including those a reader skips; the 1001st fails before its
            // headers are read.
            if (++parts_ > kMaxParts) {
                fail(errors::kTooManyParts);
                return {};
            }
            state_ = State::Headers;
            line_.clear();
            disposition_.reset();
            part_type_.reset();
            return chunk;
        default: return chunk;
        }
    }
    return chunk;
}

std::string_view Stream::feed_headers(std::string_view chunk) {
    while (!chunk.empty()) {
        const std::size_t lf = chunk.find('\n');
        const std::size_t n = lf == std::string_view::npos ? chunk.size() : lf + 1;
        header_bytes_ += n;
        // Checked before the append, so line_ cannot outgrow the limit however long a line runs
        // without LF.
        if (header_bytes_ > kMaxHeaderBytes) {
            fail(errors::kHeaderTooLarge);
            return {};
        }
        line_.append(chunk.substr(0, n));
        chunk.remove_prefix(n);
        if (lf == std::string_view::npos) return chunk;
        // Lines end in CRLF (RFC 2046 5.1.1); a bare LF is refused rather than guessed at.
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
            fail(errors::kBadHeader);
            return {};
        }
        // The CR is looked for in line_, not the chunk, since it may have come with the previous
        // one. What is left without CRLF is the header; nothing left means the block is over.
        line_.resize(line_.size() - 2);
        if (line_.empty()) {
            begin_part();
            return chunk;
        }
        if (!header_line(line_)) {
            fail(errors::kBadHeader);
            return {};
        }
        line_.clear();
    }
    return chunk;
}

bool Stream::header_line(std::string_view line) {
    // RFC 9112 5: field-name ":" OWS field-value OWS; no obsolete line folding.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    // This also refuses folded lines: one starting with a space either has no colon or has a space
    // in its name.
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return false;
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // The first of each header is kept; repeats and other well-formed headers are accepted and
    // dropped.
    if (!disposition_ && http::iequals(name, "Content-Disposition")) disposition_.emplace(value);
    else if (!part_type_ && http::iequals(name, "Content-Type")) part_type_.emplace(value);
    return true;
}

void Stream::begin_part() {
    std::optional<Disposition> d;
    if (disposition_) d = parse_disposition(*disposition_);
    // An empty name passes, as only its absence is refused.
    if (!d || !d->name || !http::iequals(d->type, "form-data")) return fail(errors::kNoDisposition);
    if (part_type_ && is_multipart_type(*part_type_)) return fail(errors::kNested);

    PartHead head{std::move(*d->name), std::move(d->filename), part_type_.value_or(std::string())};
    // State and flag are set before the sink hears of the part. head is a local, so a sink must
    // copy what it wants to keep.
    state_ = State::Data;
    part_open_ = true;
    sink_.on_part_begin(head);
}

}  // namespace webserver::multipart
