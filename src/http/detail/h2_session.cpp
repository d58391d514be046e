#include "http/detail/h2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/detail/authority.hpp"
#include "http/detail/small_blocks.hpp"

namespace webserver::http::detail {

namespace {

using Clock = H2Protocol::Clock;

constexpr std::uint32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// A browser never has more than the 100 streams it may open; resetting far more than that in
// a burst is the rapid-reset attack, answered by nghttp2 with GOAWAY.
constexpr std::uint64_t kResetBurst = 200;
constexpr std::uint64_t kResetRate = 33;
constexpr auto kFinalGoawayDelay = std::chrono::seconds(1);

Clock::time_point later(Clock::time_point t, Clock::duration d) {
    return t == Clock::time_point::max() ? t : t + d;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value, std::uint8_t flags) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), flags};
}

// No exception may cross back into nghttp2's C code.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

H2Protocol& self(void* user_data) { return *static_cast<H2Protocol*>(user_data); }

}  // namespace

struct H2Protocol::Stream {
    // Drain: the answer is ready but the request has not ended; it waits for the end of the
    // request so that whatever the peer still sends on the stream is checked as on an open one.
    enum class Phase { Head, Body, Wait, Drain, Answered };

    explicit Stream(std::int32_t stream_id) : id(stream_id) {}

    std::int32_t id;
    Phase phase = Phase::Head;

    // From the first HEADERS on: the request is filled in place as its fields arrive.
    ExchangeRef exchange;
    Request::Kept authority;
    bool has_path = false;
    std::size_t head_bytes = 0;
    bool head_too_large = false;

    Clock::time_point last_data;
    bool ended = false;  // the peer's END_STREAM has arrived
    std::uint64_t body_sent = 0;
    std::uint64_t promised = 0;  // body bytes in this write's frames, not read yet

    Clock::time_point last_sent;  // of an answer: its head, then its latest DATA
    bool cancelled = false;       // reset by us; gone once the reset is out

    bool reading() const noexcept { return phase == Phase::Body || phase == Phase::Drain; }
    // An answer whose body still waits to go out (the peer's window may be shut).
    bool sending() const noexcept {
        return phase == Phase::Answered && exchange && exchange->body_left() > 0;
    }
    // When this stream has to be reset if nothing happens before.
    Clock::time_point deadline(Clock::duration stall) const noexcept {
        if (cancelled) return Clock::time_point::max();
        if (reading()) return std::min(last_data + stall, exchange->body_deadline());
        if (sending()) return last_sent + stall;
        return Clock::time_point::max();
    }

    ssize_t read_body(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

    // The answer's field names, status, length and date, for nghttp2 to read without a copy.
    std::array<char, 256> field_text;
};

namespace {

int on_begin_frame_cb(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    return guarded([&] { return self(user_data).on_begin_frame(*hd); });
}

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return self(user_data).on_begin_headers(frame); });
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                 std::uint8_t, void* user_data) {
    return guarded([&] {
        return self(user_data).on_header(
            frame, {reinterpret_cast<const char*>(name), namelen},
            {reinterpret_cast<const char*>(value), valuelen});
    });
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return self(user_data).on_frame_recv(frame); });
}

int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t len, void* user_data) {
    return guarded([&] { return self(user_data).on_data_chunk_recv(stream_id, data, len); });
}

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return self(user_data).on_frame_send(frame); });
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    return guarded([&] { return self(user_data).on_stream_close(stream_id); });
}

ssize_t read_body_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void*) {
    return static_cast<H2Protocol::Stream*>(source->ptr)->read_body(buf, length, flags);
}

// A DATA frame's 9-byte head and its payload fill one full TLS record (16 KiB of plaintext),
// so a run of frames is a run of full records instead of one record and a 9-byte remainder
// per frame. Plain HTTP/2 is only spoken to tests, which get the same frames.
ssize_t data_length_cb(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t session_window,
                       std::int32_t stream_window, std::uint32_t max_frame_size, void*) {
    constexpr std::int64_t kRecordPayload = 16384 - 9;
    return static_cast<ssize_t>(std::min<std::int64_t>(
        {kRecordPayload, session_window, stream_window, std::int64_t(max_frame_size)}));
}

