/*
 * Turns the difference between successive readings of the kernel's counters into samples, packs
 * them into a fixed ring and unpacks them for readers. sample() reads and computes under
 * reading_mutex_ and takes mutex_ only to publish, so since() and cores() never wait for file
 * reads. It hands its figures to append(), which gives each name a slot, evicts through
 * drop_oldest() until pool_taken() finds room, and writes the figures in slot order. since() walks
 * the interface bits in that same order to pair figures with names. append(), drop_oldest() and
 * pool_taken() take no lock themselves: mutex_ must already be held.
 */
#include "backend/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace webserver::backend {

namespace {

// A counter that went back counts as no rise, so the unsigned subtraction cannot wrap to a huge
// figure.
std::uint64_t rise(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

// Stops at one below `unknown`, so that a measured value, however large, is never read back as the
// unknown mark.
std::uint32_t clamp32(double v, std::uint32_t unknown) {
    // Written as a negation so that NaN, too, ends here and never reaches llround.
    if (!(v >= 0)) return 0;
    const double top = static_cast<double>(unknown - 1);
    return v >= top ? unknown - 1 : static_cast<std::uint32_t>(std::llround(v));
}

}  // namespace

static_assert(Sampler::kEntries <= 0xFFFF, "a sample's first figure is kept in 16 bits");
static_assert(Sampler::kMaxInterfaces <= 64, "a sample names its interfaces in one 64-bit mask");

Sampler::Sampler(SysinfoRoots roots, Clocks clocks)
    : roots_(std::move(roots)),
      clocks_(std::move(clocks)),
      heads_(std::make_unique<Head[]>(kSamples)),
      entries_(std::make_unique<Entry[]>(kEntries)) {}

void Sampler::sample() {
    std::lock_guard reading_lock(reading_mutex_);
    Reading now;
    CpuStat cpu = read_cpu_stat(roots_.proc);
    now.total = std::move(cpu.total);
    now.cores = std::move(cpu.cores);
    now.nets = read_net_counters(roots_.proc);
    const Memory memory = read_memory(roots_.proc);
    now.at = clocks_.steady();
    const std::int64_t t = clocks_.unix_seconds();

    // The second condition also keeps `seconds` above zero for the divisions below.
    if (!last_ || now.at <= last_->at) {
        // Nothing to measure against yet: each core's use since boot stands in.
        std::vector<CpuUsage> since_boot = cpu_usage({}, now.cores);
        last_ = std::move(now);
        std::lock_guard lock(mutex_);
        cores_ = std::move(since_boot);
        return;
    }
    const Reading& before = *last_;
    const double seconds = std::chrono::duration<double>(now.at - before.at).count();

    Head head{};
    head.t = t;
    head.cpu_tenths = kUnknown16;
    if (now.total && before.total) {
        const std::uint64_t busy = rise(before.total->busy, now.total->busy);
        const std::uint64_t all = busy + rise(before.total->idle, now.total->idle);
        // Rounded to the nearest tenth: busy up 150 and idle up 250 give (150000 + 200) / 400 =
        // 375, or 37.5 %. With no ticks at all the figure stays unknown.
        if (all > 0) head.cpu_tenths = static_cast<std::uint16_t>((busy * 1000 + all / 2) / all);
    }
    head.mem_used_kib = head.mem_available_kib = kUnknown32;
    if (memory.total > 0) {
        head.mem_used_kib = clamp32(static_cast<double>(rise(memory.available, memory.total)) / 1024, kUnknown32);
        head.mem_available_kib = clamp32(static_cast<double>(memory.available) / 1024, kUnknown32);
    }

    std::vector<std::pair<std::string, Entry>> figures;
    figures.reserve(now.nets.size());
    for (const NetCounters& n : now.nets) {
        Entry e{kUnknown32, kUnknown32, kUnknown32};
        auto was = std::find_if(before.nets.begin(), before.nets.end(), [&](const NetCounters& b) { return b.name == n.name; });
        // A counter that went back belongs to an interface made anew (or one that wrapped):
        // the interval says nothing.
        if (was != before.nets.end() && n.rx_bytes >= was->rx_bytes && n.tx_bytes >= was->tx_bytes &&
            n.rx_errors >= was->rx_errors && n.tx_errors >= was->tx_errors) {
            e.rx = clamp32(static_cast<double>(n.rx_bytes - was->rx_bytes) / seconds, kUnknown32);
            e.tx = clamp32(static_cast<double>(n.tx_bytes - was->tx_bytes) / seconds, kUnknown32);
            // A count over the interval, not divided by seconds as the rates are.
            e.errors = clamp32(static_cast<double>((n.rx_errors - was->rx_errors) + (n.tx_errors - was->tx_errors)), kUnknown32);
        }
        figures.emplace_back(n.name, e);
    }
    // Must precede the move into last_, because `before` refers to the reading that the move
    // overwrites.
    std::vector<CpuUsage> cores = cpu_usage(before.cores, now.cores);
    last_ = std::move(now);

    std::lock_guard lock(mutex_);
    cores_ = std::move(cores);
    append(head, figures);
}

// Whether a live sample's figures lie in [from, from + count) of the pool.
bool Sampler::pool_taken(std::size_t from, std::size_t count) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Head& h = at(i);
        const std::size_t n = static_cast<std::size_t>(std::popcount(h.interfaces));
        // Overlap of two half-open ranges: figures at [10, 15) clash with [14, 17) but not with
        // [15, 18). A sample without interfaces holds no part of the pool.
        if (n > 0 && h.first < from + count && from < h.first + n) return true;
    }
    return false;
}

