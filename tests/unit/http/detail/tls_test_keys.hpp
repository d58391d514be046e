// Throw-away keys and certificates for the TLS tests, made with the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/server.hpp"

namespace webserver::http::detail::testing_keys {

// The production cipher list, so the tests also prove OpenSSL accepts it.
inline const std::string kCipherList =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

// Owns a fresh temporary directory with two key and certificate pairs and one file that is not
// PEM. The directory goes when the object dies, so its paths must not be used after that.
class KeyDir {
public:
    KeyDir() {
        // mkdtemp overwrites the six X's in place, so the name must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/tls_test_XXXXXX";
        dir_ = ::mkdtemp(name);
        make_pair("key.pem", "cert.pem");
        make_pair("other_key.pem", "other_cert.pem");
        std::ofstream(dir_ / "garbage.pem") << "not a key\n";
    }
    ~KeyDir() { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Only joins names and does not look at the files: key.pem with other_cert.pem gives a
    // mismatched pair, since each make_pair call generates its own key.
    TlsSettings settings(const std::string& key = "key.pem", const std::string& cert = "cert.pem") const {
        return {path(key), path(cert), kCipherList};
    }

private:
    // Returns void because ASSERT_EQ needs that; a failure is recorded and leaves only this
    // function, so the constructor carries on.
    void make_pair(const std::string& key, const std::string& cert) {
        // -nodes leaves the key unencrypted, so loading it needs no passphrase.
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -days 2 -subj /CN=localhost -keyout '" + path(key) + "' -out '" + path(cert) +
                          "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    std::filesystem::path dir_;
};

}  // namespace webserver::http::detail::testing_keys