int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                 std::size_t length, nghttp2_data_source* source, void* user_data) {
    return guarded([&] {
        return self(user_data).send_data(frame, framehd, length,
                                         *static_cast<H2Protocol::Stream*>(source->ptr));
    });
}

constexpr std::size_t kFrameHead = 9;
// A DATA frame of padding alone: its pad-length byte and up to 255 bytes of padding.
constexpr std::size_t kMaxPadFrame = 256;

std::size_t padding_size(std::size_t length) {
    return length + (length + kMaxPadFrame - 1) / kMaxPadFrame * kFrameHead;
}

// DATA frames on the stream that carry `length` bytes of padding and no data.
void write_padding(char* at, std::int32_t stream_id, std::size_t length) {
    while (length > 0) {
        const std::size_t frame = std::min(length, kMaxPadFrame);
        const auto id = static_cast<std::uint32_t>(stream_id);
        const unsigned char head[kFrameHead + 1] = {
            0, static_cast<unsigned char>(frame >> 8), static_cast<unsigned char>(frame),
            NGHTTP2_DATA, NGHTTP2_FLAG_PADDED,
            static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
            static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
            static_cast<unsigned char>(frame - 1)};
        static_assert(kMaxPadFrame <= 256);
        std::memcpy(at, head, sizeof head);
        std::memset(at + sizeof head, 0, frame - 1);
        at += kFrameHead + frame;
        length -= frame;
    }
}

}  // namespace

// Only sizes the frame: its bytes are read by fill_frames(), straight into the output behind its
// head, instead of into nghttp2's buffer first.
ssize_t H2Protocol::Stream::read_body(std::uint8_t*, std::size_t length, std::uint32_t* flags) {
    std::uint64_t left = exchange->body_left() - promised;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

int H2Protocol::send_data(nghttp2_frame* frame, const std::uint8_t* frame_head,
                          std::size_t length, Stream& s) {
    // Padding is never chosen (no padding callback), so a frame is its head and its data.
    if (!out_ || frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // This write is full: the frame waits for the next one (nghttp2 asks again then). A peer
    // that opens its window a few bytes at a time gets at most kMaxPieces frames a write.
    if (out_->size() >= kWriteChunk || pieces_.size() >= kMaxPieces) return NGHTTP2_ERR_WOULDBLOCK;
    std::memcpy(out_->prepare(kFrameHead + length), frame_head, kFrameHead);
    out_->commit(kFrameHead + length);
    pieces_.push_back({s.id, out_->size() - length, length});
    s.promised += length;
    // The last frame is not given to nghttp2 before the body is read to its end: a file
    // that shrank or failed under us then costs the stream (nghttp2 resets it) before
    // END_STREAM could say the answer is whole.
    if (s.promised == s.exchange->body_left() && !fill_frames(s, /*last_unsent=*/true))
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
}

// Reads the body bytes of s's frames in the output, one read for as many frames as it takes.
// When the body runs short, the frames from the first one it did not fill on carry padding
// instead: nghttp2 has counted them against the peer's window, and padding is counted there
// too, so the window stays right, while no wrong byte reaches the peer. The frame nghttp2 is
// asking for now (`last_unsent`) is not counted yet and only goes.
bool H2Protocol::fill_frames(Stream& s, bool last_unsent) {
    std::array<iovec, 32> parts;
    std::array<std::size_t, 32> which;  // each part's piece
    std::size_t count = 0;
    std::size_t short_at = pieces_.size();  // the first piece not filled
    auto read = [&] {
        // Past a shortfall nothing more is read: those frames are padded too.
        std::size_t filled = count == 0 || short_at < pieces_.size()
                                 ? 0
                                 : s.exchange->read_body({parts.data(), count});
        for (std::size_t k = 0; k < count && short_at == pieces_.size(); ++k) {
            const std::size_t length = pieces_[which[k]].length;
            if (filled < length) short_at = which[k];
            filled -= std::min(filled, length);
        }
        count = 0;
    };
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].stream_id != s.id) continue;
        parts[count] = {out_->data() + pieces_[i].at, pieces_[i].length};
        which[count++] = i;
        if (count == parts.size()) read();
    }
    read();
    s.promised = 0;
    const bool whole = short_at == pieces_.size();
    // Back to front, so that each frame's place is still right when it is replaced.
    for (std::size_t i = pieces_.size(); !whole && i-- > short_at;) {
        const Piece piece = pieces_[i];
        if (piece.stream_id != s.id) continue;
        const bool sent = !(last_unsent && i + 1 == pieces_.size());
        const std::size_t begin = piece.at - kFrameHead, size = kFrameHead + piece.length;
        const std::size_t replaced = sent ? padding_size(piece.length) : 0;
        char* room = out_->replace(begin, size, replaced);
        if (sent) {
            write_padding(room, s.id, piece.length);
            s.body_sent -= piece.length;
        }
        for (std::size_t j = i + 1; j < pieces_.size(); ++j) pieces_[j].at = pieces_[j].at - size + replaced;
    }
    std::erase_if(pieces_, [&](const Piece& p) { return p.stream_id == s.id; });
    return whole;
}

