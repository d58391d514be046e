#include "backend/restore.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "backend/state.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

// Thrown while unpacking; becomes the refusal's text.
struct Bad {
    std::string why;
};

// Deflate (RFC 1951) decoding into `out`, which may not grow past `limit`.
class Inflater {
public:
    Inflater(std::string_view in, std::size_t limit) : in_(in), limit_(limit) {}

    std::string run() {
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            switch (bits(2)) {
            case 0: stored(); break;
            case 1: fixed(); break;
            case 2: dynamic(); break;
            default: throw Bad{"the archive is damaged (bad block type)"};
            }
        }
        return std::move(out_);
    }
    // Bytes of the input taken so far (the partial last byte counts).
    std::size_t used() const noexcept { return pos_; }

private:
    struct Huffman {
        std::array<std::uint16_t, 16> count{};
        std::vector<std::uint16_t> symbol;
    };

    unsigned bits(int n) {
        while (have_ < n) {
            if (pos_ >= in_.size()) throw Bad{"the archive is damaged (it ends too early)"};
            buf_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << have_;
            have_ += 8;
        }
        const unsigned v = buf_ & ((1u << n) - 1);
        buf_ >>= n;
        have_ -= n;
        return v;
    }

    void put(char c) {
        if (out_.size() >= limit_) throw Bad{"the archive unpacks to more than the bound"};
        out_ += c;
    }

    void stored() {
        buf_ = 0;
        have_ = 0;
        if (in_.size() - pos_ < 4) throw Bad{"the archive is damaged (it ends too early)"};
        const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in_[pos_ + i])); };
        const unsigned len = byte(0) | byte(1) << 8;
        const unsigned nlen = byte(2) | byte(3) << 8;
        if ((len ^ 0xffff) != nlen) throw Bad{"the archive is damaged (stored block length)"};
        pos_ += 4;
        if (in_.size() - pos_ < len) throw Bad{"the archive is damaged (it ends too early)"};
        for (unsigned i = 0; i < len; ++i) put(in_[pos_ + i]);
        pos_ += len;
    }

    static Huffman build(const std::uint8_t* lengths, std::size_t n) {
        Huffman h;
        h.symbol.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) ++h.count[lengths[i]];
        h.count[0] = 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left = left * 2 - h.count[len];
            if (left < 0) throw Bad{"the archive is damaged (bad code lengths)"};
        }
        std::array<std::uint16_t, 16> offs{};
        for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h.count[len];
        for (std::size_t i = 0; i < n; ++i)
            if (lengths[i]) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
        return h;
    }

    // Canonical codes, read one bit at a time: first code of each length in turn.
    unsigned decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            code |= static_cast<int>(bits(1));
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        throw Bad{"the archive is damaged (bad code)"};
    }

    void codes(const Huffman& lit, const Huffman& dist) {
        static constexpr std::uint16_t kLenBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static constexpr std::uint16_t kDistBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static constexpr std::uint8_t kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            unsigned sym = decode(lit);
            if (sym < 256) {
                put(static_cast<char>(sym));
            } else if (sym == 256) {
                return;
            } else {
                sym -= 257;
                if (sym >= 29) throw Bad{"the archive is damaged (bad length)"};
                const unsigned len = kLenBase[sym] + bits(kLenExtra[sym]);
                const unsigned d = decode(dist);
                if (d >= 30) throw Bad{"the archive is damaged (bad distance)"};
                const std::size_t distance = kDistBase[d] + bits(kDistExtra[d]);
                if (distance > out_.size()) throw Bad{"the archive is damaged (distance too far)"};
                for (unsigned i = 0; i < len; ++i) put(out_[out_.size() - distance]);
            }
        }
    }

    void fixed() {
        static const auto tables = [] {
            std::array<std::uint8_t, 288> l{};
            std::fill(l.begin(), l.begin() + 144, 8);
            std::fill(l.begin() + 144, l.begin() + 256, 9);
            std::fill(l.begin() + 256, l.begin() + 280, 7);
            std::fill(l.begin() + 280, l.end(), 8);
            std::array<std::uint8_t, 30> d{};
            d.fill(5);
            return std::pair{build(l.data(), l.size()), build(d.data(), d.size())};
        }();
        codes(tables.first, tables.second);
    }

    void dynamic() {
        const unsigned nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
        if (nlen > 286 || ndist > 30) throw Bad{"the archive is damaged (bad counts)"};
        static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, 19> cl{};
        for (unsigned i = 0; i < ncode; ++i) cl[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
        const Huffman lencode = build(cl.data(), cl.size());
        std::array<std::uint8_t, 316> lengths{};
        unsigned i = 0;
        while (i < nlen + ndist) {
            const unsigned sym = decode(lencode);
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat = 0;
            if (sym == 16) {
                if (i == 0) throw Bad{"the archive is damaged (repeat with nothing before)"};
                value = lengths[i - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            if (i + repeat > nlen + ndist) throw Bad{"the archive is damaged (too many lengths)"};
            while (repeat--) lengths[i++] = value;
        }
        if (lengths[256] == 0) throw Bad{"the archive is damaged (no end code)"};
        codes(build(lengths.data(), nlen), build(lengths.data() + nlen, ndist));
    }

    std::string_view in_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::uint32_t buf_ = 0;
    int have_ = 0;
    std::string out_;
};

std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// One gzip member and nothing after it.
std::string gunzip(std::string_view in) {
    if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
        in[2] != 8)
        throw Bad{"it is not a gzip file"};
    const unsigned flags = static_cast<unsigned char>(in[3]);
    if (flags & 0xe0) throw Bad{"it is not a gzip file"};
    std::size_t pos = 10;
    auto need = [&](std::size_t n) {
        if (pos > in.size() || in.size() - pos < n) throw Bad{"the archive is damaged (it ends too early)"};
    };
    if (flags & 4) {  // FEXTRA
        need(2);
        const std::size_t n = static_cast<unsigned char>(in[pos]) | static_cast<unsigned char>(in[pos + 1]) << 8;
        pos += 2;
        need(n);
        pos += n;
    }
    for (unsigned flag : {8u, 16u}) {  // FNAME, FCOMMENT: NUL-terminated
        if (!(flags & flag)) continue;
        const std::size_t end = in.find('\0', pos);
        if (end == std::string_view::npos) throw Bad{"the archive is damaged (it ends too early)"};
        pos = end + 1;
    }
    if (flags & 2) {  // FHCRC
        need(2);
        pos += 2;
    }
    need(8);
    Inflater inflater(in.substr(pos), kMaxBackupUnpacked);
    std::string out = inflater.run();
    pos += inflater.used();
    need(8);
    if (le32(in, pos) != crc32(out) || le32(in, pos + 4) != static_cast<std::uint32_t>(out.size()))
        throw Bad{"the archive is damaged (checksum)"};
    if (pos + 8 != in.size()) throw Bad{"the archive has data after its end"};
    return out;
}

std::optional<std::uint64_t> octal(std::string_view field) {
    std::uint64_t v = 0;
    bool digits = false;
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v > (std::uint64_t(1) << 60)) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < field.size(); ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    if (!digits) return std::nullopt;
    return v;
}

