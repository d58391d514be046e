#include "http/detail/exchange.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http/detail/blocking_pool.hpp"
#include "http/log.hpp"
#include "http/static_files.hpp"
#include "http/word_scan.hpp"

namespace webserver::http::detail {

namespace {

using word_scan::any_byte;
using word_scan::has_below;
using word_scan::has_byte;

// A value must not hold NUL, LF or CR: it could split the header block. All three lie at or
// below '\r'.
bool splits_header(std::string_view s) noexcept {
    return any_byte(
        s, [](std::uint64_t w) { return has_below(w, '\r' + 1); },
        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Bytes a field name cannot hold here: ':', ' ', NUL, LF, CR.
bool bad_name(std::string_view name) noexcept {
    return name.empty() ||
           any_byte(
               name, [](std::uint64_t w) { return has_below(w, ' ' + 1) || has_byte(w, ':'); },
               [](char c) { return c == ':' || c == ' ' || c == '\0' || c == '\n' || c == '\r'; });
}

// Fields the sessions write themselves, or that only make sense for one connection
// (RFC 9113 8.2.2 forbids them in HTTP/2 altogether).
bool session_owned(std::string_view name) noexcept {
    // The length rules out most names before any comparison.
    switch (name.size()) {
    case 2: return iequals(name, "TE");
    case 4: return iequals(name, "Date");
    case 7: return iequals(name, "Upgrade");
    case 10: return iequals(name, "Connection") || iequals(name, "Keep-Alive");
    case 14: return iequals(name, "Content-Length");
    case 16: return iequals(name, "Proxy-Connection");
    case 17: return iequals(name, "Transfer-Encoding");
    default: return false;
    }
}

bool unfit(const Headers::value_type& f, const AnswerFields& fixed) noexcept {
    return bad_name(f.first) || session_owned(f.first) || splits_header(f.second) ||
           fixed.covers(f.first);
}

// A response that may not leave yet. Nearly none sets a time: the clock is read only for those.
bool must_wait(const Response& r) noexcept {
    return r.not_before() != Exchange::Clock::time_point{} && r.not_before() > Exchange::Clock::now();
}

// Whether some field is unfit. The values are checked in one scan of all the fields' text
// rather than one each; the names, short and few, one by one.
bool any_unfit(const Headers& fields, const AnswerFields& fixed) noexcept {
    if (splits_header(fields.all_text())) return true;
    for (const auto& [name, value] : fields)
        if (bad_name(name) || session_owned(name) || fixed.covers(name)) return true;
    return false;
}

// RFC 9110 5.6.2: tchar.
bool is_token(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// RFC 9110 5.5: visible bytes and blanks inside, none at either end.
bool is_field_value(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || static_cast<unsigned char>(c) > 0x20; }) &&
           s.find('\x7f') == std::string_view::npos && trim_ows(s).size() == s.size();
}

}  // namespace

AnswerFields::AnswerFields(const std::vector<Field>& fields) {
    for (const auto& [name, value] : fields) {
        if (!is_token(name) || session_owned(name) || !is_field_value(value))
            throw std::invalid_argument("answer field unfit for a header block: " + name);
        h1_lines_.append(name).append(": ").append(value).append("\r\n");
        for (char c : name) h2_text_ += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        h2_text_ += value;
        if (name.size() < 64) name_sizes_ |= std::uint64_t(1) << name.size();
    }
    // The views are taken once the text has stopped growing.
    std::size_t at = 0;
    for (const auto& [name, value] : fields) {
        std::string_view text(h2_text_);
        h2_fields_.emplace_back(text.substr(at, name.size()), text.substr(at + name.size(), value.size()));
        at += name.size() + value.size();
    }
}

bool AnswerFields::covers(std::string_view name) const noexcept {
    if (name.size() < 64 && (name_sizes_ >> name.size() & 1) == 0) return false;
    for (const auto& field : h2_fields_)
        if (iequals(field.first, name)) return true;
    return false;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

namespace {

// The exchanges that ended on a thread: their memory, and their requests with the blocks their
// text was kept in, for the next ones. Only a thread that makes exchanges (a worker's) keeps
// any; the rest of them are freed as before.
class Spares {
public:
    // A worker's requests in flight at once, HTTP/2 streams among them, rarely exceed this;
    // exchanges that end beyond it are freed.
    static constexpr std::size_t kMax = 64;

    struct Spare {
        void* memory;
        Request request;
    };

    Spares() { spares_.reserve(kMax); }
    ~Spares();
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;

    bool empty() const noexcept { return spares_.empty(); }
    bool full() const noexcept { return spares_.size() >= kMax; }
    Spare take() noexcept {
        Spare s = std::move(spares_.back());
        spares_.pop_back();
        return s;
    }
    // Never allocates: there is room for kMax from the start.
    void keep(void* memory, Request request) noexcept { spares_.push_back({memory, std::move(request)}); }

private:
    std::vector<Spare> spares_;
};

// This thread's spares once it has made an exchange; nullptr before, and again once the
// thread is ending.
thread_local Spares* t_spares = nullptr;

Spares::~Spares() {
    t_spares = nullptr;
    for (Spare& s : spares_) ::operator delete(s.memory);
}

Spares& thread_spares() {
    thread_local Spares spares;
    return spares;
}

static_assert(alignof(Exchange) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

}  // namespace

void intrusive_ptr_add_ref(Exchange* e) noexcept { e->refs_.fetch_add(1, std::memory_order_relaxed); }

void intrusive_ptr_release(Exchange* e) noexcept {
    if (e->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) e->recycle();
}

ExchangeRef Exchange::make(Worker& worker, std::string_view remote_address, bool secure,
                           AccessLogFn access_log) {
    if (!t_spares) t_spares = &thread_spares();
    void* memory = nullptr;
    Request request;
    if (!t_spares->empty()) {
        auto spare = t_spares->take();
        memory = spare.memory;
        request = std::move(spare.request);
    } else {
        memory = ::operator new(sizeof(Exchange));
    }
    try {
        request.reset(remote_address, secure);
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
    return ExchangeRef(new (memory) Exchange(worker, std::move(request), access_log));
}

Exchange::Exchange(Worker& worker, Request request, AccessLogFn access_log) noexcept
    : worker_(worker), request_(std::move(request)), access_log_(access_log) {}

Exchange::~Exchange() = default;

void Exchange::recycle() noexcept {
    void* memory = this;
    Spares* spares = t_spares;
    if (!spares || spares->full()) {
        this->~Exchange();
        ::operator delete(memory);
        return;
    }
    Request request = std::move(request_);
    std::string path;
    if (response_.has_file()) path = std::move(response_.file().path);
    this->~Exchange();
    request.reset({}, false);
    spares->keep(memory, std::move(request));
    if (!path.empty()) give_back_path(std::move(path));
}

Response Exchange::failure(std::string_view where) noexcept {
    try {
        std::string text = "request handler failed";
        text.append(where.empty() ? "" : " in ").append(where).append(": ");
        try {
            throw;
        } catch (const std::exception& e) {
            text.append(e.what());
        } catch (...) {
            text.append("an exception that is not a std::exception");
        }
        log::error(log::kAppTarget, text);
    } catch (...) {
        // Not even the record could be made; the 500 still goes out.
    }
    return Response(500);
}

Exchange::Step Exchange::begin(std::optional<std::uint64_t> declared, Clock::time_point started) {
    started_ = started;
    declared_ = declared;
    Dispatch d;
    try {
        d = worker_.dispatch(request_);
    } catch (...) {
        return prepare(failure("dispatch"));
    }
    if (d.answer) return take(std::move(*d.answer));
    if (!d.body) return prepare(Response(500));
    reader_ = std::move(d.body);
    if (declared_ && *declared_ > reader_->limit()) return refuse_body(body_too_large());
    return Step::ReadBody;
}

Exchange::Step Exchange::refuse_body(Response response) {
    body_refused_ = true;
    return respond(std::move(response));
}

Exchange::Step Exchange::refuse_head(int status, Clock::time_point started) {
    started_ = started;
    return respond(Response(status));
}

Exchange::Step Exchange::respond(Response response) {
    reader_.reset();
    return prepare(std::move(response));
}

Exchange::Clock::time_point Exchange::body_deadline() const noexcept {
    const Limits& limits = worker_.limits();
    if (!reader_ || reader_->limit() <= limits.form_size) return started_ + limits.form_time;
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(body_received_) / double(limits.min_body_rate)));
    return started_ + limits.body_grace + earned;
}

bool Exchange::drains_body() const noexcept {
    const std::uint64_t limit = worker_.limits().discard;
    return !body_refused_ && (!declared_ || *declared_ <= limit) && body_received_ <= limit;
}

Exchange::Step Exchange::feed(std::string_view chunk) {
    body_received_ += chunk.size();
    if (!reader_) return drains_body() ? Step::ReadBody : Step::Respond;
    if (body_received_ > reader_->limit()) return refuse_body(body_too_large());
    try {
        reader_->on_data(chunk);
    } catch (...) {
        return refuse_body(failure("body"));
    }
    return Step::ReadBody;
}

Exchange::Step Exchange::finish() {
    if (!reader_) return Step::Respond;  // answered already; the body was only skipped
    std::unique_ptr<BodyReader> reader = std::move(reader_);
    try {
        return take(reader->on_end(request_));
    } catch (...) {
        return prepare(failure("body end"));
    }
}

Exchange::Step Exchange::take(Answer answer) {
    if (answer.delay() > std::chrono::milliseconds::zero()) {
        auto delay = answer.delay();
        delayed_.emplace(std::move(answer).after(std::chrono::milliseconds::zero()));
        delay_timer_ = std::make_unique<boost::asio::steady_timer>(worker_.io(), delay);
        pending_.emplace(worker_);
        delay_timer_->async_wait(
            [self = ExchangeRef(this)](boost::system::error_code) { self->resume_delayed(); });
        return Step::Wait;
    }
    if (answer.given_later()) {
        begin_later(answer.take_later());
        return Step::Wait;
    }
    if (answer.waits()) {
        start_work(answer.take_work());
        return Step::Wait;
    }
    if (must_wait(answer.response())) {
        hold(std::move(answer.response()));
        return Step::Wait;
    }
    return prepare(std::move(answer.response()));
}

void Exchange::begin_later(std::function<void(Reply)> begin) {
    // Posts the answer to this worker's loop, whatever thread gives it; the loop stays up
    // until it has.
    struct Target final : Reply::Target {
        explicit Target(ExchangeRef e)
            : self(std::move(e)), guard(boost::asio::make_work_guard(self->worker_.io())) {}
        void deliver(Answer answer) noexcept override {
            try {
                boost::asio::post(self->worker_.io(), [self = self, guard = guard,
                                                       a = std::move(answer)]() mutable {
                    self->resume_later(std::move(a));
                });
            } catch (...) {
                // Out of memory: the request is left to its connection's time-outs.
            }
        }
        ExchangeRef self;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    };
    pending_.emplace(worker_);
    try {
        begin(Reply(std::make_shared<Target>(ExchangeRef(this))));
    } catch (...) {
        // The Reply, gone unanswered, has already answered 500.
    }
}

void Exchange::resume_later(Answer answer) {
    pending_.reset();
    // Dropped unbegun: whatever the answer holds is let go here.
    if (abandoned_) return;
    if (take(std::move(answer)) == Step::Respond) notify_ready();
}

void Exchange::hold(Response response) {
    auto until = response.not_before();
    response.send_not_before({});
    held_.emplace(std::move(response));
    pending_.emplace(worker_);
    delay_timer_ = std::make_unique<boost::asio::steady_timer>(worker_.io(), until);
    delay_timer_->async_wait([self = ExchangeRef(this)](boost::system::error_code) {
        self->delay_timer_.reset();
        Response r = std::move(*self->held_);
        self->held_.reset();
        self->complete(std::move(r));
    });
}

void Exchange::resume_delayed() {
    pending_.reset();
    delay_timer_.reset();
    if (abandoned_ || !delayed_) return;  // nothing was begun; nothing is lost
    Answer answer = std::move(*delayed_);
    delayed_.reset();
    if (take(std::move(answer)) == Step::Respond) notify_ready();
}

void Exchange::start_work(std::unique_ptr<BlockingWork> work) {
    pending_.emplace(worker_);
    auto guard = boost::asio::make_work_guard(worker_.io());
    std::shared_ptr<BlockingWork> shared(std::move(work));
    try {
        worker_.blocking().submit([self = ExchangeRef(this), shared, guard]() mutable {
            Response response;
            try {
                response = shared->run(self->request_);
            } catch (...) {
                response = failure("blocking work");
            }
            // What the work captured (an upload's data, say) is freed here, off the loop.
            shared.reset();
            // Everything this thread holds moves into the answer: the loop, and the worker
            // with it, may end the moment the answer has run.
            auto& io = self->worker_.io();
            boost::asio::post(io, [self = std::move(self), r = std::move(response),
                                   guard = std::move(guard)]() mutable {
                self->complete(std::move(r));
            });
        });
    } catch (...) {
        // No thread could be started for it: answered like any failing handler.
        boost::asio::post(worker_.io(), [self = ExchangeRef(this)] {
            self->complete(Response(500));
        });
    }
}

void Exchange::complete(Response response) {
    pending_.reset();
    if (!abandoned_ && must_wait(response)) return hold(std::move(response));
    prepare(std::move(response));
    if (abandoned_) {
        log::write(log::kAppTarget, log::Level::Debug,
                   "client gone before its answer was ready; answer dropped");
        log(0);
        return;
    }
    notify_ready();
}

void Exchange::notify_ready() {
    if (!ready_) return;
    auto ready = std::move(ready_);
    ready_ = nullptr;
    ready();
}

void Exchange::abandon(std::uint64_t body_bytes_sent) noexcept {
    abandoned_ = true;
    if (sending_ && !logged_) {
        try {
            log(body_bytes_sent);
        } catch (...) {
            // The line is lost; the connection still ends.
        }
    }
    ready_ = nullptr;
    reader_.reset();
    if (delay_timer_) delay_timer_->cancel();
}

Exchange::Step Exchange::prepare(Response response) {
    response_ = std::move(response);
    int status = response_.status();
    if (status < 100 || status > 999) response_.set_status(500);
    Headers& fields = response_.headers();
    const AnswerFields& fixed = worker_.answer_fields();
    // Almost every answer is clean: only then is the field list rebuilt.
    if (any_unfit(fields, fixed)) {
        Headers kept;
        for (const auto& f : fields)
            if (!unfit(f, fixed)) kept.add(f.first, f.second);
        fields = std::move(kept);
    }
    body_length_ = has_content() ? response_.body_size() : 0;
    body_read_ = 0;
    return Step::Respond;
}

bool Exchange::has_content() const noexcept {
    int status = response_.status();
    return !(status < 200 || status == 204 || status == 304);
}

bool Exchange::sends_body() const noexcept {
    return has_content() && request_.method() != Method::Head;
}

const std::string* Exchange::text_body() const noexcept {
    return response_.has_file() ? nullptr : &response_.text();
}

void Exchange::close_file_until_sent() noexcept {
    if (!response_.has_file()) return;
    auto& file = response_.file();
    if (!file.path.empty() && body_read_ == 0) file.drop_descriptor();
}

namespace {

// The file of a deferred answer, opened again: the very file the answer was built from.
UniqueFd reopen(const FileBody& file) noexcept {
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return {};
    if (std::uint64_t(st.st_ino) != file.inode || std::uint64_t(st.st_size) != file.size ||
        st.st_mtim.tv_sec != file.mtime_sec || st.st_mtim.tv_nsec != file.mtime_nsec)
        return {};
    return fd;
}

}  // namespace

std::ptrdiff_t Exchange::read_body(char* buf, std::size_t size) noexcept {
    if (size == 0 || body_left() == 0) return 0;
    iovec part{buf, size};
    const std::size_t got = read_body({&part, 1});
    return got > 0 ? static_cast<std::ptrdiff_t>(got) : -1;
}

std::size_t Exchange::read_body(std::span<iovec> parts) noexcept {
    // Never past the body's end: a range stops inside its file.
    std::uint64_t room = body_left();
    std::size_t within = 0;
    for (; within < parts.size() && room > 0; ++within) {
        parts[within].iov_len = static_cast<std::size_t>(std::min<std::uint64_t>(parts[within].iov_len, room));
        room -= parts[within].iov_len;
    }
    parts = parts.first(within);
    if (parts.empty()) return 0;
    std::size_t filled = 0;
    if (!response_.has_file()) {
        for (const auto& part : parts) {
            std::memcpy(part.iov_base, response_.text().data() + body_read_, part.iov_len);
            body_read_ += part.iov_len;
            filled += part.iov_len;
        }
        return filled;
    }
    auto& file = response_.file();
    if (file.descriptor() < 0 && !(file.fd = reopen(file))) return 0;
    while (!parts.empty()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size(), IOV_MAX));
        ssize_t got = ::preadv(file.descriptor(), parts.data(), count,
                               static_cast<off_t>(file.offset + body_read_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        auto n = static_cast<std::size_t>(got);
        body_read_ += n;
        filled += n;
        // A short read goes on from where it stopped, in the middle of a part if need be.
        while (!parts.empty() && n >= parts.front().iov_len) {
            n -= parts.front().iov_len;
            parts = parts.subspan(1);
        }
        if (n > 0) {
            parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + n;
            parts.front().iov_len -= n;
        }
    }
    // The last bytes are out of the file: it goes back at once.
    if (body_left() == 0 && !file.path.empty()) file.drop_descriptor();
    return filled;
}

void Exchange::log(std::uint64_t body_bytes_sent, Clock::time_point now) {
    if (logged_) return;
    logged_ = true;
    std::chrono::duration<double> taken = now - started_;
    worker_.count_answer(request_.version(), response_.status());
    access_log_(request_, response_.status(), body_bytes_sent, taken.count());
}

}  // namespace webserver::http::detail