H2Protocol::H2Protocol(Worker& worker, std::string remote_address, AccessLogFn access_log)
    : worker_(worker), remote_address_(std::move(remote_address)), access_log_(access_log) {}

H2Protocol::~H2Protocol() {
    if (session_) nghttp2_session_del(session_);
}

bool H2Protocol::start(std::function<void()> wake, std::function<void()> completed) {
    wake_ = std::move(wake);
    completed_ = std::move(completed);
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame_cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close_cb);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data_cb);
    nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, data_length_cb);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);

    // nghttp2 makes several small objects per stream: they come from this thread's lists.
    static nghttp2_mem memory{
        nullptr,
        [](std::size_t size, void*) { return small_blocks::allocate(size); },
        [](void* block, void*) { small_blocks::release(block); },
        [](std::size_t count, std::size_t size, void*) {
            return small_blocks::allocate_zeroed(count, size);
        },
        [](void* block, std::size_t size, void*) { return small_blocks::reallocate(block, size); },
    };
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, &memory);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, worker_.limits().h2_max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
        return false;
    // Bodies are handed on as they arrive, so a wide window costs no memory.
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
        return false;
    idle_since_ = last_io_ = now_ = Clock::now();
    return true;
}

bool H2Protocol::receive(const std::uint8_t* data, std::size_t size) {
    last_io_ = now_ = Clock::now();
    auto rv = nghttp2_session_mem_recv(session_, data, size);
    return rv >= 0 && static_cast<std::size_t>(rv) == size;
}

bool H2Protocol::collect_output(OutBuffer& out) {
    out_ = &out;
    bool ok = true;
    for (bool more = true; more;) {
        more = false;
        while (ok && out.size() < kWriteChunk) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) ok = false;
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // The frames' bodies, stream by stream; a body that runs short costs its stream, and
        // the reset goes in this same write.
        while (!pieces_.empty()) {
            Stream* s = find(pieces_.front().stream_id);
            if (!s || !s->exchange) {
                // Frames of a stream that is gone could not be filled: the write is dropped.
                pieces_.clear();
                ok = false;
                break;
            }
            if (fill_frames(*s, /*last_unsent=*/false)) continue;
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
            more = ok;
        }
    }
    out_ = nullptr;
    return ok;
}

void H2Protocol::wrote() { last_io_ = now_ = Clock::now(); }

