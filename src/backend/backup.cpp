/*
 * Packs the configuration files into a compressed archive held entirely in a string. The backup
 * first reads each file, then derives a manifest from the bytes just read, and only then hands all
 * members to the archive writer, so the checksums describe exactly what is packed. Writer failures
 * travel as exceptions up to the backup function, which turns them into an error text.
 */
#include "backend/backup.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "backend/regex.hpp"
#include "util/sha256.hpp"

namespace webserver::backend {

namespace {

struct WriteFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// libarchive passes each block of compressed output here, with `out` being the string given to
// archive_write_open. Returning the full length reports the block as consumed.
la_ssize_t append(archive*, void* out, const void* buffer, std::size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Even ARCHIVE_WARN throws, so an archive written with a warning is never returned.
void check(archive* a, int status) {
    if (status != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        throw std::runtime_error(std::string("the archive cannot be written: ") + (why ? why : "unknown error"));
    }
}

}  // namespace

std::string tar_gz(const std::vector<ArchiveMember>& members, std::time_t mtime) {
    std::string out;
    // Declared after `out` so that it is destroyed first: freeing an archive that is still open
    // can flush through `append` into the string.
    const std::unique_ptr<archive, WriteFree> owner(archive_write_new());
    archive* a = owner.get();
    if (!a) throw std::bad_alloc();
    check(a, archive_write_set_format_ustar(a));
    check(a, archive_write_add_filter_gzip(a));
    // No time in the gzip header, so the same files and time give the same bytes.
    check(a, archive_write_set_filter_option(a, "gzip", "timestamp", nullptr));
    // The default pads the compressed stream with zeros to a tape block; gzip calls that
    // trailing garbage.
    check(a, archive_write_set_bytes_in_last_block(a, 1));
    check(a, archive_write_open(a, &out, nullptr, append, nullptr));
    const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) throw std::bad_alloc();
    for (const ArchiveMember& m : members) {
        archive_entry_clear(entry.get());
        archive_entry_set_pathname(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The tar header precedes the data and carries the size, so it must be known before the
        // header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.data.size()));
        archive_entry_set_mtime(entry.get(), mtime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_uname(entry.get(), "root");
        archive_entry_set_gname(entry.get(), "root");
        check(a, archive_write_header(a, entry.get()));
        // A short write counts as a failure too; the fixed status makes `check` throw.
        if (archive_write_data(a, m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
            check(a, ARCHIVE_FATAL);
    }
    // Closing writes the end of the tar and the gzip trailer into `out`, so it must come before
    // the return, and its failure is checked here.
    check(a, archive_write_close(a));
    return out;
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
    // The manifest is computed before it is appended, so it does not list itself.
    members.push_back({std::string(kBackupManifest), backup_manifest(version, members)});
    try {
        return {tar_gz(members, now), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string backup_file_name(std::string_view host, std::time_t now) {
    std::string name;
    // Other characters are dropped, not replaced: "sw 1/a" becomes "sw1a".
    for (char c : host)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_')
            name += c;
    if (name.empty()) name = "switch";
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The date is in UTC; "2026-12-15" takes 11 bytes with its terminator.
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return name + "-config-" + date + ".tar.gz";
}

}  // namespace webserver::backend
