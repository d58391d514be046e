// The password check against the system's shadow password database.
#pragma once

#include <string_view>

namespace webserver::util::auth {

// True only when `username` has a shadow entry whose stored hash `password` matches.
// Needs the right to read the shadow database; without it every check fails.
bool authenticate(std::string_view username, std::string_view password);

// True only when `password` hashes to `stored_hash` under one of the accepted crypt(3)
// schemes: "_" (BSDi DES), "$1$", "$2a$", "$2b$", "$2y$", "$sha1$", "$5$", "$6$", "$y$",
// or traditional DES. Locked ("!", "*") and empty hashes never match.
bool verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace webserver::util::auth