// Needs count_ > 0. A slot whose use count falls to zero becomes free for another name; its old
// bytes stay but are ignored while the count is zero.
void Sampler::drop_oldest() {
    const Head& h = heads_[first_];
    for (std::uint64_t m = h.interfaces; m; m &= m - 1) --uses_[static_cast<std::size_t>(std::countr_zero(m))];
    first_ = (first_ + 1) % kSamples;
    --count_;
}

void Sampler::append(const Head& fixed, const std::vector<std::pair<std::string, Entry>>& figures) {
    // The samples were dated by a clock that has since been set back: they cannot stand in
    // one time line with the new ones.
    while (count_ > 0 && at(count_ - 1).t >= fixed.t) drop_oldest();

    // A name keeps its slot; a new name takes a slot no live sample names.
    Head head = fixed;
    head.interfaces = 0;
    std::array<const Entry*, kMaxInterfaces> by_slot{};
    std::vector<const std::pair<std::string, Entry>*> unplaced;
    for (auto f = figures.begin(); f != figures.end(); ++f) {
        const std::string& name = f->first;
        // Names over 15 bytes are left out, which keeps a terminating zero in every slot; of a
        // name listed twice, the first figures count.
        if (name.empty() || name.size() >= sizeof(Name) ||
            std::any_of(figures.begin(), f, [&](const auto& earlier) { return earlier.first == name; }))
            continue;
        std::size_t s = 0;
        while (s < kMaxInterfaces && (uses_[s] == 0 || std::strncmp(names_[s].data(), name.c_str(), sizeof(Name)) != 0)) ++s;
        if (s < kMaxInterfaces) {
            head.interfaces |= std::uint64_t{1} << s;
            by_slot[s] = &f->second;
        } else {
            unplaced.push_back(&*f);
        }
    }
    for (const auto* f : unplaced) {
        // uses_ rises only once the figures are stored, so the bits of `head` must also be
        // checked, or two new names would share a slot.
        std::size_t s = 0;
        while (s < kMaxInterfaces && (uses_[s] != 0 || head.interfaces >> s & 1)) ++s;
        if (s == kMaxInterfaces) break;  // more interfaces than the ring names
        names_[s] = Name{};
        std::memcpy(names_[s].data(), f->first.data(), f->first.size());
        head.interfaces |= std::uint64_t{1} << s;
        by_slot[s] = &f->second;
    }

    const std::size_t n = static_cast<std::size_t>(std::popcount(head.interfaces));
    // A sample's figures lie in one unbroken run: with write_ at 23030 and 20 figures, 23050
    // exceeds 23040, so the run starts at 0 and the last 10 places stay unused. The oldest samples
    // then go until the run is free. Evicting may bring a slot chosen above to zero uses, but its
    // name remains and is counted again below.
    std::size_t from = write_ + n > kEntries ? 0 : write_;
    while (count_ > 0 && (count_ == kSamples || pool_taken(from, n))) drop_oldest();
    if (count_ == 0) from = 0;

    head.first = static_cast<std::uint16_t>(from);
    std::size_t k = from;
    for (std::uint64_t m = head.interfaces; m; m &= m - 1) {
        const auto s = static_cast<std::size_t>(std::countr_zero(m));
        entries_[k++] = *by_slot[s];
        ++uses_[s];
    }
    write_ = k;
    // The eviction above left count_ below kSamples, so this place holds no live sample.
    heads_[(first_ + count_) % kSamples] = head;
    ++count_;
}

std::vector<Sample> Sampler::since(std::optional<std::int64_t> since) const {
    std::lock_guard lock(mutex_);
    std::vector<Sample> out;
    std::size_t i = 0;
    // With samples at 100, 105 and 110, a `since` of 105 yields only 110, 110 yields none, and 200
    // skips this search and yields all three. Stopping at the first newer sample relies on
    // append() keeping the times strictly rising.
    if (since && count_ > 0 && at(count_ - 1).t >= *since)
        while (i < count_ && at(i).t <= *since) ++i;
    out.reserve(count_ - i);
    for (; i < count_; ++i) {
        const Head& h = at(i);
        Sample s;
        s.t = h.t;
        if (h.cpu_tenths != kUnknown16) s.cpu_tenths = h.cpu_tenths;
        if (h.mem_used_kib != kUnknown32) s.mem_used = std::uint64_t{h.mem_used_kib} * 1024;
        if (h.mem_available_kib != kUnknown32) s.mem_available = std::uint64_t{h.mem_available_kib} * 1024;
        // k must advance once for each set bit, even where the figures are unknown, or later names
        // would get the wrong figures.
        std::size_t k = h.first;
        for (std::uint64_t m = h.interfaces; m; m &= m - 1) {
            const Name& name = names_[static_cast<std::size_t>(std::countr_zero(m))];
            const Entry& e = entries_[k++];
            InterfaceRate r;
            r.name.assign(name.data(), strnlen(name.data(), name.size()));
            // Bytes to bits, widened first because eight times a 32-bit rate can exceed 32 bits.
            if (e.rx != kUnknown32) r.rx_bps = std::uint64_t{e.rx} * 8;
            if (e.tx != kUnknown32) r.tx_bps = std::uint64_t{e.tx} * 8;
            if (e.errors != kUnknown32) r.errors = e.errors;
            s.interfaces.push_back(std::move(r));
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<CpuUsage> Sampler::cores() const {
    std::lock_guard lock(mutex_);
    return cores_;
}

}  // namespace webserver::backend
