#include "backend/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/respond.hpp"
#include "backend/webserver_update.hpp"
#include "util/shell.hpp"

namespace webserver::backend {

namespace fs = std::filesystem;

namespace {

// Looked up following symbolic links, as the installation scripts will open it.
bool present(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

// Upper-case hex digits with blanks removed; empty when anything else is in it.
std::string hex_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        out.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return out;
}

// The AVB script reports trouble on standard error; dpkg's note about a configuration file
// replaced as asked is no trouble.
bool installed(std::string_view script_stderr) {
    return script_stderr.empty() ||
           script_stderr.find("Installing new config file as you requested.") != std::string_view::npos;
}

http::Response landing_page(std::string_view message, Outcome outcome) {
    return respond_refer(message, "/landing", outcome);
}

}  // namespace

bool may_store(bool privileged, std::string_view filename) noexcept {
    if (privileged) return true;
    return filename == kAvbEncryptedPackage || filename == kAvbPackage || filename == kWebserverPackage;
}

bool unsigned_refused(const PackagePlaces& places, bool privileged, std::string_view filename) noexcept {
    return !privileged && !places.allow_unsigned && filename == kAvbPackage;
}

bool keeps_file(const PackagePlaces& places, bool privileged, std::string_view filename) noexcept {
    return may_store(privileged, filename) && !unsigned_refused(places, privileged, filename);
}

bool signer_check(std::string_view status, std::string_view fingerprint) {
    const std::string expected = hex_digits(fingerprint);
    if (expected.size() != 20 && expected.size() != 40) return false;

    // Any signature that is not good, and any failure to decrypt or to prove integrity, fails
    // the whole package: a good signature beside them proves nothing about what was installed.
    static constexpr std::string_view kFatal[] = {
        "BADSIG", "ERRSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "DECRYPTION_FAILED", "BADMDC", "FAILURE",
    };
    bool good = false;
    bool ours = false;
    while (!status.empty()) {
        const std::size_t eol = std::min(status.find('\n'), status.size());
        std::string_view line = status.substr(0, eol);
        status.remove_prefix(std::min(eol + 1, status.size()));
        if (!line.starts_with("[GNUPG:] ")) continue;
        const auto w = words(line.substr(9));
        if (w.empty()) continue;
        if (std::find(std::begin(kFatal), std::end(kFatal), w[0]) != std::end(kFatal)) return false;
        if (w[0] == "GOODSIG") good = true;
        if (w[0] == "VALIDSIG" && w.size() >= 2) {
            // VALIDSIG <signing key fpr> ... <primary key fpr>: the primary comes tenth, and
            // only then; a signature by a primary key may leave it out.
            const std::string primary = hex_digits(w.size() >= 11 ? w[10] : w[1]);
            if (primary.size() >= expected.size() && primary.compare(0, expected.size(), expected) == 0 &&
                (expected.size() == 20 || primary.size() == 40))
                ours = true;
        }
    }
    return good && ours;
}

std::unique_lock<std::mutex> lock_packages() {
    static std::mutex packages;
    return std::unique_lock<std::mutex>(packages);
}

StoreResult try_upload(const PackagePlaces& places, bool privileged, std::string_view filename,
                       util::StagedFile file) {
    if (!keeps_file(places, privileged, filename)) return StoreFailure{ServerError::Kind::InvalidUploadFilename};
    return upload(places, filename, std::move(file));  // fails only with IOError
}

StoreResult try_upload(const PackagePlaces& places, bool privileged, std::string_view filename,
                       std::string_view data) {
    if (!keeps_file(places, privileged, filename)) return StoreFailure{ServerError::Kind::InvalidUploadFilename};
    return upload(places, filename, data);
}

StoreResult upload(const PackagePlaces& places, std::string_view filename, util::StagedFile file) {
    if (Result<> r = cmd(places.remount); !r) return StoreFailure{r.error(), true};
    const bool encrypted = filename == kAvbEncryptedPackage;
    // A new encrypted package makes the earlier decrypted one stale, even if this one never
    // gets stored.
    if (encrypted) remove_file(places.dir / kAvbPackage);
    if (std::error_code ec = file.commit(filename)) return StoreFailure{ServerError::io(ec)};
    Stored stored;
    if (encrypted) {
        Result<bool> checked = decrypt(places);
        if (!checked) return StoreFailure{checked.error(), true};
        stored.signature = checked.value();
    }
    return stored;
}

std::optional<std::string_view> store_failure_reason(const ServerError& error) noexcept {
    const std::error_code cause = error.cause();
    if (cause == std::errc::no_space_on_device || cause == std::error_code(EDQUOT, std::system_category()))
        return "no space left on the device";
    return std::nullopt;
}

StoreResult upload(const PackagePlaces& places, std::string_view filename, std::string_view data) {
    util::StagedFile file(places.dir);
    file.append(data);
    return upload(places, filename, std::move(file));
}

Result<bool> decrypt(const PackagePlaces& places) {
    const fs::path target = places.dir / kAvbPackage;
    remove_file(target);

    // gpg writes into a directory of our own, so nothing planted can redirect its output and
    // nothing half-written ever sits where the installer looks.
    std::string private_dir = (places.dir / ".kt9avb-decrypt.XXXXXX").native();
    if (::mkdtemp(private_dir.data()) == nullptr) return ServerError::last_os_error();
    const fs::path output = fs::path(private_dir) / kAvbPackage;

    // Status lines alone go to standard output: the signer is never read from gpg's messages.
    std::string line = places.gpg;
    line += " --batch --no-tty --yes --no-auto-key-retrieve --faked-system-time ";
    line += kSignatureDate;
    line += " --status-fd 1 --output " + util::shell_quote(output.native());
    line += " --decrypt " + util::shell_quote((places.dir / kAvbEncryptedPackage).native());
    Result<std::string> status = cmd_stdout(line);

    bool passed = status && signer_check(status.value(), places.fingerprint);
    if (passed && ::rename(output.c_str(), target.c_str()) != 0) passed = false;
    remove_file(output);
    ::rmdir(private_dir.c_str());
    if (!status) return status.error();
    return passed;
}

Result<http::Response> update(const PackagePlaces& places, bool ready) {
    if (Result<> r = cmd(places.remount); !r) return r.error();
    const fs::path encrypted = places.dir / kAvbEncryptedPackage;
    if (ready && present(places.dir / kAvbPackage)) {
        Result<std::string> err = cmd_stderr(places.avb_script);
        if (!err) return err.error();
        if (installed(err.value())) return landing_page("Update successful!", Outcome::Success);
        return landing_page("Update failed!", Outcome::Failure);
    }
    if (present(encrypted)) {
        Result<std::string> listing = cmd_stdout("ls -l " + util::shell_quote(encrypted.native()));
        if (!listing) return listing.error();
        return landing_page("Decryption failed!\n" + listing.value(), Outcome::Failure);
    }
    return landing_page("File transmission failed", Outcome::Failure);
}

namespace {

std::string refusal_reason(const CommandRun& run) {
    // The script's last word is its reason: "updatews: refused: not a gzip tar archive".
    std::string_view err = run.err;
    while (!err.empty() && err.back() == '\n') err.remove_suffix(1);
    std::string_view last = err.substr(err.rfind('\n') == std::string_view::npos ? 0 : err.rfind('\n') + 1);
    for (std::string_view prefix : {"updatews: refused: ", "updatews: "})
        if (last.starts_with(prefix)) return std::string(last.substr(prefix.size()));
    if (!last.empty()) return std::string(last);
    if (run.signal != 0) return "the update script was stopped by signal " + std::to_string(run.signal);
    return "the update script failed with status " + std::to_string(run.exit_status);
}

}  // namespace

Result<http::Response> updatews(const PackagePlaces& places) {
    if (Result<> r = cmd(places.remount); !r) return r.error();
    if (!present(places.dir / kWebserverPackage))
        return respond_refer("File transmission failed!", "/update", Outcome::Failure);
    Result<CommandRun> run = cmd_run(places.webserver_script);
    if (!run) return run.error();
    // A refused bundle restarts nothing: the page must not wait for a server that stays.
    if (!run.value().succeeded())
        return respond_refer("Server not updated: " + html_escape(refusal_reason(run.value())) + ".",
                             "/update/webserver", Outcome::Failure);
    http::Response r = respond_refer("Updating server!", "/logout", Outcome::Success);
    if (auto ticket = printed_ticket(run.value().out)) r.headers().set(kUpdateTicketField, *ticket);
    return r;
}

}  // namespace webserver::backend