bool H2Protocol::finished() const {
    return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

bool H2Protocol::want_read() const { return nghttp2_session_want_read(session_) != 0; }

void H2Protocol::stop_gracefully() {
    if (stopping_) return;
    stopping_ = true;
    // The notice tells the peer to open nothing new; streams it has already sent get served.
    nghttp2_submit_shutdown_notice(session_);
    now_ = Clock::now();
    final_goaway_at_ = now_ + kFinalGoawayDelay;
}

Clock::time_point H2Protocol::next_deadline() const {
    const auto& limits = worker_.limits();
    auto next = std::min(final_goaway_at_, later(head_started_, limits.head));
    if (streams_.empty())
        next = std::min(next, idle_since_ + limits.keep_alive);
    else if (!waiting())
        next = std::min(next, last_io_ + limits.body_stall);
    for (const auto& [id, s] : streams_) next = std::min(next, s.deadline(limits.body_stall));
    return next;
}

bool H2Protocol::on_timer() {
    const auto& limits = worker_.limits();
    auto now = now_ = Clock::now();
    if (final_goaway_at_ <= now) {
        final_goaway_at_ = Clock::time_point::max();
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
    }
    bool expired = later(head_started_, limits.head) <= now ||
                   (streams_.empty() ? idle_since_ + limits.keep_alive <= now
                                     : !waiting() && last_io_ + limits.body_stall <= now);
    if (expired) {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        return false;
    }
    for (auto& [id, s] : streams_) {
        if (s.deadline(limits.body_stall) > now) continue;
        if (s.reading()) {
            // The reader goes without on_end: a stalled body is never answered.
            s.phase = Stream::Phase::Answered;
            s.exchange->abandon();
            s.exchange.reset();
        }
        // An answer the peer does not take gives its file back; the stream is logged with
        // what was sent of it when it closes.
        s.cancelled = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return true;
}

void H2Protocol::abandon() {
    now_ = Clock::now();
    for (auto& [id, s] : streams_)
        if (s.exchange) s.exchange->abandon(s.body_sent);
    streams_.clear();
}

bool H2Protocol::waiting() const {
    for (const auto& [id, s] : streams_)
        if (s.phase == Stream::Phase::Wait) return true;
    return false;
}

H2Protocol::Stream* H2Protocol::find(std::int32_t stream_id) const {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : const_cast<Stream*>(&it->second);
}

// RFC 9113 5.1.1: a new stream's identifier must be larger than every earlier one. nghttp2
// cannot tell a stream it has forgotten from one never opened, and ignores HEADERS on both; we
// know which identifiers were skipped, and those can only be a peer's error.
int H2Protocol::on_begin_frame(const nghttp2_frame_hd& hd) {
    if (hd.type != NGHTTP2_HEADERS || hd.stream_id > last_opened_ || (hd.stream_id & 1) == 0)
        return 0;
    for (const auto& [first, last] : skipped_) {
        if (hd.stream_id < first || hd.stream_id > last) continue;
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        break;
    }
    return 0;
}

int H2Protocol::on_begin_headers(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    head_started_ = now_;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (frame->hd.stream_id > last_opened_ + 2 && skipped_.size() < kMaxSkipped)
        skipped_.emplace_back(last_opened_ + 2, frame->hd.stream_id - 2);
    last_opened_ = std::max(last_opened_, frame->hd.stream_id);
    Stream* s = nullptr;
    if (!spare_.empty()) {
        auto node = spare_.extract(spare_.begin());
        node.key() = frame->hd.stream_id;
        node.mapped().id = frame->hd.stream_id;
        auto placed = streams_.insert(std::move(node));
        if (!placed.inserted) spare_.insert(std::move(placed.node));
        else s = &placed.position->second;
    } else {
        auto [at, inserted] = streams_.try_emplace(frame->hd.stream_id, frame->hd.stream_id);
        if (inserted) s = &at->second;
    }
    // HTTP/2 is offered through ALPN only: every stream came over TLS.
    if (s) s->exchange = Exchange::make(worker_, remote_address_, /*secure=*/true, access_log_);
    return 0;
}

int H2Protocol::on_header(const nghttp2_frame* frame, std::string_view name,
                          std::string_view value) {
    // Trailer fields are read and dropped.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = find(frame->hd.stream_id);
    if (!s || s->head_too_large || !s->exchange) return 0;
    s->head_bytes += name.size() + value.size();
    if (s->head_bytes > worker_.limits().max_head) {
        s->head_too_large = true;
        return 0;
    }
    Request& r = s->exchange->head();
    if (!name.starts_with(':')) {
        r.add_header(name, value);
    } else if (name == ":method") {
        r.set_method(value);
    } else if (name == ":path") {
        r.set_target(value);
        s->has_path = !value.empty();
    } else if (name == ":authority") {
        s->authority = r.keep(value);
    }
    return 0;
}

int H2Protocol::on_frame_recv(const nghttp2_frame* frame) {
    // Header blocks cannot interleave with other frames: any complete frame ends one.
    head_started_ = Clock::time_point::max();
    auto* s = find(frame->hd.stream_id);
    if (!s) return 0;
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
        s->ended = true;
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            head_complete(*s, end_stream);
        else if (end_stream)
            body_complete(*s);
        break;
    case NGHTTP2_DATA:
        if (end_stream) body_complete(*s);
        break;
    default:
        break;
    }
    return 0;
}

int H2Protocol::on_data_chunk_recv(std::int32_t stream_id, const std::uint8_t* data,
                                   std::size_t size) {
    auto* s = find(stream_id);
    if (!s || !s->reading()) return 0;
    s->last_data = now_;
    // Answered before the body's end: over the limit, the reader failed, or a body being
    // dropped is no longer worth reading.
    if (s->exchange->feed({reinterpret_cast<const char*>(data), size}) == Exchange::Step::Respond)
        submit(*s);
    return 0;
}

int H2Protocol::on_frame_send(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* s = find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_DATA) s->body_sent += frame->hd.length - frame->data.padlen;
    s->last_sent = now_;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (s->exchange) s->exchange->log(s->body_sent, now_);
    if (completed_) completed_();
    // Answered before the body was complete (413, or no body wanted): stop the upload.
    if (!nghttp2_session_get_stream_remote_close(session_, s->id))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
}

