/*
 * Stores header fields and request text in one growing block, builds requests and responses on it,
 * and turns an answer given later into a response. Slots and kept texts refer to the block by
 * offsets from the start of the text, so growing it leaves those numbers valid, while views taken
 * earlier go stale. A request's method, target and address lie in the same text as its fields but
 * have no slot, so iterating does not meet them. Reply passes one answer to its target, and
 * resolve waits on such a target when the answer is still to come.
 */
#include "http/message.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <future>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace webserver::http {

namespace {
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

Method method_from_string(std::string_view text) noexcept {
    static constexpr std::array<std::pair<std::string_view, Method>, 9> kMethods{{
        {"GET", Method::Get},
        {"HEAD", Method::Head},
        {"POST", Method::Post},
        {"PUT", Method::Put},
        {"DELETE", Method::Delete},
        {"CONNECT", Method::Connect},
        {"OPTIONS", Method::Options},
        {"TRACE", Method::Trace},
        {"PATCH", Method::Patch},
    }};
    // Method names are case-sensitive (RFC 9110 9.1).
    for (const auto& [name, m] : kMethods)
        if (name == text) return m;
    return Method::Other;
}

std::string_view to_string(Version v) noexcept {
    switch (v) {
    case Version::Http10: return "HTTP/1.0";
    case Version::Http11: return "HTTP/1.1";
    case Version::Http20: return "HTTP/2.0";
    }
    return "HTTP/1.1";
}

Headers::Headers(const Headers& other) {
    if (other.count_ == 0 && other.used_ == 0) return;
    // This object is still empty, so grow copies nothing. The text is copied whole, erased fields'
    // bytes included, because the copied slots keep their offsets.
    grow(other.used_, other.count_);
    if (other.count_ > 0) std::memcpy(block_.get(), other.block_.get(), other.count_ * sizeof(Slot));
    if (other.used_ > 0) std::memcpy(text(), other.text(), other.used_);
    used_ = other.used_;
    count_ = other.count_;
}

Headers& Headers::operator=(const Headers& other) {
    if (this != &other) *this = Headers(other);
    return *this;
}

// Moves slots and text to a block with room for at least the given amounts and hands back the
// old one: what is being added may be a view into it. Leaves block_ empty when both are 0.
std::unique_ptr<Headers::Slot[]> Headers::grow(std::size_t text_needed, std::size_t slots_needed) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Offsets and sizes are stored in 32 bits. The check comes before any change, so a throw
    // leaves the object as it was.
    if (text_needed > kMax || slots_needed > kMax) throw std::length_error("header fields too large");
    const bool first = !block_;
    // Doubling keeps repeated adds cheap: a capacity of 300 with 310 needed becomes 600. A later
    // block gets at least 256, a first one just what the caller asks.
    const std::size_t text_capacity =
        text_needed <= capacity_ ? capacity_
        : std::min(std::max<std::size_t>({text_needed, 2 * std::size_t(capacity_), std::size_t(first ? 0 : 256)}), kMax);
    const std::size_t slot_capacity =
        slots_needed <= slot_capacity_ ? slot_capacity_
        : std::min(std::max<std::size_t>({slots_needed, 2 * std::size_t(slot_capacity_)}), kMax);
    if (slot_capacity == 0 && text_capacity == 0) return std::exchange(block_, nullptr);
    // Rounds up to whole slots of 16 bytes: 300 bytes of text take 19 slots, which is 304 bytes.
    const std::size_t text_slots = (text_capacity + sizeof(Slot) - 1) / sizeof(Slot);
    auto bigger = std::make_unique_for_overwrite<Slot[]>(slot_capacity + text_slots);
    if (count_ > 0) std::memcpy(bigger.get(), block_.get(), count_ * sizeof(Slot));
    // text() works from block_ and slot_capacity_, so the old text must be copied before either is
    // updated.
    if (used_ > 0) std::memcpy(reinterpret_cast<char*>(bigger.get() + slot_capacity), text(), used_);
    capacity_ = static_cast<std::uint32_t>(text_capacity);
    slot_capacity_ = static_cast<std::uint32_t>(slot_capacity);
    return std::exchange(block_, std::move(bigger));
}

void Headers::reserve(std::size_t text, std::size_t fields) {
    const std::size_t text_needed = std::size_t(used_) + text;
    const std::size_t slots_needed = std::size_t(count_) + fields;
    if (block_ && text_needed <= capacity_ && slots_needed <= slot_capacity_) return;
    grow(text_needed, slots_needed);
}

std::uint32_t Headers::keep_text(std::string_view s) {
    const std::size_t needed = std::size_t(used_) + s.size();
    // Kept until the text is copied: it may be a view into the block.
    std::unique_ptr<Slot[]> old;
    if (!block_) old = grow(std::max<std::size_t>(needed, 256), 8);
    else if (needed > capacity_) old = grow(needed, count_);
    // The caller gets an offset, not a pointer, so it holds across later growth until clear()
    // starts the text again at 0.
    const std::uint32_t at = used_;
    if (!s.empty()) std::memcpy(text() + at, s.data(), s.size());
    used_ = static_cast<std::uint32_t>(needed);
    return at;
}

void Headers::add(std::string_view name, std::string_view value) {
    const std::size_t needed = std::size_t(used_) + name.size() + value.size();
    // Kept until name and value are copied. A first block has room for a usual set of fields.
    std::unique_ptr<Slot[]> old;
    if (!block_) old = grow(std::max<std::size_t>(needed, 256), 8);
    else if (needed > capacity_ || count_ == slot_capacity_) old = grow(needed, std::size_t(count_) + 1);
    // Taken after any growth, since grow replaces the block. With used_ at 10, adding "Host" and
    // "a.b" gives name_at 10, value_at 14 and a new used_ of 17.
    char* at = text() + used_;
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
    const auto value_at = static_cast<std::uint32_t>(used_ + name.size());
    block_[count_++] = {used_, static_cast<std::uint32_t>(name.size()), value_at,
                        static_cast<std::uint32_t>(value.size())};
    used_ = static_cast<std::uint32_t>(needed);
}

