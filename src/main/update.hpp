// Software update: the upload form of the three update paths and its handler.
#pragma once

#include "backend/package.hpp"
#include "http/application.hpp"
#include "multipart/records.hpp"

namespace webserver::main {

struct App;

// Stores the uploaded file and, for every user but the privileged one, installs the package it
// names; a file that was not stored installs nothing. The work waits for gpg and the scripts:
// it runs off the loop, under the package lock.
http::Answer upload_route(App& app, const http::Request& request, multipart::MultipartRequestWithFile form);

// The body handler of the upload paths. The head decides what the upload may hold: without a
// login its file is read and checked but not kept; with one it takes one of the process's
// upload slots, and when none is free it is answered 503 before its body is read. Which names
// are kept is decided when the file's name arrives, by the same rule as storing; a kept file
// is staged on disk beside where it will be stored, so its size costs no memory.
http::Dispatch upload_form(App& app, const http::Request& request);

// 503 with Retry-After: every upload slot is taken.
http::Response uploads_busy();

// The answer to the plain AVB package where only signed packages are installed.
http::Response unsigned_package_refused();

// Fields beside an upload's page. The privileged user's encrypted AVB package is only stored:
// whether it passed the signer check, "valid" or "invalid".
inline constexpr std::string_view kSignatureField = "X-Package-Signature";
// Why a file was not stored, where the page's "IO error." says too little.
inline constexpr std::string_view kFailureReasonField = "X-Failure-Reason";

}  // namespace webserver::main