int H2Protocol::on_stream_close(std::int32_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    // Frames already in this write keep their bytes; with the file gone they could not.
    if (out_ && it->second.promised > 0) fill_frames(it->second, /*last_unsent=*/false);
    // A response cut short by a reset is still logged, with what was sent of it.
    if (it->second.exchange) it->second.exchange->abandon(it->second.body_sent);
    if (it->second.phase == Stream::Phase::Head) head_started_ = Clock::time_point::max();
    auto node = streams_.extract(it);
    // What the stream held goes now; only the node waits for the next stream. Made anew in
    // place: its field text needs no copy.
    std::destroy_at(&node.mapped());
    std::construct_at(&node.mapped(), 0);
    if (spare_.size() < kSpareStreams) spare_.insert(std::move(node));
    if (streams_.empty()) idle_since_ = now_;
    return 0;
}

void H2Protocol::head_complete(Stream& s, bool end_stream) {
    s.last_data = now_;
    if (!s.exchange) return;
    Request& r = s.exchange->head();
    r.set_version(Version::Http20);
    // CONNECT names its authority instead of a path.
    if (!s.has_path) r.set_target(r.kept(s.authority));
    if (s.head_too_large) return follow(s, s.exchange->refuse_head(431, now_));
    if (!take_authority(s)) return follow(s, s.exchange->refuse_head(400, now_));

    std::optional<std::uint64_t> declared;
    if (auto length = s.exchange->request().header("content-length"))
        declared = parse_content_length(*length);
    Exchange::Step step = s.exchange->begin(declared, now_);
    if (step == Exchange::Step::ReadBody) {
        s.phase = Stream::Phase::Body;
        if (end_stream) body_complete(s);
        return;
    }
    follow(s, step);
}

// RFC 9113 8.3.1: the authority is :authority, else Host, and one of them is required (nghttp2
// resets a stream with neither, or with an empty :authority, before we see its head). Each is
// held to HTTP/1's rule for Host, and where both come they must name the same server. The
// application sees the authority as Host, whichever protocol carried it.
bool H2Protocol::take_authority(Stream& s) {
    Request& r = s.exchange->head();
    const std::optional<std::string_view> host = r.header("host");
    if (host && !valid_authority(*host)) return false;
    if (!s.authority.set) return host.has_value();
    const std::string_view authority = r.kept(s.authority);
    if (!valid_authority(authority)) return false;
    if (host) return same_authority(authority, *host, r.scheme() == "https");
    r.add_header("host", authority);
    return true;
}

void H2Protocol::body_complete(Stream& s) {
    if (s.phase == Stream::Phase::Drain) return submit(s);
    if (s.phase != Stream::Phase::Body) return;
    follow(s, s.exchange->finish());
}

// Sends a prepared answer, or waits for one without holding up the other streams.
void H2Protocol::follow(Stream& s, Exchange::Step step) {
    if (step == Exchange::Step::Respond) return answer(s);
    if (step != Exchange::Step::Wait) return;
    s.phase = Stream::Phase::Wait;
    s.exchange->when_ready([this, id = s.id, exchange = s.exchange.get()] {
        Stream* ready = find(id);
        if (!ready || ready->exchange.get() != exchange) return;
        now_ = Clock::now();  // the work took its time
        answer(*ready);
        if (wake_) wake_();
    });
}

