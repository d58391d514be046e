#include "backend/restore.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <new>

#include "backend/state.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

// Thrown while unpacking; becomes the refusal's text.
struct Bad {
    std::string why;
};

struct ReadFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// The upload as libarchive's input, handed out in small pieces so that the bound on the
// unpacked stream is checked after every kilobyte of input (a megabyte unpacked at most), also
// while libarchive reads or skips headers on its own.
struct Source {
    std::string_view rest;
    bool over_bound = false;
};
constexpr std::size_t kPiece = 1024;

la_ssize_t next_piece(archive* a, void* source, const void** buffer) {
    Source& s = *static_cast<Source*>(source);
    // Filter 0 is the gzip filter: its position is what the tar reader has taken unpacked.
    if (archive_filter_bytes(a, 0) > static_cast<la_int64_t>(kMaxBackupUnpacked)) {
        s.over_bound = true;
        archive_set_error(a, EFBIG, "unpacked bound");
        return ARCHIVE_FATAL;
    }
    const std::size_t n = std::min(s.rest.size(), kPiece);
    *buffer = s.rest.data();
    s.rest.remove_prefix(n);
    return static_cast<la_ssize_t>(n);
}

std::vector<ArchiveMember> untar(std::string_view in) {
    const std::unique_ptr<archive, ReadFree> owner(archive_read_new());
    archive* a = owner.get();
    if (!a) throw std::bad_alloc();
    // Tar in gzip and nothing else: no other compression, no other archive format.
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    Source source{in};
    const auto failed = [&] {
        if (source.over_bound) return Bad{"the archive unpacks to more than the bound"};
        const char* why = archive_error_string(a);
        return Bad{"the archive is damaged (" + std::string(why ? why : "unreadable") + ")"};
    };
    // Opening already unpacks the start of the gzip stream and looks for tar in it. The filter
    // is then gzip; none when the upload does not start as gzip; or gone when the stream
    // failed to unpack, and libarchive's error says how.
    const int opened = archive_read_open(a, &source, nullptr, next_piece, nullptr);
    if (archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) {
        // libarchive takes a gzip header it cannot read whole for no gzip at all.
        if (in.starts_with("\x1f\x8b"))
            throw Bad{"the archive is damaged (its gzip header is invalid or ends too early)"};
        throw Bad{"it is not a gzip file"};
    }
    if (opened != ARCHIVE_OK) throw failed();

    std::vector<ArchiveMember> members;
    for (;;) {
        archive_entry* e = nullptr;
        const int status = archive_read_next_header(a, &e);
        if (status == ARCHIVE_EOF) return members;
        // A warning too: it means a header libarchive could read only in part.
        if (status != ARCHIVE_OK) throw failed();
        const char* path = archive_entry_pathname(e);
        const std::string name = util::utf8::lossy(path ? path : "");
        if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_sparse_count(e) > 0)
            throw Bad{"member " + name + " is not a plain file"};
        if (name.find('/') != std::string::npos) throw Bad{"member " + name + " has a path"};
        // The tar stream up to the end of this member (its header may not count as taken
        // yet), as the header declares it: refused before a byte of it is unpacked.
        const la_int64_t size = archive_entry_size(e);
        const auto bound = static_cast<la_int64_t>(kMaxBackupUnpacked);
        if (size < 0 || size > bound || archive_filter_bytes(a, 0) + 512 + (size + 511) / 512 * 512 > bound)
            throw Bad{"the archive unpacks to more than the bound"};
        if (static_cast<std::uint64_t>(size) > kMaxBackupMember) throw Bad{"member " + name + " is too large"};
        std::string data(static_cast<std::size_t>(size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            const la_ssize_t n = archive_read_data(a, data.data() + got, data.size() - got);
            if (n < 0) throw failed();
            if (n == 0) throw Bad{"the archive is damaged (it ends too early)"};
            got += static_cast<std::size_t>(n);
        }
        members.push_back({path ? path : "", std::move(data)});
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
        return {untar(archive), {}};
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
