/*
 * Checks the way of an uploaded package: who may store which name, how it is written, how its
 * signature is judged and when it is installed. The first tests call the plain decisions with
 * tables of input. The PackageDir tests work in a temporary directory, where a shell script stands
 * in for gpg and prints the status lines a test has put in the file status. Commands that run
 * leave a line in the file calls, so the tests can tell what was run and in which order. The
 * status file has to be written before a call that decrypts, or the check sees no status at all.
 */
#include "backend/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend/respond.hpp"

namespace webserver::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Primary key and signing subkey of the signer, and another key.
constexpr std::string_view kPrimary = "0AF4F6A3B7B861B73AB5CC8B546D78C28DC52CBE";
// The first 20 of the 40 hex digits of kPrimary, in groups of four.
constexpr std::string_view kShort = "0AF4 F6A3 B7B8 61B7 3AB5";
// All 40 digits, with the double blank in the middle that gpg prints.
constexpr std::string_view kFull = "0AF4 F6A3 B7B8 61B7 3AB5  CC8B 546D 78C2 8DC5 2CBE";

// Builds the line gpg gives for a valid signature: the fingerprint of the signing key comes first
// and that of its primary key last. An empty primary leaves the last field out, so the line ends
// after 00.
std::string validsig(std::string_view signing, std::string_view primary) {
    std::string s = "[GNUPG:] VALIDSIG " + std::string(signing) + " 2023-06-01 1685577600 0 4 0 22 10 00";
    if (!primary.empty()) s.append(" ").append(primary);
    return s + "\n";
}

// These lines tell of the decryption alone and say nothing about a signer, so they must not be
// enough to pass.
const std::string kDecrypted =
    "[GNUPG:] ENC_TO 9ACEF6A375539C01 18 0\n[GNUPG:] BEGIN_DECRYPTION\n[GNUPG:] PLAINTEXT 62 1685577600 p\n";
const std::string kEnd = "[GNUPG:] DECRYPTION_OKAY\n[GNUPG:] GOODMDC\n[GNUPG:] END_DECRYPTION\n";
// Constants of one file are set up in the order they are written, so kDecrypted and kEnd have to
// stand above this one.
const std::string kGoodBySubkey = kDecrypted + "[GNUPG:] NEWSIG\n" +
                                  "[GNUPG:] GOODSIG A6BAB1EE8A689101 Test package signer <p@switch.test>\n" +
                                  validsig("20B1976E6D564DFAAEA12ED1A6BAB1EE8A689101", kPrimary) + kEnd;