void Headers::remove_named(std::string_view name) noexcept {
    // Survivors slide forward over removed slots in their old order. The text does not move, so
    // name may itself be a view into it.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count_; ++i)
        if (!iequals(field(block_[i]).first, name)) block_[kept++] = block_[i];
    count_ = kept;
}

void Headers::set(std::string_view name, std::string_view value) {
    // The new field is written before the old ones go: the value may be one of them.
    add(name, value);
    // Takes the new slot off the list so that the removal spares it. The name is read back from
    // the block, because the caller's view may have pointed into one that add() freed. The field
    // ends up last: setting A in A, B, A leaves B, A.
    const Slot added = block_[--count_];
    remove_named(field(added).first);
    block_[count_++] = added;
}

void Headers::erase(std::string_view name) {
    // Only the slots go; their bytes stay in the buffer until it is dropped.
    remove_named(name);
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    for (std::uint32_t i = 0; i < count_; ++i)
        if (const Slot& s = block_[i]; s.name_size == name.size() && iequals(field(s).first, name)) return field(s).second;
    return std::nullopt;
}

Request::Request(std::string_view method, std::string_view target, Version version,
                 Headers headers, std::string_view remote_address, bool secure)
    : version_(version), secure_(secure), headers_(std::move(headers)) {
    headers_.reserve(method.size() + target.size() + remote_address.size(), 0);
    set_method(method);
    set_target(target);
    remote_address_ = keep(remote_address);
}

void Request::reset(std::string_view remote_address, bool secure) {
    // A block this large was made for one unusual head; kept, every spare request would hold one.
    constexpr std::size_t kKeepBlock = 4096;
    // Slots count as well as text: 16 slots and 4000 bytes of text make 4256, so that block is
    // dropped. remote_address must not be a view into this request, whose block may go here.
    if (headers_.block_bytes() > kKeepBlock) headers_ = Headers();
    headers_.clear();
    method_ = Method::Get;
    version_ = Version::Http11;
    secure_ = secure;
    // The old offsets must go along with the cleared text, which will be overwritten. Until set
    // again, the getters answer "GET" and "/".
    method_text_ = {};
    target_ = {};
    remote_address_ = keep(remote_address);
}

void Request::set_method(std::string_view text) {
    method_ = method_from_string(text);
    method_text_ = keep(text);
}

std::string_view Request::path() const noexcept {
    std::string_view t = target();
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const noexcept {
    std::string_view t = target();
    // Splits at the first '?': "/a?x?y" gives "x?y", while "/a" and "/a?" both give an empty
    // query.
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::cookie(std::string_view name) const noexcept {
    // RFC 6265 5.4: cookie-pair *( ";" SP cookie-pair ); be lenient about the blanks.
    for (const auto& [n, v] : headers_) {
        if (!iequals(n, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            // Moves on before the pair is examined, so each continue below goes to the next pair
            // and the loop ends.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            skip_ows(pair);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = trim_ows(pair.substr(0, eq));
            // Cookie names, unlike field names, are compared with case.
            if (key != name) continue;
            // Only the first '=' splits: "a=b=c" gives "b=c". Blanks at the end go, then one pair
            // of quotes; the size test leaves a lone quote as it is.
            std::string_view value = pair.substr(eq + 1);
            while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

Response Response::with_body(int status, std::string content_type, std::string body) {
    Response r(status);
    r.headers_.add("Content-Type", std::move(content_type));
    r.body_ = std::move(body);
    return r;
}

std::uint64_t Response::body_size() const noexcept {
    if (const auto* s = std::get_if<std::string>(&body_)) return s->size();
    return std::get<FileBody>(body_).length;
}

}  // namespace webserver::http

#include "http/application.hpp"

namespace webserver::http {

// What the holders of one Reply share. exchange returns the former value, so just one caller sees
// false and delivers, even across threads. When the last holder goes without an answer, the
// destructor delivers a 500, so the target is not left waiting.
struct Reply::Shared {
    explicit Shared(std::shared_ptr<Target> t) : target(std::move(t)) {}
    ~Shared() {
        if (!given.exchange(true)) target->deliver(Answer(Response(500)));
    }
    std::shared_ptr<Target> target;
    std::atomic<bool> given{false};
};

Reply::Reply(std::shared_ptr<Target> target) : shared_(std::make_shared<Shared>(std::move(target))) {}

void Reply::operator()(Answer answer) const noexcept {
    if (!shared_->given.exchange(true)) shared_->target->deliver(std::move(answer));
}

Response resolve(Answer answer, const Request& request) {
    if (answer.given_later()) {
        struct Wait final : Reply::Target {
            std::promise<Answer> given;
            // set_value throws on a second call, which inside noexcept would end the process; the
            // flag in Shared keeps it to one.
            void deliver(Answer a) noexcept override { given.set_value(std::move(a)); }
        };
        auto wait = std::make_shared<Wait>();
        auto given = wait->given.get_future();
        // The calling thread blocks in get() until the reply is used or its last holder drops it,
        // which delivers a 500. The answer received may itself be work or come later again, hence
        // the recursion.
        answer.take_later()(Reply(wait));
        return resolve(given.get(), request);
    }
    auto work = answer.take_work();
    if (!work) return std::move(answer.response());
    return work->run(request);
}

Response body_too_large() {
    return Response::with_body(413, "text/plain; charset=utf-8", "Request body too large.");
}

}  // namespace webserver::http
