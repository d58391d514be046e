/*
 * Checks how a server's TLS context is built from key files, how an ALPN protocol is chosen, when
 * a key file's mode earns a warning, and how long session tickets stay usable. KeyDir supplies the
 * PEM files on disk that the context tests load. The ticket tests keep one server context through
 * a series of handshakes, since the ticket keys live on it, and move a clock of their own instead
 * of waiting.
 */
#include "http/detail/tls_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "tls_test_keys.hpp"

namespace webserver::http::detail {
namespace {

using testing::HasSubstr;
using testing_keys::KeyDir;

TEST(MakeTlsContext, LoadsAMatchingKeyAndChain) {
    KeyDir keys;
    Error error;
    auto ctx = make_tls_context(keys.settings(), &error);
    ASSERT_NE(ctx, nullptr) << error.message;
    long options = SSL_CTX_get_options(ctx->native());
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_3);
    EXPECT_TRUE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
    // This option switches off the empty fragments OpenSSL puts before CBC records. SSL_OP_ALL
    // contains it, so setting that whole group on the context would fail here.
    EXPECT_FALSE(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
}

// The key and certificate are file names inside the KeyDir. The message parts write that directory
// as @DIR@, because the table is built before the directory exists.
struct FailureCase {
    const char* name;
    std::string key;
    std::string cert;
    std::string cipher_list;  // empty: the production list
    std::vector<std::string> message_parts;
};

class MakeTlsContextFailure : public testing::TestWithParam<FailureCase> {
protected:
    // Static because gtest makes a new fixture object for each case. All cases share this one
    // directory and must leave its files as they are.
    static inline KeyDir* keys = nullptr;
    static void SetUpTestSuite() { keys = new KeyDir; }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
};

TEST_P(MakeTlsContextFailure, NamesTheStepAndTheOpenSslError) {
    const auto& c = GetParam();
    TlsSettings settings = keys->settings(c.key, c.cert);
    if (!c.cipher_list.empty()) settings.cipher_list = c.cipher_list;
    Error error;
    EXPECT_EQ(make_tls_context(settings, &error), nullptr);
    for (const auto& part : c.message_parts) {
        std::string expected = part;
        // Replaces every marker, as the mismatch message names two files. The path of an empty
        // name must end in a separator, so that the marker followed by missing.pem becomes a full
        // path.
        for (auto at = expected.find("@DIR@"); at != std::string::npos; at = expected.find("@DIR@"))
            expected.replace(at, 5, keys->path(""));
        EXPECT_THAT(error.message, HasSubstr(expected));
    }
}

// Each row spoils one input and leaves the rest usable, so the failure comes from the step the
// message must name. In key_of_another_cert both files load by themselves and the comparison alone
// fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeTlsContextFailure,
    testing::Values(
        FailureCase{"missing_key", "missing.pem", "cert.pem", "",
                    {"Cannot load the private key from @DIR@missing.pem: ", "No such file or directory"}},
        FailureCase{"key_not_pem", "garbage.pem", "cert.pem", "",
                    {"Cannot load the private key from @DIR@garbage.pem: ", "error:"}},
        FailureCase{"missing_cert", "key.pem", "missing.pem", "",
                    {"Cannot load the certificate chain from @DIR@missing.pem: ", "No such file or directory"}},
        FailureCase{"key_of_another_cert", "other_key.pem", "cert.pem", "",
                    {"The private key in @DIR@other_key.pem does not match the certificate in "
                     "@DIR@cert.pem: ",
                     "key values mismatch"}},
        FailureCase{"no_usable_cipher", "key.pem", "cert.pem", "NO-SUCH-CIPHER",
                    {"Cannot set the cipher list: ", "no cipher match"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds the list as ALPN sends it, one length byte before each name: "h2" becomes 2, 'h', '2'. A
// name must stay within 255 bytes or the cast would cut its length.
std::vector<unsigned char> wire(std::initializer_list<std::string_view> names) {
    std::vector<unsigned char> out;
    for (auto n : names) {
        out.push_back(static_cast<unsigned char>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The server's preference decides, not the client's order, and an empty result means that no
// protocol was agreed.
TEST(SelectAlpn, PrefersH2ThenHttp11) {
    struct Row {
        std::vector<unsigned char> offered;
        std::string_view chosen;
    };
    std::vector<unsigned char> overrun = wire({"h2"});
    // The length byte now claims five bytes where two follow, so the list must be refused instead
    // of read past its end.
    overrun[0] = 5;
    const Row rows[] = {
        {wire({"h2", "http/1.1"}), "h2"},
        {wire({"http/1.1", "h2"}), "h2"},
        {wire({"http/1.1"}), "http/1.1"},
        {wire({"spdy/3.1", "http/1.1"}), "http/1.1"},
        {wire({"h2c", "http/1.0", "h3"}), ""},
        {{}, ""},
        {overrun, ""},
        {{0, 2, 'h', '2'}, ""},  // an empty name makes the list malformed
    };
    for (const auto& row : rows)
        EXPECT_EQ(select_alpn(row.offered), row.chosen)
            << std::string(row.offered.begin(), row.offered.end());
}

TEST(KeyFileWarning, OnlyWhenGroupOrOthersMayRead) {
    KeyDir keys;
    const std::string key = keys.path("key.pem");
    struct Row {
        mode_t mode;
        const char* says;  // nullptr: no warning
    };
    // Read bits alone count: 0620 lets the group write and gives no warning. With 0644 both group
    // and others may read, and the message speaks of others.
    const Row rows[] = {
        {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0620, nullptr},
        {0640, "readable by its group (mode 0640)"}, {0604, "readable by others (mode 0604)"},
        {0644, "readable by others (mode 0644)"},
    };
    std::stringstream pem;
    pem << std::ifstream(key).rdbuf();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(::chmod(key.c_str(), row.mode), 0);
        auto warning = key_file_warning(key);
        if (!row.says) {
            EXPECT_EQ(warning, std::nullopt);
            continue;
        }
        ASSERT_TRUE(warning);
        EXPECT_THAT(*warning, HasSubstr(row.says));
        EXPECT_THAT(*warning, HasSubstr(key));
        // Names the file, never shows what is in it.
        for (std::string line; std::getline(pem, line);) EXPECT_THAT(*warning, testing::Not(HasSubstr(line)));
        // Reading to the end leaves the stream failed, and seekg does nothing on a failed stream.
        // Without clear() first, later rows would compare no lines and pass unchecked.
        pem.clear();
        pem.seekg(0);
        // The key still loads: this is a warning, not a refusal.
        Error error;
        EXPECT_NE(make_tls_context(keys.settings(), &error), nullptr) << error.message;
    }
    // A missing file gives no warning here; make_tls_context reports it as an error when it loads
    // the key.
    EXPECT_EQ(key_file_warning(keys.path("missing.pem")), std::nullopt);
}

// A client and the server context shaking hands over a pair of memory BIOs.
class TicketKeys : public ::testing::Test {
protected:
    struct Result {
        bool ok = false;
        bool resumed = false;
        // Holds its own reference, so it outlives the connection and can be offered in a later
        // handshake.
        std::shared_ptr<SSL_SESSION> session;
    };

    void SetUp() override {
        Error error;
        server_ = make_tls_context(keys_.settings(), &error);
        ASSERT_NE(server_, nullptr) << error.message;
        client_.reset(SSL_CTX_new(TLS_client_method()));
        ASSERT_TRUE(client_);
        // In TLS 1.2 the ticket arrives within the handshake, so the session taken right after it
        // already carries one. In TLS 1.3 it would come later.
        SSL_CTX_set_max_proto_version(client_.get(), TLS1_2_VERSION);
    }

    Result handshake(const std::shared_ptr<SSL_SESSION>& resume = nullptr) {
        Result r;
        std::unique_ptr<SSL, void (*)(SSL*)> server(SSL_new(server_->native()), SSL_free);
        std::unique_ptr<SSL, void (*)(SSL*)> client(SSL_new(client_.get()), SSL_free);
        BIO* server_bio = nullptr;
        BIO* client_bio = nullptr;
        if (!server || !client || BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) return r;
        // With the same BIO for reading and writing, the SSL object takes over one reference, and
        // SSL_free releases it.
        SSL_set_bio(server.get(), server_bio, server_bio);
        SSL_set_bio(client.get(), client_bio, client_bio);
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(client.get());
        // Must come before the first handshake step, because the ticket travels in the
        // ClientHello.
        if (resume) SSL_set_session(client.get(), resume.get());
        auto waiting = [](SSL* ssl, int rc) {
            int e = SSL_get_error(ssl, rc);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        };
        // Each call goes on until it needs bytes from the other side. A full handshake takes three
        // rounds: the server finishes in the second, the client in the third, where the finished
        // server simply returns 1 again. Any error besides waiting ends the loop with ok still
        // false.
        for (int round = 0; round < 50 && !r.ok; ++round) {
            int c = SSL_do_handshake(client.get());
            int s = SSL_do_handshake(server.get());
            if (c == 1 && s == 1) r.ok = true;
            else if ((c != 1 && !waiting(client.get(), c)) || (s != 1 && !waiting(server.get(), s))) break;
        }
        // SSL_get_error also looks at the thread's error queue, so leftovers could make the next
        // handshake's normal waiting look like a failure.
        ERR_clear_error();
        r.resumed = SSL_session_reused(client.get()) == 1;
        r.session.reset(SSL_get1_session(client.get()), SSL_SESSION_free);
        // Closed as if both had sent close_notify: a connection dropped mid-way would mark its
        // session unusable for resumption.
        SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_set_shutdown(server.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        return r;
    }

    KeyDir keys_;
    std::shared_ptr<TlsContext> server_;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> client_{nullptr, SSL_CTX_free};
};

TEST_F(TicketKeys, ResumptionSurvivesOneRotationButNotTwo) {
    // The production context issues tickets of its own keys.
    Result fresh = handshake();
    ASSERT_TRUE(fresh.ok);
    EXPECT_TRUE(SSL_SESSION_has_ticket(fresh.session.get()));

    using namespace std::chrono;
    steady_clock::time_point now{hours(100000)};
    const hours period(12);
    // The clock is captured by reference, so adding to now moves the time the ticket keys see.
    // OpenSSL judges a session's own age by real time, so these jumps act on the keys alone.
    ASSERT_TRUE(add_ticket_keys(server_->native(), period, [&] { return now; }));
    EXPECT_FALSE(handshake(fresh.session).resumed);  // the keys were replaced

    Result first = handshake();
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(SSL_SESSION_has_ticket(first.session.get()));
    EXPECT_TRUE(handshake(first.session).resumed);

    now += period + seconds(1);  // one rotation: the first key is the previous one
    // The previous key still opens the ticket, and the server sends a new one under the current
    // key. That is why second.session outlasts first.session below.
    Result second = handshake(first.session);
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.resumed);
    Result third = handshake();  // a new ticket, of the new key
    ASSERT_TRUE(third.ok);
    EXPECT_FALSE(third.resumed);

    now += period + seconds(1);  // two rotations: the first key is gone
    Result late = handshake(first.session);
    // A ticket that can't be opened leads to a full handshake, not an error, so ok stays true
    // while resumed is false.
    EXPECT_TRUE(late.ok);
    EXPECT_FALSE(late.resumed);
    // The ticket renewed at the first rotation, and the one issued after it, still resume.
    EXPECT_TRUE(handshake(second.session).resumed);
    EXPECT_TRUE(handshake(third.session).resumed);

    // A key is never kept past two periods, even when no handshake came in between.
    now += 2 * period;
    // This ticket was issued 12 hours and 1 second after the keys were added, and the clock now
    // stands at 48 hours and 2 seconds. It is 36 hours and 1 second old, past two periods of 12.
    EXPECT_FALSE(handshake(third.session).resumed);
}

}  // namespace
}  // namespace webserver::http::detail