// signer_check gets the status text and the configured fingerprint, and passes only a valid
// signature whose key matches. Where the status line names a primary key, that is the one
// compared; without it the signing key is taken.
TEST(SignerCheck, StatusLines) {
    // A setting counts when it has 20 or 40 hex digits after blanks are dropped: the rows with 19
    // and with 24 digits fail. In the user ID rows the wanted text stands in the middle of a line,
    // where it must not be taken for a status line of its own. One bad or failed status spoils a
    // good signature in the same text.
    const struct {
        const char* what;
        std::string status;
        std::string_view fingerprint;
        bool passes;
    } cases[] = {
        {"subkey signature, short form", kGoodBySubkey, kShort, true},
        {"subkey signature, full form", kGoodBySubkey, kFull, true},
        {"lower case, no blanks", kGoodBySubkey, "0af4f6a3b7b861b73ab5", true},
        {"primary key signature without the primary field",
         "[GNUPG:] GOODSIG 546D78C28DC52CBE x\n" + validsig(kPrimary, ""), kShort, true},
        {"empty setting", kGoodBySubkey, "", false},
        {"blanks only", kGoodBySubkey, "   ", false},
        {"too short", kGoodBySubkey, "0AF4 F6A3 B7B8 61B7 3AB", false},
        {"between the forms", kGoodBySubkey, "0AF4 F6A3 B7B8 61B7 3AB5 CC8B", false},
        {"not hex", kGoodBySubkey, "0AF4 F6A3 B7B8 61B7 3ABX", false},
        {"second half differs", kGoodBySubkey, "0AF4 F6A3 B7B8 61B7 3AB5  CC8B 546D 78C2 8DC5 2CBF", false},
        {"signing subkey matches, primary does not",
         "[GNUPG:] GOODSIG 546D78C28DC52CBE x\n" +
             validsig(kPrimary, "1C3F6115ABE6598935DBB6FDBDE208C8F4A40EF4"), kShort, false},
        {"user ID holds the fingerprint text",
         kDecrypted + "[GNUPG:] GOODSIG AAAADB95B78A5CB8 Primary key fingerprint: 0AF4 F6A3 B7B8 61B7 3AB5\n" +
             validsig("1C3F6115ABE6598935DBB6FDBDE208C8F4A40EF4", "1C3F6115ABE6598935DBB6FDBDE208C8F4A40EF4") +
             kEnd, kShort, false},
        {"status words inside a user ID do not count",
         "[GNUPG:] GOODSIG AAAADB95B78A5CB8 x [GNUPG:] " + validsig(kPrimary, kPrimary), kShort, false},
        {"expired key (valid only by the date)",
         "[GNUPG:] EXPKEYSIG A6BAB1EE8A689101 x\n" + validsig(kPrimary, kPrimary), kShort, false},
        {"bad signature", kDecrypted + "[GNUPG:] BADSIG A6BAB1EE8A689101 x\n" + kEnd, kShort, false},
        {"unknown key", kDecrypted + "[GNUPG:] ERRSIG A6BAB1EE8A689101 22 10 00 1685577600 9 -\n" + kEnd, kShort,
         false},
        {"good signature beside a bad one", kGoodBySubkey + "[GNUPG:] BADSIG 1234 x\n", kShort, false},
        {"encrypted, not signed", kDecrypted + kEnd, kShort, false},
        {"decryption failed after the signature", kGoodBySubkey + "[GNUPG:] DECRYPTION_FAILED\n", kShort, false},
        {"gpg failed", kGoodBySubkey + "[GNUPG:] FAILURE gpg-exit 33554433\n", kShort, false},
        {"nothing", "", kShort, false},
        {"plain messages", "gpg: Good signature\nPrimary key fingerprint: 0AF4 F6A3 B7B8 61B7 3AB5\n", kShort, false},
    };
    for (const auto& c : cases) EXPECT_EQ(signer_check(c.status, c.fingerprint), c.passes) << c.what;
}

