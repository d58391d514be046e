// Software packages: storing an uploaded file, decrypting and checking the AVB package, and
// running the installation scripts.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/server_error.hpp"
#include "http/message.hpp"
#include "util/staged_file.hpp"

namespace webserver::backend {

// The package names the system knows, exact and case-sensitive.
inline constexpr std::string_view kAvbPackage = "kt9avb-armada_arm64.deb";
inline constexpr std::string_view kAvbEncryptedPackage = "kt9avb-armada_arm64.deb.gpg";
inline constexpr std::string_view kWebserverPackage = "WebserverZQ417.tar.gz";
// Any uploaded name containing it leads to the AVB installation.
inline constexpr std::string_view kAvbStem = "kt9avb-armada_arm64";

// Where packages are stored and what acts on them. src/main passes the device's; tests pass a
// temporary directory and harmless commands.
struct PackagePlaces {
    std::filesystem::path dir;     // where uploads are stored ("/tmp")
    std::string remount;           // command line that makes the root file system writable
    std::string avb_script;        // command line installing dir/kAvbPackage
    std::string webserver_script;  // command line installing dir/kWebserverPackage
    std::string gpg;               // the gpg program (name on PATH or path)
    std::string fingerprint;       // primary fingerprint of the signing key (20 or 40 hex digits)
    bool allow_unsigned = false;   // whether an ordinary user's plain kAvbPackage is installed
    // The web-server update: the installation it replaces, the tree this server runs from (its
    // MANIFEST), and the update's record beside the installation.
    std::string installation;
    std::string manifest;
    std::string update_record;
};

// The date signatures and keys are judged at; the system clock is never changed for it.
inline constexpr std::string_view kSignatureDate = "20231010T000000";

// Whether a user may store a file of this name: the privileged user any plain name, everyone
// else the three package names.
bool may_store(bool privileged, std::string_view filename) noexcept;

// Whether the upload is the plain AVB package of a user other than the privileged user while
// the build installs signed packages only: it is neither stored nor installed.
bool unsigned_refused(const PackagePlaces& places, bool privileged, std::string_view filename) noexcept;
// Whether the upload's file is kept to be stored: may_store, less the unsigned package refused.
bool keeps_file(const PackagePlaces& places, bool privileged, std::string_view filename) noexcept;

// Whether gpg's status lines (from --status-fd) show the package signed by `fingerprint`: a
// good signature whose primary-key fingerprint matches, and no bad, expired, revoked or
// unverifiable signature and no decryption or integrity failure. `fingerprint` is 20 or 40 hex
// digits, blanks ignored; 20 compare with the first half. Anything else never matches.
bool signer_check(std::string_view status, std::string_view fingerprint);

// Serialises storing, decrypting and installing across the process: an upload request holds it
// from storing its file to the end of the installation, so two never interleave.
[[nodiscard]] std::unique_lock<std::mutex> lock_packages();

// What storing an upload came to.
struct Stored {
    // The encrypted AVB package: whether it passed the signer check, and so this upload put the
    // decrypted package in place. Unset for every other name.
    std::optional<bool> signature;
};

// Why an upload was not stored.
struct StoreFailure {
    ServerError error;
    // The command runner could not run at all (no shell): an installation could not either.
    bool runner = false;
};

using StoreResult = Result<Stored, StoreFailure>;

// Stores the file if the user may (else InvalidUploadFilename, nothing stored or run, and so
// for unsigned_refused); any failure of upload() becomes IOError.
StoreResult try_upload(const PackagePlaces& places, bool privileged, std::string_view filename,
                       util::StagedFile file);
StoreResult try_upload(const PackagePlaces& places, bool privileged, std::string_view filename,
                       std::string_view data);

// Remounts, puts `file` (staged in dir) in place as dir/filename and, for the encrypted AVB
// package, decrypts it. The name only ever holds a whole file: the earlier one, or this one.
// A failure to stage the file (a full disk, say) is reported here, after the remount.
StoreResult upload(const PackagePlaces& places, std::string_view filename, util::StagedFile file);
// The same for data in memory, staged first.
StoreResult upload(const PackagePlaces& places, std::string_view filename, std::string_view data);

// What a failure to store says to the user beside "IO error.", when it says more than the
// error's kind: "no space left on the device".
std::optional<std::string_view> store_failure_reason(const ServerError& error) noexcept;

// Decrypts dir/kAvbEncryptedPackage to a temporary name and renames it to dir/kAvbPackage only
// when signer_check passes. An earlier dir/kAvbPackage is removed first, so a failed check
// never leaves a package to install. Fails only when gpg cannot be run at all.
Result<bool> decrypt(const PackagePlaces& places);

// Installs dir/kAvbPackage with the AVB script when this request put it there (`ready`: its
// decryption passed, or the plain package was stored where the build allows it); a package
// left by an earlier request is never installed. The page to answer with, its outcome field set.
Result<http::Response> update(const PackagePlaces& places, bool ready);
// Installs dir/kWebserverPackage with the web-server script; the page to answer with, its
// outcome field set. A script that refuses the bundle (any exit but 0) gives a failure page
// with the reason it printed last. The ticket the script prints goes into kUpdateTicketField.
Result<http::Response> updatews(const PackagePlaces& places);

}  // namespace webserver::backend