std::vector<ArchiveMember> untar(std::string_view tar) {
    constexpr std::size_t kBlock = 512;
    std::vector<ArchiveMember> members;
    std::size_t pos = 0;
    for (;;) {
        if (tar.size() - pos < kBlock) throw Bad{"the archive is damaged (no end of archive)"};
        const std::string_view h = tar.substr(pos, kBlock);
        if (h.find_first_not_of('\0') == std::string_view::npos) return members;
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
        if (octal(h.substr(148, 8)) != sum) throw Bad{"the archive is damaged (a member's header)"};
        const std::string_view name_field = h.substr(0, 100);
        const std::string name(name_field.substr(0, name_field.find('\0')));
        const char type = h[156];
        if (type != '0' && type != '\0') throw Bad{"member " + util::utf8::lossy(name) + " is not a plain file"};
        if (h.substr(257, 5) == "ustar" && h[345] != '\0')
            throw Bad{"member " + util::utf8::lossy(name) + " has a path"};
        const auto size = octal(h.substr(124, 12));
        if (!size) throw Bad{"the archive is damaged (a member's size)"};
        if (*size > kMaxBackupMember) throw Bad{"member " + util::utf8::lossy(name) + " is too large"};
        pos += kBlock;
        if (tar.size() - pos < *size) throw Bad{"the archive is damaged (it ends too early)"};
        members.push_back({name, std::string(tar.substr(pos, *size))});
        pos += (*size + kBlock - 1) / kBlock * kBlock;
        if (pos > tar.size()) throw Bad{"the archive is damaged (it ends too early)"};
    }
}

// The first line among the ones the actions rewrite that `text` lacks, or nullopt.
std::optional<std::string> missing_line(std::string_view name, std::string_view text) {
    std::vector<std::pair<bool, std::string>> lines;
    if (name == kBackupVbrm) {
        lines.emplace_back(read_rest_of_line(text, lines::kLeaveTime).has_value(), "LEAVE_TIME line");
        for (int p = 0; p < kPortCount; ++p) {
            const int index = p + multipart::kVlanLineOffset;
            lines.emplace_back(read_static_vlans(text, index).has_value(),
                               "StaticVlanIds[" + std::to_string(index) + "] line");
            lines.emplace_back(read_flag(text, lines::mvrp_flag(p)).has_value(),
                               "MVRP_ENABLE flag of port " + std::to_string(p));
            lines.emplace_back(read_flag(text, lines::msrp_flag(p)).has_value(),
                               "MSRP_ENABLE flag of port " + std::to_string(p));
        }
    } else if (name == kBackupPqtm8) {
        lines.emplace_back(read_rest_of_line(text, lines::kPtpThreshold).has_value(),
                           "CONF_NEIGHBOR_PROPDELAY_THRESH line");
        for (int p = 0; p < kPortCount; ++p)
            lines.emplace_back(read_flag(text, lines::ptp_flag(p)).has_value(),
                               "CONF_PTP_PORT_ENABLED flag of port " + std::to_string(p));
    } else {
        const auto eth1 = read_eth1(text);
        lines.emplace_back(eth1 && !eth1->mode.empty(), "eth1 block");
    }
    for (auto& [present, what] : lines)
        if (!present) return what;
    return std::nullopt;
}

