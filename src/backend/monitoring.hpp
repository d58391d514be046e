// The system monitoring report: disks, memory, processor load and services, as an HTML
// fragment whose lines end in "<br>", with a plain-text copy and a process listing saved for
// download.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backend/server_error.hpp"
#include "backend/sysinfo.hpp"

namespace webserver::backend {

struct MonitoringSetup {
    SysinfoRoots roots;
    std::filesystem::path sysinfo_log;  // the report as plain text, rewritten every time
    std::string services_command;       // its output ends the report
    std::string top_command;            // writes the process listing; its outcome is ignored
};

// Builds the report from a fresh reading of the system and runs the two commands. Fails only
// when a command cannot be started; a failed write of the plain-text copy is ignored.
Result<std::string> get_monitoring(const MonitoringSetup& setup);

// The report up to and including "=> Services:<br>", from one snapshot.
std::string report_head(const SystemInfo& info);
// Disk("/dev/sda1")[FS: ['e', 'x', 't', '4']][Type: SSD][removable: no] mounted on "/": 1/2 B
std::string disk_line(const Disk& disk);
// The shortest plain decimal that reads back as the same float: 0, 12.5, 15.2137165.
std::string format_percent(float value);

}  // namespace webserver::backend
