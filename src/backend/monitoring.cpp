#include "backend/monitoring.hpp"

#include <charconv>
#include <fstream>
#include <mutex>

#include "backend/command.hpp"
#include "backend/page_text.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

// "\u{7f}"
void append_hex(std::string& out, unsigned value) {
    char buf[16] = {'\\', 'u', '{'};
    char* end = std::to_chars(buf + 3, buf + sizeof buf - 1, value, 16).ptr;
    *end++ = '}';
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// One character of a quoted string or character literal, escaped as a debugging aid would
// write it: the quote, the backslash and control characters get a backslash. The page shows
// the text as HTML, so markup characters become entities: a mount point is whatever name a
// medium was mounted under.
void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case U'\0': out += "\\0"; return;
    case '&': out += "&amp;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        append_hex(out, static_cast<unsigned>(c));
    } else {
        util::utf8::append(out, c);
    }
}

// A path as a double-quoted string. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted_text(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < bytes.size();)
        append_escaped(out, util::utf8::next_code_point_lossy(bytes, pos), '"');
    out += "\"";
    return out;
}

// Each byte of the type name as a character literal: ['e', 'x', 't', '4'].
std::string char_list(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += '\'';
        append_escaped(out, static_cast<unsigned char>(bytes[i]), '\'');
        out += '\'';
    }
    out += "]";
    return out;
}

std::string kind_text(const StorageKind& k) {
    switch (k.kind) {
    case StorageKind::Kind::Hdd: return "HDD";
    case StorageKind::Kind::Ssd: return "SSD";
    case StorageKind::Kind::Unknown: break;
    }
    return "Unknown(" + std::to_string(k.code) + ")";
}

// Whatever the kernel counted, a used amount is never below zero.
std::uint64_t used(std::uint64_t total, std::uint64_t left) { return total > left ? total - left : 0; }

// Concurrent reports would interleave their writes of the same two files.
std::mutex report_files;

}  // namespace

std::string format_percent(float value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

std::string disk_line(const Disk& d) {
    std::string out = "Disk(";
    out.append(quoted_text(d.device))
        .append(")[FS: ")
        .append(char_list(d.fs_type))
        .append("][Type: ")
        .append(kind_text(d.kind))
        .append("][removable: ")
        .append(d.removable ? "yes" : "no")
        .append("] mounted on ")
        .append(quoted_text(d.mount_point))
        .append(": ")
        .append(std::to_string(d.available))
        .append("/")
        .append(std::to_string(d.total))
        .append(" B");
    return out;
}

std::string report_head(const SystemInfo& info) {
    std::string out = "System Monitoring: <br>=> disks:<br>";
    for (const Disk& d : info.disks) out.append(disk_line(d)).append("<br>");
    const Memory& m = info.memory;
    out.append("=> RAM usage:<br>");
    out.append("total memory: ").append(std::to_string(m.total)).append(" bytes<br>");
    out.append("used memory : ").append(std::to_string(used(m.total, m.available))).append(" bytes<br>");
    out.append("total swap  : ").append(std::to_string(m.swap_total)).append(" bytes<br>");
    out.append("used swap   : ").append(std::to_string(used(m.swap_total, m.swap_free))).append(" bytes<br>");
    out.append("=> CPU usage:<br>");
    for (const CpuUsage& c : info.cpus)
        out.append(c.name).append(": ").append(format_percent(c.percent)).append("%<br>");
    out.append("=> Services:<br>");
    return out;
}

Result<std::string> get_monitoring(const MonitoringSetup& setup) {
    std::string report = report_head(read_system_info(setup.roots));
    auto services = cmd_stdout(setup.services_command);
    if (!services) return services.error();
    report += lf_to_br(services.value());

    std::lock_guard lock(report_files);
    {
        std::ofstream log(setup.sysinfo_log, std::ios::binary | std::ios::trunc);
        log << br_to_lf(report);  // a failed write leaves the page as it is
    }
    if (auto top = cmd(setup.top_command); !top) return top.error();
    return report;
}

}  // namespace webserver::backend
