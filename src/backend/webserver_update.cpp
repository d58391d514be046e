/*
 * Turns the text that updates leave behind into checked values: a key-value record, a ticket found
 * in command output, and the version on a manifest's first line. Each parser returns nullopt
 * rather than a partial result when a required piece is missing. A parsed record can then be
 * turned into a history entry describing a rollback.
 */
#include "backend/webserver_update.hpp"

#include "backend/regex.hpp"

namespace webserver::backend {

namespace {

constexpr std::string_view kManifestHead = "# WebserverZQ417 ";

}  // namespace

std::optional<UpdateRecord> parse_update_record(std::string_view text) {
    UpdateRecord r;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Without a final newline, nl + 1 would wrap to 0, consume nothing and loop forever, so
        // the last line takes the rest. `line` stays valid because only the view moves.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, sp);
        // Only the first space separates, so "state rolled back" yields "rolled back".
        std::string value(line.substr(sp + 1));
        // The first of each key counts, as the scripts read it.
        std::string* field = key == "ticket"    ? &r.ticket
                             : key == "version" ? &r.version
                             : key == "state"   ? &r.state
                             : key == "reason"  ? &r.reason
                             : key == "time"    ? &r.time
                                                : nullptr;
        // An empty value doesn't claim its field; a later line with the same key can still fill
        // it.
        if (field && field->empty()) *field = std::move(value);
    }
    if (r.ticket.empty() || r.state.empty()) return std::nullopt;
    return r;
}

std::optional<UpdateRecord> read_update_record(std::string_view path) {
    TextResult r = read_text(path);
    if (!r.text) return std::nullopt;
    return parse_update_record(*r.text);
}

std::optional<std::string> printed_ticket(std::string_view out) {
    while (!out.empty()) {
        const std::size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
        if (!line.starts_with("ticket ")) continue;
        line.remove_prefix(7);
        // A malformed ticket line is passed over and the scan goes on, so the first well-formed
        // one wins.
        if (line.size() == 32 && line.find_first_not_of("0123456789abcdef") == std::string_view::npos)
            return std::string(line);
    }
    return std::nullopt;
}

std::optional<std::string> manifest_version(std::string_view manifest) {
    if (!manifest.starts_with(kManifestHead)) return std::nullopt;
    manifest.remove_prefix(kManifestHead.size());
    const std::string_view version = manifest.substr(0, manifest.find('\n'));
    // A trailing blank or the '\r' of a CRLF line rejects the version instead of being trimmed.
    if (version.empty() || version.find_first_of(" \t\r") != std::string_view::npos) return std::nullopt;
    return std::string(version);
}

RollbackEntry rollback_entry(const UpdateRecord& record, std::string_view installation,
                             std::string_view answering) {
    // Version "1.0.9" with reason "timeout" becomes "1.0.9 (timeout)".
    std::string tried = record.version.empty() ? "unknown" : record.version;
    if (!record.reason.empty()) tried += " (" + record.reason + ")";
    return {record.ticket, std::string(kRollbackAction), {{std::string(installation), tried, std::string(answering)}}};
}

}  // namespace webserver::backend
