#include "http/detail/tls_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    EXPECT_FALSE(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
}

struct FailureCase {
    const char* name;
    std::string key;
    std::string cert;
    std::string cipher_list;  // empty: the production list
    std::vector<std::string> message_parts;
};

class MakeTlsContextFailure : public testing::TestWithParam<FailureCase> {
protected:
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
        for (auto at = expected.find("@DIR@"); at != std::string::npos; at = expected.find("@DIR@"))
            expected.replace(at, 5, keys->path(""));
        EXPECT_THAT(error.message, HasSubstr(expected));
    }
}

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

std::vector<unsigned char> wire(std::initializer_list<std::string_view> names) {
    std::vector<unsigned char> out;
    for (auto n : names) {
        out.push_back(static_cast<unsigned char>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

TEST(SelectAlpn, PrefersH2ThenHttp11) {
    struct Row {
        std::vector<unsigned char> offered;
        std::string_view chosen;
    };
    std::vector<unsigned char> overrun = wire({"h2"});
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

}  // namespace
}  // namespace webserver::http::detail