// An answer before the request's end waits for it while the rest of the body is worth
// dropping; otherwise it goes at once, and the rest of the upload is stopped.
void H2Protocol::answer(Stream& s) {
    if (s.ended || !s.exchange->drains_body()) return submit(s);
    s.phase = Stream::Phase::Drain;
    s.last_data = now_;
}

void H2Protocol::submit(Stream& s) {
    s.phase = Stream::Phase::Answered;
    s.last_sent = now_;
    const Exchange& ex = *s.exchange;
    const Response& response = ex.response();

    // nghttp2 reads the block when it prepares the HEADERS frame (and its CONTINUATIONs),
    // never for a stream that has closed first, so it is handed over without copies: values
    // point into the answer, and the lower-cased names, status, length and date are written
    // into the stream's own room. Both live as long as the stream. A block too large for
    // that room is written into the connection's scratch space and copied by nghttp2.
    char status_text[8];
    char length_text[24];
    const std::string_view status(
        status_text, std::to_chars(status_text, std::end(status_text), response.status()).ptr);
    const std::string_view length(
        length_text, std::to_chars(length_text, std::end(length_text), ex.body_length()).ptr);
    const std::string_view date = worker_.http_date();
    const std::size_t fixed_size = status.size() + length.size() + date.size();
    auto names_size = [&] {
        std::size_t n = 0;
        for (const auto& field : response.headers()) n += field.first.size();
        return n;
    };
    // Names and values together bound the names: only a block near the room's size is measured.
    const bool own_room = fixed_size + response.headers().all_text().size() <= s.field_text.size() ||
                          fixed_size + names_size() <= s.field_text.size();
    char* room = s.field_text.data();
    if (!own_room) {
        field_names_.resize(fixed_size + names_size());
        room = field_names_.data();
    }
    const std::uint8_t flags = own_room ? NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE
                                        : NGHTTP2_NV_FLAG_NONE;
    // HTTP/2 field names are lower case.
    auto keep = [&room](std::string_view text, bool lower) {
        char* at = room;
        for (char c : text) *room++ = lower && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        return std::string_view(at, text.size());
    };
    const auto& fixed = worker_.answer_fields().h2_fields();
    std::vector<nghttp2_nv>& nva = fields_;
    nva.clear();
    nva.reserve(response.headers().size() + fixed.size() + 3);
    nva.push_back(make_nv(":status", keep(status, false), flags));
    for (const auto& [name, value] : response.headers())
        nva.push_back(make_nv(keep(name, true), value, flags));
    // Lower case already, and they outlive every connection.
    for (const auto& [name, value] : fixed)
        nva.push_back(make_nv(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE));
    if (ex.has_content()) nva.push_back(make_nv("content-length", keep(length, false), flags));
    nva.push_back(make_nv("date", keep(date, false), flags));

    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body_cb;
    bool with_data = ex.sends_body() && ex.body_length() > 0;
    if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                with_data ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        s.exchange.reset();  // nothing was sent: nothing to log
        return;
    }
    s.exchange->sending();
    // Up to a hundred streams may wait for the peer's window: none of them holds a file. An
    // answer the windows already admit, behind the answers queued before it, goes out at the
    // next writes and keeps its descriptor.
    if (with_data) {
        std::uint64_t queued = 0;
        for (const auto& [id, other] : streams_)
            if (&other != &s && other.sending()) queued += other.exchange->body_left();
        auto admitted = std::min(nghttp2_session_get_stream_remote_window_size(session_, s.id),
                                 nghttp2_session_get_remote_window_size(session_));
        if (admitted < 0 || queued + ex.body_length() > std::uint64_t(admitted))
            s.exchange->close_file_until_sent();
    }
}

template class H2Session<TlsStream>;

void start_h2_session(Worker& worker, TlsStream stream, std::string remote_address,
                      std::shared_ptr<Place> place) {
    try {
        auto session = std::make_shared<H2Session<TlsStream>>(worker, std::move(stream),
                                                              std::move(remote_address));
        session->hold(std::move(place));
        session->start();
    } catch (const std::exception&) {
        // Out of memory: the connection is dropped, the worker goes on.
    }
}

}  // namespace webserver::http::detail
