#include "http/detail/tls_context.hpp"

#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "http/server.hpp"

namespace webserver::http {

namespace {

// RFC 7919 ffdhe2048.
constexpr std::string_view kFfdhe2048 =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// Drains the OpenSSL error queue into one text.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        if (!text.empty()) text += "; ";
        text += buf.data();
    }
    return text.empty() ? std::string("unknown error") : text;
}

std::shared_ptr<TlsContext> fail(Error* error, std::string step) {
    if (error) error->message = step + ": " + openssl_errors();
    return nullptr;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};

bool set_dh_params(SSL_CTX* ctx) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(kFfdhe2048.data(), int(kFfdhe2048.size())));
    if (!bio) return false;
    // The DH object interface is deprecated in OpenSSL 3, but it is the one that takes
    // "DH PARAMETERS" PEM as such; the context keeps its own reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    DH* dh = PEM_read_bio_DHparams(bio.get(), nullptr, nullptr, nullptr);
    if (!dh) return false;
    bool ok = SSL_CTX_set_tmp_dh(ctx, dh) == 1;
    DH_free(dh);
#pragma GCC diagnostic pop
    return ok;
}

int alpn_select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
    std::string_view chosen = detail::select_alpn({in, inlen});
    if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(chosen.data());
    *outlen = static_cast<unsigned char>(chosen.size());
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const TlsSettings& settings, Error* error) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail(error, "Cannot create the TLS context");
    SSL_CTX* c = ctx.get();

    SSL_CTX_set_options(c, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    long modes = SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE;
    if (OpenSSL_version_num() >= 0x1000108fL) modes |= SSL_MODE_RELEASE_BUFFERS;  // 1.0.1h
    SSL_CTX_set_mode(c, modes);
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_options(c, SSL_OP_NO_TLSv1_3);

    if (!set_dh_params(c)) return fail(error, "Cannot set the Diffie-Hellman parameters");
    if (SSL_CTX_set_cipher_list(c, settings.cipher_list.c_str()) != 1)
        return fail(error, "Cannot set the cipher list");
    if (SSL_CTX_use_PrivateKey_file(c, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(error, "Cannot load the private key from " + settings.key_file);
    // Loading a certificate that does not belong to the key silently drops the key; keep
    // our own reference to tell why, rather than failing at the first handshake.
    std::unique_ptr<EVP_PKEY, KeyFree> key(SSL_CTX_get0_privatekey(c));
    if (key) EVP_PKEY_up_ref(key.get());
    if (SSL_CTX_use_certificate_chain_file(c, settings.cert_file.c_str()) != 1)
        return fail(error, "Cannot load the certificate chain from " + settings.cert_file);
    if (SSL_CTX_check_private_key(c) != 1) {
        ERR_clear_error();
        if (key) X509_check_private_key(SSL_CTX_get0_certificate(c), key.get());
        return fail(error, "The private key in " + settings.key_file + " does not match the certificate in " +
                               settings.cert_file);
    }

    return std::make_shared<TlsContext>(ctx.release());
}

namespace detail {

std::string_view select_alpn(std::span<const unsigned char> client_list) noexcept {
    bool h2 = false;
    bool http11 = false;
    std::size_t i = 0;
    while (i < client_list.size()) {
        std::size_t len = client_list[i++];
        if (len == 0 || len > client_list.size() - i) return {};
        std::string_view name(reinterpret_cast<const char*>(client_list.data() + i), len);
        h2 = h2 || name == "h2";
        http11 = http11 || name == "http/1.1";
        i += len;
    }
    if (h2) return "h2";
    if (http11) return "http/1.1";
    return {};
}

bool add_alpn(TlsContext& context) {
    static constexpr unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
    // Returns 0 on success, unlike the rest of the API.
    if (SSL_CTX_set_alpn_protos(context.native(), kProtocols, sizeof kProtocols) != 0) return false;
    SSL_CTX_set_alpn_select_cb(context.native(), alpn_select_cb, nullptr);
    return true;
}

}  // namespace detail

}  // namespace webserver::http
