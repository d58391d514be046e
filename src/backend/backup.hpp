// The configuration as one .tar.gz file: the three configuration files and a manifest with
// the web server's version and each file's SHA-256, built in memory (no shell, no tar).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.hpp"

namespace webserver::backend {

struct ArchiveMember {
    std::string name;
    std::string data;
    friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

// A gzip-compressed POSIX (ustar) tar archive of plain files, mode 0644, owned by root, each
// with `mtime`. Throws only when memory runs out or a name does not fit a tar header.
std::string tar_gz(const std::vector<ArchiveMember>& members, std::time_t mtime);

// The members' names in the archive, in this order, each with the file of the target it is.
inline constexpr std::string_view kBackupVbrm = "vbrm.conf";
inline constexpr std::string_view kBackupPqtm8 = "pqtm8.conf";
inline constexpr std::string_view kBackupNetplan = "01-eth1.yaml";
inline constexpr std::string_view kBackupManifest = "MANIFEST";

// "# webserver <version>" and one "<sha256>  <name>" line per file (sha256sum's form).
std::string backup_manifest(std::string_view version, const std::vector<ArchiveMember>& files);

// The archive of the three files as they are now, or the reason one cannot be read.
struct Backup {
    std::optional<std::string> archive;
    std::string error;
};
Backup make_backup(const ConfigTarget& target, std::string_view version, std::time_t now);

// "<host>-config-2026-12-15.tar.gz"; the host name keeps only letters, digits, '.', '-', '_'.
std::string backup_file_name(std::string_view host, std::time_t now);

}  // namespace webserver::backend
