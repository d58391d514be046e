#include "util/auth.hpp"

#include <crypt.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace webserver::util::auth {
namespace {

constexpr const char* kPassword = "S3cret pass";

// First line of a shell command's output; empty when it fails.
std::string first_line(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (!p) return {};
    std::array<char, 512> buf{};
    std::string out;
    if (std::fgets(buf.data(), buf.size(), p.get())) out = buf.data();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string mkpasswd(const char* method) {
    return first_line(std::string("mkpasswd -m ") + method + " '" + kPassword + "'");
}

std::string openssl_passwd(const char* option) {
    return first_line(std::string("openssl passwd ") + option + " '" + kPassword + "'");
}

// mkpasswd cannot make $sha1$ hashes; libxcrypt itself can.
std::string sha1crypt() {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    if (!::crypt_gensalt_rn("$sha1$", 0, nullptr, 0, salt.data(), salt.size())) return {};
    crypt_data data{};
    const char* h = ::crypt_rn(kPassword, salt.data(), &data, sizeof data);
    return h && h[0] != '*' ? std::string(h) : std::string();
}

std::string with_id(std::string hash, const char* id) {
    // "$2b$..." -> "$2y$..."; libxcrypt treats the bcrypt variants alike.
    auto end = hash.find('$', 1);
    return hash.empty() ? hash : std::string("$") + id + hash.substr(end);
}

struct SchemeRow {
    const char* name;
    std::function<std::string()> make;
    bool accepted;  // whether the right password verifies
};

TEST(VerifyPassword, SchemesLockedHashesAndWrongPasswords) {
    if (mkpasswd("sha512crypt").empty()) GTEST_SKIP() << "mkpasswd (package whois) not available";

    const SchemeRow rows[] = {
        {"descrypt", [] { return mkpasswd("descrypt"); }, true},
        {"bsdicrypt", [] { return mkpasswd("bsdicrypt"); }, true},
        {"md5crypt", [] { return mkpasswd("md5crypt"); }, true},
        {"bcrypt 2b", [] { return mkpasswd("bcrypt"); }, true},
        {"bcrypt 2a", [] { return mkpasswd("bcrypt-a"); }, true},
        {"bcrypt 2y", [] { return with_id(mkpasswd("bcrypt"), "2y"); }, true},
        {"sha1crypt", sha1crypt, true},
        {"sha256crypt", [] { return mkpasswd("sha256crypt"); }, true},
        {"sha512crypt", [] { return mkpasswd("sha512crypt"); }, true},
        {"yescrypt", [] { return mkpasswd("yescrypt"); }, true},
        {"openssl -1", [] { return openssl_passwd("-1"); }, true},
        {"openssl -5", [] { return openssl_passwd("-5"); }, true},
        {"openssl -6", [] { return openssl_passwd("-6"); }, true},
        // Valid hashes of schemes outside the accepted list.
        {"gost-yescrypt", [] { return mkpasswd("gost-yescrypt"); }, false},
        {"scrypt", [] { return mkpasswd("scrypt"); }, false},
        {"sunmd5", [] { return mkpasswd("sunmd5"); }, false},
        {"nt", [] { return mkpasswd("nt"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string hash = row.make();
        if (hash.empty()) {
            ADD_FAILURE() << "could not make a hash";
            continue;
        }
        SCOPED_TRACE(hash);
        EXPECT_EQ(verify_password(kPassword, hash), row.accepted);
        EXPECT_FALSE(verify_password("wrong", hash));
        EXPECT_FALSE(verify_password("", hash));
        EXPECT_FALSE(verify_password(kPassword, "!" + hash));
        EXPECT_FALSE(verify_password(kPassword, "*" + hash));
        EXPECT_FALSE(verify_password(kPassword, hash.substr(0, hash.size() - 1)));
        EXPECT_FALSE(verify_password(kPassword, hash + "x"));
    }
}

TEST(VerifyPassword, NeverMatchesEmptyLockedOrMalformedHashes) {
    const std::string sha512 = mkpasswd("sha512crypt");
    const std::string stored[] = {
        "", "!", "*", "!!", "*LK*", "x", "$", "$6", "$6$", "$$", "$9$abc$def", "\xff\xfe",
    };
    for (const auto& s : stored) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(verify_password("", s));
        EXPECT_FALSE(verify_password(kPassword, s));
    }
    if (!sha512.empty()) {
        // A zero byte must not cut the password short and let a longer one match.
        EXPECT_FALSE(verify_password(std::string(kPassword) + std::string("\0tail", 5), sha512));
    }
}

TEST(Authenticate, UnknownOrMalformedUserIsRefused) {
    EXPECT_FALSE(authenticate("", ""));
    EXPECT_FALSE(authenticate("no_such_user_zq417", kPassword));
    EXPECT_FALSE(authenticate(std::string("root\0x", 6), ""));
    EXPECT_FALSE(authenticate("root", "certainly not the root password"));
}

TEST(CheckEntry, AgeingLockedAndMissingAccounts) {
    const std::string hash = mkpasswd("yescrypt");
    if (hash.empty()) GTEST_SKIP() << "mkpasswd (package whois) not available";
    const long today = 20000;
    const std::string t = std::to_string(today);
    auto day = [](long d) { return std::to_string(d); };

    struct Row {
        std::string line;  // shadow(5) line; empty: no such user
        const char* password;
        Verdict verdict;
    };
    // name:hash:last change:min:max:warn:inactive:expire:reserved
    auto line = [&](const std::string& stored, const std::string& ageing) {
        return "alice:" + stored + ":" + ageing + ":";
    };
    const Row rows[] = {
        {line(hash, "19700:0:99999:7::"), kPassword, Verdict::Accepted},
        {line(hash, ":::::"), kPassword, Verdict::Accepted},  // no ageing at all
        {line(hash, "19700:0:99999:7::"), "wrong", Verdict::Failed},
        // Account expiry: at the start of its day.
        {line(hash, "19700:0:99999:7::" + day(today + 1)), kPassword, Verdict::Accepted},
        {line(hash, "19700:0:99999:7::" + t), kPassword, Verdict::AccountExpired},
        {line(hash, "19700:0:99999:7::0"), kPassword, Verdict::AccountExpired},  // "chage -E 0"
        {line(hash, "0:0:99999:7::" + t), kPassword, Verdict::AccountExpired},  // before must-change
        // Must change: last change 0, whatever the maximum age.
        {line(hash, "0:0:99999:7::"), kPassword, Verdict::MustChange},
        {line(hash, "0:0::::"), kPassword, Verdict::MustChange},
        // Maximum age: the password still works on its last day.
        {line(hash, day(today - 30) + ":0:30:7::"), kPassword, Verdict::Accepted},
        {line(hash, day(today - 31) + ":0:30:7::"), kPassword, Verdict::PasswordExpired},
        {line(hash, day(today - 31) + ":::::"), kPassword, Verdict::Accepted},  // no maximum
        // Inactivity period after the maximum age.
        {line(hash, day(today - 35) + ":0:30:7:5:"), kPassword, Verdict::PasswordExpired},
        {line(hash, day(today - 36) + ":0:30:7:5:"), kPassword, Verdict::Inactive},
        {line(hash, day(today - 31) + ":0:30:7:0:"), kPassword, Verdict::Inactive},
        {line(hash, day(today - 36) + "::::5:"), kPassword, Verdict::Accepted},  // no maximum, no period
        // Nothing about an account is told before its password matched.
        {line(hash, "0:0:99999:7::0"), "wrong", Verdict::Failed},
        {line(hash, day(today - 36) + ":0:30:7:5:"), "wrong", Verdict::Failed},
        {line("!" + hash, "19700:0:99999:7::"), kPassword, Verdict::Failed},
        {line("*", "19700:0:99999:7::"), kPassword, Verdict::Failed},
        {line("", "19700:0:99999:7::"), "", Verdict::Failed},
        {line(mkpasswd("gost-yescrypt"), "19700:0:99999:7::"), kPassword, Verdict::Failed},
        {"", kPassword, Verdict::Failed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        std::optional<ShadowEntry> entry;
        if (!row.line.empty()) {
            entry = parse_shadow_line(row.line);
            ASSERT_TRUE(entry);
        }
        EXPECT_EQ(check_entry(entry, row.password, today), row.verdict);
    }
}

TEST(CheckEntry, ReadsTheAgeingFields) {
    auto e = parse_shadow_line("a:x:19700:1:90:7:14:20500:");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->last_change, 19700);
    EXPECT_EQ(e->min_days, 1);
    EXPECT_EQ(e->max_days, 90);
    EXPECT_EQ(e->inactive_days, 14);
    EXPECT_EQ(e->expire_day, 20500);
    e = parse_shadow_line("a:x:::::::");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->last_change, -1);
    EXPECT_EQ(e->min_days, -1);
    EXPECT_EQ(e->max_days, -1);
    EXPECT_EQ(e->inactive_days, -1);
    EXPECT_EQ(parse_shadow_line("a:x:19700:0:99999:7:::")->expire_day, -1);
    EXPECT_EQ(parse_shadow_line("a:x:19700:0:99999:7::0:")->expire_day, 0);
    EXPECT_EQ(parse_shadow_line("a:x:::::::")->expire_day, -1);
    EXPECT_EQ(parse_shadow_line("a:x:19700:0:99999:7::20500:\n")->expire_day, 20500);
    EXPECT_FALSE(parse_shadow_line("a:x:notanumber:0:99999:7:::"));
}

// The stand-in hash must cost a full hash of the usual scheme: a typo in it would make
// crypt refuse it at once and bring back the fast answer for unknown users.
TEST(CheckEntry, StandInIsAFullHashOfTheDefaultScheme) {
    const std::string usual = mkpasswd("yescrypt");
    if (usual.empty()) GTEST_SKIP() << "mkpasswd (package whois) not available";
    std::string_view stand_in = kStandInHash;
    EXPECT_EQ(stand_in.substr(0, 7), std::string_view(usual).substr(0, 7));  // scheme and cost
    crypt_data data{};
    const char* h = ::crypt_rn("guess", std::string(stand_in).c_str(), &data, sizeof data);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h[0], '*');
    EXPECT_EQ(std::string_view(h).size(), stand_in.size());
    EXPECT_EQ(std::string_view(h).substr(0, 30), stand_in.substr(0, 30));  // same setting
}

// What a password change writes: what passwd writes on Debian, the stand-in's scheme and cost,
// with a salt of its own each time.
TEST(HashPassword, YescryptAtTheDefaultCostWithAFreshSalt) {
    const std::optional<std::string> a = hash_password(kPassword);
    const std::optional<std::string> b = hash_password(kPassword);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->substr(0, 7), kStandInHash.substr(0, 7));
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(verify_password(kPassword, *a));
    EXPECT_FALSE(verify_password("S3cret pas", *a));
    const std::string usual = mkpasswd("yescrypt");
    if (!usual.empty()) EXPECT_EQ(a->size(), usual.size());

    // What crypt cannot hash is never hashed short.
    EXPECT_FALSE(hash_password(std::string("S3cret\0pass", 11)));
    const std::optional<std::string> longest = hash_password(std::string(kMaxPasswordBytes, 'x'));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(verify_password(std::string(kMaxPasswordBytes, 'x'), *longest));
    EXPECT_FALSE(hash_password(std::string(kMaxPasswordBytes + 1, 'x')));
}

}  // namespace
}  // namespace webserver::util::auth
