/*
 * Builds the metrics page as one string, in a single pass for each call. metrics_text creates a
 * Page, adds the server's own counters from its input, then reads processor, memory, disk and
 * uptime figures from the device, and hands the text out at the end. Every metric is a family
 * header followed by its samples. A device source that gives nothing is tested before its header
 * is written, so its metric is missing altogether rather than empty.
 */
#include "backend/metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace webserver::backend {

namespace {

// Collects the text in one buffer. The caller keeps the order the format asks for: family once for
// a name, then all samples of that name.
class Page {
public:
    // The help text is written as it stands, so it must hold no line feed or backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` as written between the braces, already escaped; none when empty.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        start(name, labels);
        out_ += std::to_string(value);
        out_ += '\n';
    }
    void sample(std::string_view name, std::string_view labels, double value) {
        start(name, labels);
        char buffer[32];
        // Writes the shortest digits that read back as the same double, whatever the locale; 32
        // bytes are enough for any of them.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, ec == std::errc() ? end : buffer);
        out_ += '\n';
    }

    // Moves the buffer out, so this is the last call on a page.
    std::string take() { return std::move(out_); }

private:
    void start(std::string_view name, std::string_view labels) {
        out_ += name;
        // No labels means no braces: "name 3" as against "name{code="200"} 3".
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
    }
    std::string out_;
};

// Escapes the value but not the name, which must already be a valid label name. Label sets are
// built by joining these results with a comma.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

std::string_view protocol_name(http::Version v) {
    switch (v) {
        case http::Version::Http10: return "HTTP/1.0";
        case http::Version::Http11: return "HTTP/1.1";
        case http::Version::Http20: return "HTTP/2";
    }
    return "";
}

// The first line of /proc/stat: the time all cores spent in each mode since boot.
void cpu_seconds(Page& page, const std::filesystem::path& proc) {
    std::ifstream in(proc / "stat");
    std::string line;
    // The blank after "cpu" matters: it marks the line of all cores together, where "cpu0" would
    // be a single core.
    if (!std::getline(in, line) || line.rfind("cpu ", 0) != 0) return;
    std::istringstream fields(line.substr(4));
    // In the order of the line's columns, since each name is paired with the next number read.
    // Moving one would label the figures wrongly.
    static constexpr std::string_view kModes[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure. Leaving here avoids a bad division and a header without
    // samples.
    if (ticks <= 0) return;
    page.family("device_cpu_seconds_total", "counter", "Time all processor cores spent in each mode since boot.");
    for (std::string_view mode : kModes) {
        std::uint64_t value = 0;
        // A line with fewer columns ends the list early and keeps the modes read so far.
        if (!(fields >> value)) break;
        // The kernel counts in ticks: at 100 ticks a second, 12345 becomes 123.45.
        page.sample("device_cpu_seconds_total", label("mode", mode), double(value) / double(ticks));
    }
}

}  // namespace

std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the bytes, so a backslash added for a quote is not escaped again: a"b becomes
    // a\"b. Other bytes, UTF-8 ones included, pass unchanged.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const MetricsInput& in) {
    Page page;
    page.family("webserver_build_info", "gauge", "The running web server's version.");
    // A constant 1 whose label carries the version. The type is spelled out because a plain 1
    // would fit both overloads of sample equally well.
    page.sample("webserver_build_info", label("version", in.version), std::uint64_t{1});

    page.family("webserver_http_requests_total", "counter", "Requests answered, by protocol and status code.");
    for (const http::Statistics::Answered& a : in.server.answered)
        page.sample("webserver_http_requests_total",
                    label("protocol", protocol_name(a.version)) + "," + label("code", std::to_string(a.status)),
                    a.count);
    page.family("webserver_connections_open", "gauge", "Connections held now.");
    page.sample("webserver_connections_open", "", in.server.connections_open);
    page.family("webserver_connections_shed_total", "counter", "Connections closed to make room for another.");
    page.sample("webserver_connections_shed_total", "", in.server.connections_shed);
    page.family("webserver_connections_refused_total", "counter", "Connections turned away at a cap.");
    page.sample("webserver_connections_refused_total", "", in.server.connections_refused);

    page.family("webserver_login_attempts_total", "counter",
                "Login attempts: success, failure (wrong user or password), refused (the account may not "
                "log in now) or busy (turned away unchecked).");
    // The names and the counts share the index of LoginOutcome, so logins[2] is written as
    // "refused". A new outcome needs its place in all three.
    for (std::size_t i = 0; i < kLoginOutcomes.size(); ++i)
        page.sample("webserver_login_attempts_total", label("outcome", kLoginOutcomes[i]), in.logins[i]);

    cpu_seconds(page, in.roots.proc);

    const Memory memory = read_memory(in.roots.proc);
    // A total of zero leaves out the whole family, swap included.
    if (memory.total > 0) {
        page.family("device_memory_bytes", "gauge", "Memory and swap of the device.");
        page.sample("device_memory_bytes", label("kind", "total"), memory.total);
        page.sample("device_memory_bytes", label("kind", "available"), memory.available);
        // The amounts are unsigned: with 100 total and 120 available, a plain subtraction would
        // wrap to a huge number, so 0 is written.
        page.sample("device_memory_bytes", label("kind", "used"),
                    memory.total > memory.available ? memory.total - memory.available : 0);
        page.sample("device_memory_bytes", label("kind", "swap_total"), memory.swap_total);
        page.sample("device_memory_bytes", label("kind", "swap_free"), memory.swap_free);
    }

    const std::vector<Disk> disks = read_disks(in.roots);
    if (!disks.empty()) {
        page.family("device_filesystem_bytes", "gauge", "Size of each mounted storage file system, and what is left.");
        for (const Disk& d : disks) {
            // The mount point can hold any character a path may, and label escapes those that
            // would break the line.
            page.sample("device_filesystem_bytes", label("mount", d.mount_point) + "," + label("kind", "size"), d.total);
            page.sample("device_filesystem_bytes", label("mount", d.mount_point) + "," + label("kind", "available"),
                        d.available);
        }
    }

    if (std::optional<std::uint64_t> up = read_uptime(in.roots.proc)) {
        page.family("device_uptime_seconds", "gauge", "Time since the device booted.");
        page.sample("device_uptime_seconds", "", *up);
    }
    return page.take();
}

}  // namespace webserver::backend
