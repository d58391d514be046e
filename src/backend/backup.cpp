#include "backend/backup.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "backend/regex.hpp"
#include "util/sha256.hpp"

namespace webserver::backend {

namespace {

constexpr std::size_t kBlock = 512;

// A number in octal, zero-filled to width - 1 digits and ended by a NUL, as tar writes it.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void append_tar(std::string& out, const ArchiveMember& m, std::time_t mtime) {
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    put_octal(h.data() + 100, 8, 0644);
    put_octal(h.data() + 108, 8, 0);
    put_octal(h.data() + 116, 8, 0);
    put_octal(h.data() + 124, 12, m.data.size());
    put_octal(h.data() + 136, 12, static_cast<std::uint64_t>(mtime));
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    std::memcpy(h.data() + 265, "root", 4);
    std::memcpy(h.data() + 297, "root", 4);
    // The checksum is taken with its own field read as blanks.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h.data(), h.size());
    out.append(m.data);
    out.append((kBlock - m.data.size() % kBlock) % kBlock, '\0');
}

std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A gzip member whose deflate stream is stored blocks: the files are a few kilobytes, and a
// compressor is not worth its code here.
std::string gzip_stored(std::string_view data, std::time_t mtime) {
    std::string out = {'\x1f', '\x8b', '\x08', '\x00'};
    put_le32(out, static_cast<std::uint32_t>(mtime));
    out += '\x00';
    out += '\x03';  // Unix
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 0xffff);
        const bool last = at + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(data.substr(at, n));
        at += n;
    } while (at < data.size());
    put_le32(out, crc32(data));
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

}  // namespace

std::string tar_gz(const std::vector<ArchiveMember>& members, std::time_t mtime) {
    std::string tar;
    for (const ArchiveMember& m : members) append_tar(tar, m, mtime);
    tar.append(2 * kBlock, '\0');
    return gzip_stored(tar, mtime);
}

std::string backup_manifest(std::string_view version, const std::vector<ArchiveMember>& files) {
    std::string out = "# webserver " + std::string(version) + "\n";
    for (const ArchiveMember& f : files) out += util::sha256_hex(f.data) + "  " + f.name + "\n";
    return out;
}

Backup make_backup(const ConfigTarget& target, std::string_view version, std::time_t now) {
    const std::pair<std::string_view, const std::string&> files[] = {
        {kBackupVbrm, target.vbrm_conf},
        {kBackupPqtm8, target.pqtm8_conf},
        {kBackupNetplan, target.netplan_yaml},
    };
    std::vector<ArchiveMember> members;
    for (const auto& [name, path] : files) {
        TextResult r = read_text(path);
        if (!r.text) return {std::nullopt, path + ": " + r.error};
        members.push_back({std::string(name), std::move(*r.text)});
    }
    members.push_back({std::string(kBackupManifest), backup_manifest(version, members)});
    return {tar_gz(members, now), {}};
}

std::string backup_file_name(std::string_view host, std::time_t now) {
    std::string name;
    for (char c : host)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_')
            name += c;
    if (name.empty()) name = "switch";
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return name + "-config-" + date + ".tar.gz";
}

}  // namespace webserver::backend