// may_store looks at the name and the privilege alone, and it tells upper from lower case: the
// same names in the other case are refused. The build setting comes in with unsigned_refused and
// keeps_file below.
TEST(PackageNames, WhoMayStoreWhat) {
    const struct {
        std::string_view name;
        bool other;  // privileged may store every name
    } cases[] = {
        {"kt9avb-armada_arm64.deb.gpg", true},
        {"kt9avb-armada_arm64.deb", true},
        {"WebserverZQ417.tar.gz", true},
        {"kt9avb-armada_arm64.zip", false},
        {"KT9AVB-armada_arm64.deb", false},
        {"webserverzq417.tar.gz", false},
        {"notes.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_store(false, c.name), c.other) << c.name;
        EXPECT_TRUE(may_store(true, c.name)) << c.name;
    }

    // The plain AVB package is kept from an ordinary user only where the build allows it; the
    // privileged user's file is only ever stored, so it may be kept.
    PackagePlaces places;
    // With the setting off, an ordinary user's plain package is refused and not kept; with it on,
    // both answers turn round. The encrypted package and the privileged user do not depend on it.
    for (const bool allowed : {false, true}) {
        places.allow_unsigned = allowed;
        EXPECT_EQ(unsigned_refused(places, false, kAvbPackage), !allowed);
        EXPECT_EQ(keeps_file(places, false, kAvbPackage), allowed);
        EXPECT_FALSE(unsigned_refused(places, true, kAvbPackage));
        EXPECT_TRUE(keeps_file(places, true, kAvbPackage));
        EXPECT_TRUE(keeps_file(places, false, kAvbEncryptedPackage));
        EXPECT_FALSE(keeps_file(places, false, "notes.txt"));
    }
}

class PackageDir : public ::testing::Test {
protected:
    // Sets up the directory, the gpg script and the places. The status file is left to each test,
    // because it decides whether the signature passes.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "package_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // gpg stand-in: writes the "decrypted" package where --output says and prints the
        // status lines the test put beside it.
        write(dir_ / "gpg", "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=$2; shift; done\n"
                            "printf decrypted > \"$out\"\ncat \"$(dirname \"$0\")/status\"\n");
        // The script is started as a program, so it needs the execute bit, which a newly written
        // file lacks.
        fs::permissions(dir_ / "gpg", fs::perms::owner_all);
        // The remount command appends to calls instead of mounting anything, and true is the shell
        // command that does nothing and succeeds. The fingerprint is the short form of the
        // signer's primary key.
        places_ = {dir_, "echo remount >> " + (dir_ / "calls").string(), "true", "true",
                   (dir_ / "gpg").string(), std::string(kShort)};
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is closed at the end of the statement, so the text is on disk for the next step
    // and the gpg script is no longer open for writing when it is run.
    static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Entries of the directory other than the test's own files.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::string n = e.path().filename();
            if (n != "gpg" && n != "status" && n != "calls") names.push_back(n);
        }
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    PackagePlaces places_;
};

