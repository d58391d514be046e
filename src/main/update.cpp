#include "main/update.hpp"

#include <memory>
#include <string>
#include <utility>

#include "backend/command.hpp"
#include "backend/respond.hpp"
#include "http/log.hpp"
#include "main/app.hpp"
#include "main/login.hpp"
#include "multipart/form.hpp"
#include "settings.hpp"

namespace webserver::main {

namespace {

http::Response page(backend::Result<http::Response> result) {
    if (!result) return backend::with_outcome(result.error().to_response(), backend::Outcome::Failure);
    return std::move(result).value();
}

http::Response failed(const backend::ServerError& error) {
    return backend::respond_refer(error.message(), "/landing", backend::Outcome::Failure);
}

// The answer to an upload that was not stored; nothing is installed.
http::Response not_stored(const backend::StoreFailure& failure, bool privileged, bool webserver) {
    // Without a shell the installation could not run either: the request ends as any action
    // that cannot run its commands.
    if (failure.runner && !privileged) return page(failure.error);
    if (failure.error.kind() == backend::ServerError::Kind::IOError)
        http::log::error(http::log::kAppTarget, "could not store an upload: " + failure.error.diagnostic());
    // The bundle's own answer when its file is missing leads back to its upload page.
    http::Response r = webserver && !privileged
                           ? backend::respond_refer("File transmission failed!", "/update", backend::Outcome::Failure)
                           : failed(failure.error);
    if (auto reason = backend::store_failure_reason(failure.error))
        r.headers().set(kFailureReasonField, *reason);
    return r;
}

}  // namespace

http::Response unsigned_package_refused() {
    return backend::respond_refer(
        "Only signed packages are installed. Upload the encrypted package kt9avb-armada_arm64.deb.gpg instead.",
        "/update/avb", backend::Outcome::Failure);
}

http::Response uploads_busy() {
    http::Response r = backend::with_outcome(
        http::Response::with_body(503, "text/plain; charset=utf-8", "Other uploads are in progress. Try again shortly."),
        backend::Outcome::Failure);
    r.headers().add("Retry-After", "10");
    return r;
}

http::Answer upload_route(App& app, const http::Request& request, multipart::MultipartRequestWithFile form) {
    const Access a = access(app, request);
    if (!a.logged_in()) return login_required();
    const bool privileged = a.privileged();
    // The head saw no login when it dropped a file this login may store (cannot happen while
    // tokens are never reused): refuse rather than store nothing.
    if (form.discarded && backend::keeps_file(app.packages, privileged, form.filename)) return login_required();

    // Refused by name (a name with the AVB stem included): nothing is stored or run, so nothing
    // need wait.
    if (!backend::may_store(privileged, form.filename)) {
        const backend::ServerError refused(backend::ServerError::Kind::InvalidUploadFilename);
        return failed(refused);
    }
    // An unsigned package would make the signer check pointless.
    if (backend::unsigned_refused(app.packages, privileged, form.filename)) return unsigned_package_refused();
    // What may be stored names its installation: the web-server bundle, or an AVB package.
    const bool webserver = form.filename == backend::kWebserverPackage;

    return http::blocking([&app, form = std::move(form), privileged, webserver](const http::Request&) mutable {
        const backend::PackagePlaces& places = app.packages;
        const auto lock = backend::lock_packages();
        backend::StoreResult stored = [&] {
            // The file's slot goes as soon as it is stored, not after the installation.
            multipart::MultipartRequestWithFile record = std::move(form);
            if (!record.data.staged())
                return backend::try_upload(places, privileged, record.filename, record.data.view());
            return backend::try_upload(places, privileged, record.filename, record.data.take_file());
        }();
        // Whatever /tmp held from before is not this upload: install nothing.
        if (!stored) return not_stored(stored.error(), privileged, webserver);
        const std::optional<bool> signature = stored.value().signature;
        if (privileged) {
            http::Response r = backend::respond_refer("Upload successful", "/landing", backend::Outcome::Success);
            if (signature) r.headers().set(kSignatureField, *signature ? "valid" : "invalid");
            return r;
        }
        if (webserver) return page(backend::updatews(places));
        // Only a package this upload decrypted and checked, or stored plain where the build
        // allows it, is installed.
        return page(backend::update(places, signature.value_or(true)));
    });
}

http::Dispatch upload_form(App& app, const http::Request& request) {
    using Reader = multipart::FormBodyReader<multipart::MultipartRequestWithFile>;
    auto handler = std::make_shared<const multipart::FormHandler<multipart::MultipartRequestWithFile>>(
        [&app](const http::Request& r, multipart::MultipartRequestWithFile form) {
            return upload_route(app, r, std::move(form));
        });

    const Access a = access(app, request);
    http::Dispatch d;
    if (!a.logged_in()) {
        d.body = std::make_unique<Reader>(request, handler, [](std::string_view) { return false; });
        return d;
    }
    std::optional<multipart::UploadSlot> slot = multipart::UploadSlot::take();
    if (!slot) {
        d.answer.emplace(uploads_busy());
        return d;
    }
    // The file is written where it will be stored as it arrives, and named only once the
    // whole form has been read and the store step puts it in place.
    multipart::FileData into = multipart::FileData::staged_in(app.packages.dir);
    into.hold(std::move(*slot));
    d.body = std::make_unique<Reader>(
        request, handler,
        [&app, privileged = a.privileged()](std::string_view name) {
            return backend::keeps_file(app.packages, privileged, name);
        },
        std::move(into));
    return d;
}

}  // namespace webserver::main
