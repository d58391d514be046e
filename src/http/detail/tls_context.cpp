#include "http/detail/tls_context.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "http/log.hpp"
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

// The tickets' cipher, fetched once: a built-in cipher object would be looked up by name in
// the providers' tables on every ticket.
const EVP_CIPHER* ticket_cipher() {
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return fetched ? fetched : EVP_aes_256_cbc();
    }();
    return cipher;
}

// The keys that seal session tickets: the current one, used for new tickets, and the one
// before it, still accepted for resumption. Shared by every worker's handshakes.
class TicketKeys {
public:
    using Clock = std::chrono::steady_clock;

    TicketKeys(std::chrono::seconds period, detail::SteadyNow now) : period_(period), now_(std::move(now)) {}

    bool start() {
        std::lock_guard lock(mutex_);
        current_ = new_key(now_());
        return current_.has_value();
    }

    // A new ticket: its key name and IV, and the cipher and MAC set up with the current key.
    int seal(unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac) {
        Key key;
        {
            std::lock_guard lock(mutex_);
            rotate(now_());
            if (!current_) return 0;  // no ticket rather than an old key
            key = *current_;
        }
        const EVP_CIPHER* aes = ticket_cipher();
        std::memcpy(name, key.name.data(), key.name.size());
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1) return -1;
        if (EVP_EncryptInit_ex(cipher, aes, nullptr, key.aes.data(), iv) != 1) return -1;
        return set_mac_key(mac, key) ? 1 : -1;
    }

    // A ticket presented for resumption: 1 when sealed with the current key, 2 when with the
    // one before (resume, and issue a ticket under the current key), 0 when its key is gone.
    int open(const unsigned char name[16], const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac) {
        Key key;
        int result = 0;
        {
            std::lock_guard lock(mutex_);
            Clock::time_point now = now_();
            rotate(now);
            auto matches = [&](const std::optional<Key>& k) {
                return k && now - k->born < 2 * period_ && std::memcmp(k->name.data(), name, k->name.size()) == 0;
            };
            if (matches(current_)) {
                key = *current_;
                result = 1;
            } else if (matches(previous_)) {
                key = *previous_;
                result = 2;
            }
        }
        if (result == 0) return 0;
        if (EVP_DecryptInit_ex(cipher, ticket_cipher(), nullptr, key.aes.data(), iv) != 1) return -1;
        return set_mac_key(mac, key) ? result : -1;
    }

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> aes{};
        std::array<unsigned char, 32> mac{};
        Clock::time_point born{};

        Key() = default;
        Key(const Key&) = default;
        Key& operator=(const Key&) = default;
        ~Key() { OPENSSL_cleanse(this, sizeof *this); }
    };

    static std::optional<Key> new_key(Clock::time_point now) {
        Key k;
        k.born = now;
        if (RAND_bytes(k.name.data(), int(k.name.size())) != 1 || RAND_bytes(k.aes.data(), int(k.aes.size())) != 1 ||
            RAND_bytes(k.mac.data(), int(k.mac.size())) != 1)
            return std::nullopt;
        return k;
    }

    static bool set_mac_key(EVP_MAC_CTX* mac, Key& key) {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac.data(), key.mac.size()),
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        return EVP_MAC_CTX_set_params(mac, params) == 1;
    }

    // Called with the lock held. A current key that has served its period becomes the previous
    // one (and the one before that is wiped).
    void rotate(Clock::time_point now) {
        if (current_ && now - current_->born < period_) return;
        if (current_) previous_ = current_;
        current_ = new_key(now);
    }

    const std::chrono::seconds period_;
    const detail::SteadyNow now_;
    std::mutex mutex_;
    std::optional<Key> current_;
    std::optional<Key> previous_;
};

void free_ticket_keys(void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TicketKeys*>(keys); }

// The slot of an SSL_CTX that holds its TicketKeys; they are freed with the context.
int ticket_keys_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_ticket_keys);
    return index;
}

int ticket_key_cb(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cipher,
                  EVP_MAC_CTX* mac, int enc) {
    auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticket_keys_index()));
    if (keys == nullptr) return -1;
    return enc ? keys->seal(name, iv, cipher, mac) : keys->open(name, iv, cipher, mac);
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
    if (auto warning = detail::key_file_warning(settings.key_file)) log::write(log::kAppTarget, log::Level::Warn, *warning);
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

    if (!detail::add_ticket_keys(c, detail::kTicketKeyPeriod))
        return fail(error, "Cannot draw the session ticket keys");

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

bool add_ticket_keys(SSL_CTX* ctx, std::chrono::seconds period, SteadyNow now) {
    if (!now) now = [] { return std::chrono::steady_clock::now(); };
    int index = ticket_keys_index();
    if (index < 0) return false;
    auto keys = std::make_unique<TicketKeys>(period, std::move(now));
    if (!keys->start()) return false;
    delete static_cast<TicketKeys*>(SSL_CTX_get_ex_data(ctx, index));
    if (SSL_CTX_set_ex_data(ctx, index, keys.get()) != 1) {
        SSL_CTX_set_ex_data(ctx, index, nullptr);
        return false;
    }
    keys.release();
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb) == 1;
}

std::optional<std::string> key_file_warning(const std::string& key_file) {
    struct stat st{};
    if (::stat(key_file.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return "The private key in " + key_file + " is readable by " +
           ((st.st_mode & S_IROTH) ? "others" : "its group") + " (mode " + mode +
           "); it should be readable by its owner alone (chmod 600).";
}

}  // namespace detail

}  // namespace webserver::http