TEST_F(PackageDir, DecryptedPackageAppearsOnlyWhenTheCheckPasses) {
    const fs::path target = dir_ / kAvbPackage;
    write(dir_ / kAvbEncryptedPackage, "sealed");

    write(dir_ / "status", kGoodBySubkey);
    // ok() tells that the attempt could be made, and the value tells whether the signature passed.
    // A refused signature is therefore a false value and not an error.
    auto r = decrypt(places_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(read(target), "decrypted");
    // The full listing is compared, so a temporary output file left behind would show as well.
    EXPECT_EQ(leftovers(), (std::vector<std::string>{std::string(kAvbPackage), std::string(kAvbEncryptedPackage)}));

    // A failed check removes the package of the earlier request too.
    write(dir_ / "status", kDecrypted + kEnd);
    r = decrypt(places_);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(leftovers(), std::vector<std::string>{std::string(kAvbEncryptedPackage)});

    // gpg missing: nothing to rename either.
    write(target, "old");
    // A program that cannot be started gives the same answer as a failed check, and the old
    // package has to go as well.
    places_.gpg = (dir_ / "no-such-gpg").string();
    r = decrypt(places_);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(leftovers(), std::vector<std::string>{std::string(kAvbEncryptedPackage)});
}

TEST_F(PackageDir, StoringTheEncryptedPackageDecryptsIt) {
    write(dir_ / "status", kGoodBySubkey);
    // The s suffix keeps the length of the literal; as a C string the data would end at the zero
    // byte and the comparison would miss the rest.
    const std::string data = "encrypted\0bytes"s;
    auto r = try_upload(places_, false, kAvbEncryptedPackage, data);
    ASSERT_TRUE(r.ok());
    // The signature has three states: true for passed, false for refused, and no value where
    // nothing was checked.
    EXPECT_EQ(r.value().signature, true);
    EXPECT_EQ(read(dir_ / kAvbEncryptedPackage), data);
    EXPECT_EQ(read(dir_ / kAvbPackage), "decrypted");
    // One upload remounts once, though it both stores and decrypts.
    EXPECT_EQ(read(dir_ / "calls"), "remount\n");

    // Stored, but not signed by the key: stored all the same, and said so.
    write(dir_ / "status", kDecrypted + kEnd);
    // The privileged user's encrypted package goes through the same check.
    r = try_upload(places_, true, kAvbEncryptedPackage, data);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().signature, false);
    // The decrypted package put there by the first upload must be gone, or it would pass for the
    // content of the second.
    EXPECT_FALSE(fs::exists(dir_ / kAvbPackage));

    // Any other name has no signature to tell.
    r = try_upload(places_, true, "notes.txt", "x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().signature, std::nullopt);
}

// The flag given to update decides whether the encrypted package is decrypted first. There is no
// status file in this test, so a decryption is bound to fail, and the install script can run only
// in the call with true.
TEST_F(PackageDir, OnlyThePackageThisRequestPutInPlaceIsInstalled) {
    places_.avb_script = "echo installed >> " + (dir_ / "calls").string();
    // An older package lies ready, to show that its mere presence does not get it installed.
    write(dir_ / kAvbPackage, "left by an earlier upload");
    write(dir_ / kAvbEncryptedPackage, "sealed");
    auto r = update(places_, false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().text().starts_with(
        "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'><meta charset='UTF-8'>"
        "</head><body><p>Decryption failed!\n"))
        << r.value().text();
    // The outcome is also put in a header field, so code that handles the response need not read
    // the page.
    EXPECT_EQ(r.value().headers().get(kOutcomeField), "failure");
    // The remount was run but the install script was not.
    EXPECT_EQ(read(dir_ / "calls"), "remount\n");

    r = update(places_, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().text(), respond_refer("Update successful!", "/landing").text());
    // The second request adds its own remount and then the installation, in that order.
    EXPECT_EQ(read(dir_ / "calls"), "remount\nremount\ninstalled\n");
}

TEST_F(PackageDir, StoreRefusals) {
    // A name the user may not store: nothing stored, nothing run.
    for (std::string_view name : {"notes.txt"sv, kAvbPackage}) {
        auto r = try_upload(places_, false, name, "x");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().error.kind(), ServerError::Kind::InvalidUploadFilename);
        // The remount command would have made this file, so its absence shows that the name is
        // judged before anything is run.
        EXPECT_FALSE(fs::exists(dir_ / "calls"));
        EXPECT_TRUE(leftovers().empty());
    }

    // A planted symlink is not written through.
    write(dir_ / "victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "notes.txt");
    auto r = try_upload(places_, true, "notes.txt", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.kind(), ServerError::Kind::IOError);
    // ELOOP is what Linux gives when a file is opened with O_NOFOLLOW and the name is a symlink.
    EXPECT_EQ(r.error().error.cause(), std::error_code(ELOOP, std::system_category()));
    EXPECT_FALSE(r.error().runner);  // the file failed, not the commands
    EXPECT_EQ(store_failure_reason(r.error().error), std::nullopt);
    EXPECT_EQ(read(dir_ / "victim"), "keep");

    // Neither a FIFO (would block) nor a second link to another file.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(try_upload(places_, true, "fifo", "x").ok());
    // Truncating or writing the second name would change the victim, since both names lead to the
    // same data.
    fs::create_hard_link(dir_ / "victim", dir_ / "linked");
    EXPECT_FALSE(try_upload(places_, true, "linked", "x").ok());
    EXPECT_EQ(read(dir_ / "victim"), "keep");

    // A store that fails takes the stale decrypted package with it.
    write(dir_ / kAvbPackage, "old");
    // A directory with the name of the package cannot be opened for writing, which makes the store
    // fail after the name was accepted.
    fs::create_directory(dir_ / kAvbEncryptedPackage);
    EXPECT_FALSE(try_upload(places_, false, kAvbEncryptedPackage, "x").ok());
    EXPECT_FALSE(fs::exists(dir_ / kAvbPackage));

    // Privileged: any plain name, stored as sent, with an existing file truncated.
    write(dir_ / "notes2.txt", "a much longer earlier content");
    // The new text is shorter than the old, so a file that was not truncated would keep the old
    // tail.
    EXPECT_TRUE(try_upload(places_, true, "notes2.txt", "new").ok());
    EXPECT_EQ(read(dir_ / "notes2.txt"), "new");
}

}  // namespace
}  // namespace webserver::backend