std::map<std::string, std::string> read_manifest(std::string_view text) {
    std::map<std::string, std::string> sums;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() < 67 || line.substr(64, 2) != "  " ||
            line.substr(0, 64).find_first_not_of("0123456789abcdef") != std::string_view::npos)
            throw Bad{"the manifest has a line that is not a checksum"};
        const std::string name(line.substr(66));
        if (!sums.emplace(name, std::string(line.substr(0, 64))).second)
            throw Bad{"the manifest names " + name + " twice"};
    }
    return sums;
}

}  // namespace

Unpacked untar_gz(std::string_view archive) {
    try {
        if (archive.size() > kMaxBackupArchive) throw Bad{"the archive is larger than a backup can be"};
        return {untar(gunzip(archive)), {}};
    } catch (Bad& bad) {
        return {std::nullopt, std::move(bad.why)};
    }
}

Checked check_backup(std::string_view archive) {
    Unpacked unpacked = untar_gz(archive);
    if (!unpacked.members) return {std::nullopt, std::move(unpacked.error)};
    try {
        const std::string_view names[] = {kBackupVbrm, kBackupPqtm8, kBackupNetplan, kBackupManifest};
        std::map<std::string, std::string> files;
        for (ArchiveMember& m : *unpacked.members) {
            if (std::find(std::begin(names), std::end(names), m.name) == std::end(names))
                throw Bad{"member " + util::utf8::lossy(m.name) + " does not belong in a backup"};
            if (!util::utf8::is_valid(m.data)) throw Bad{"member " + m.name + " is not valid UTF-8"};
            if (!files.emplace(m.name, std::move(m.data)).second)
                throw Bad{"member " + m.name + " is there twice"};
        }
        for (std::string_view name : names)
            if (!files.contains(std::string(name))) throw Bad{"member " + std::string(name) + " is missing"};
        const auto sums = read_manifest(files[std::string(kBackupManifest)]);
        for (std::string_view n : {kBackupVbrm, kBackupPqtm8, kBackupNetplan}) {
            const std::string name(n);
            const auto sum = sums.find(name);
            if (sum == sums.end()) throw Bad{"the manifest has no checksum of " + name};
            if (sum->second != util::sha256_hex(files[name]))
                throw Bad{name + " does not match its checksum in the manifest"};
            if (auto missing = missing_line(name, files[name]))
                throw Bad{name + " lacks the " + *missing};
        }
        if (sums.size() != 3) throw Bad{"the manifest names a file that is not in a backup"};
        return {RestorePlan{files[std::string(kBackupVbrm)], files[std::string(kBackupPqtm8)],
                            files[std::string(kBackupNetplan)]},
                {}};
    } catch (Bad& bad) {
        return {std::nullopt, std::move(bad.why)};
    }
}

namespace {

// The run of whole lines in which `before` and `after` differ, with one line of context when
// a side would otherwise be empty (so that the run can be found again).
std::optional<LineChange> changed_lines(const std::string& file, std::string_view before, std::string_view after) {
    if (before == after) return std::nullopt;
    auto split = [](std::string_view t) {
        std::vector<std::string_view> v;
        for (;;) {
            const std::size_t nl = t.find('\n');
            v.push_back(t.substr(0, nl));
            if (nl == std::string_view::npos) return v;
            t.remove_prefix(nl + 1);
        }
    };
    const auto a = split(before), b = split(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    if (head == a.size() - tail || head == b.size() - tail) {
        if (head > 0)
            --head;
        else
            --tail;
    }
    auto join = [](const std::vector<std::string_view>& v, std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out.append(i > from ? "\n" : "").append(v[i]);
        return out;
    };
    return LineChange{file, join(a, head, a.size() - tail), join(b, head, b.size() - tail)};
}

}  // namespace

Preview preview_restore(const RestorePlan& plan, const ConfigTarget& target) {
    Preview preview;
    const std::pair<const std::string&, const std::string&> files[] = {
        {target.vbrm_conf, plan.vbrm}, {target.pqtm8_conf, plan.pqtm8}, {target.netplan_yaml, plan.netplan}};
    for (const auto& [path, text] : files) {
        TextResult now = read_text(path);
        if (!now.text) {
            preview.error = path + ": " + now.error;
            return preview;
        }
        if (auto c = changed_lines(path, *now.text, text)) preview.changes.push_back(std::move(*c));
        preview.current.push_back(std::move(*now.text));
    }
    return preview;
}

}  // namespace webserver::backend
