// The configuration actions: static VLAN, port settings, Milan mode and the address mode of
// eth1. Each rewrites daemon configuration files and restarts what reads them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/command.hpp"
#include "backend/history.hpp"
#include "backend/server_error.hpp"
#include "http/message.hpp"
#include "multipart/form_records.hpp"

namespace webserver::backend {

// What the actions touch: the configuration files and the runner of their fixed command lines.
// src/main passes the device's own; tests pass files of a temporary directory and a recorder.
struct ConfigTarget {
    std::string vbrm_conf;     // "/etc/vbrm.conf"
    std::string pqtm8_conf;    // "/etc/pqtm8.conf"
    std::string netplan_yaml;  // "/etc/netplan/01-eth1.yaml"
    std::function<Result<>(std::string_view command_line)> run;  // cmd on the device
    std::string register_device = {};  // "/dev/mem": the SFP speed's register
};

inline constexpr std::string_view kRestartCommand = "systemctl restart {vbrm,pqtm8,rstpd}";
inline constexpr std::string_view kNetplanCommand = "netplan generate; netplan apply";

// The actions of the table in actions.hpp, by their records. Each returns the page to send, or
// the ServerError its handler turns into a failure page, and adds the lines it changed to
// `changes` (also those made before a failure).
Result<http::Response> configure_vlan(const multipart::MultipartRequestVLAN& form,
                                      const ConfigTarget& target,
                                      std::vector<LineChange>* changes = nullptr);
// Every field is checked before the first rewrite; a failed rewrite ends the action.
Result<http::Response> configure_ports(const multipart::MultipartRequestPort& form,
                                       const ConfigTarget& target,
                                       std::vector<LineChange>* changes = nullptr);
Result<http::Response> switch_avnu_milan(const multipart::MultipartRequestLeaveTime& form,
                                         const ConfigTarget& target,
                                         std::vector<LineChange>* changes = nullptr);
// The static address is written in canonical dotted-quad form.
Result<http::Response> switch_dhcp_static(const multipart::MultipartRequestIpAddr& form,
                                          const ConfigTarget& target,
                                          std::vector<LineChange>* changes = nullptr);

struct ChangeRecord;

// Puts back the "before" lines of `entry` when each line still reads as its "after"; otherwise
// writes nothing and the page names the line that changed since. Only the three files of
// `target` are ever written, all of them or none, through the journal of `record` (see
// journal.hpp), which also records it in the history as `action`. Restarts the daemons when
// their files changed and runs netplan when its file did.
Result<http::Response> revert_entry(const HistoryEntry& entry, const ConfigTarget& target, ChangeRecord& record,
                                    std::string_view action = "revert");

// Whether revert_entry may put `entry` back: it changed lines, and only of the target's files
// (a web-server rollback names the installation instead).
bool revertable(const HistoryEntry& entry, const ConfigTarget& target);

// & < > " ' as character references.
std::string html_escape(std::string_view text);

}  // namespace webserver::backend
