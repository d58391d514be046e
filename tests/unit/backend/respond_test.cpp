/*
 * These tests fix the exact bytes of the small HTML message pages and the behaviour of serving a
 * page from disk. The page tests share one helper that checks status, headers and body together.
 * The file tests use a fixture with one real page, and compare a missing path with a present one.
 */
#include "backend/respond.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace webserver::backend {
namespace {

const std::string kHead =
    "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
    "<meta charset='UTF-8'></head><body><p>";

// The header count of one means that any additional header on these pages fails the test. The
// check for a file comes before text() and returns from the helper if it fails.
void expect_html_page(const http::Response& r, const std::string& body) {
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.headers().get("Content-Type"), "text/html");
    EXPECT_EQ(r.headers().size(), 1u);
    ASSERT_FALSE(r.has_file());
    EXPECT_EQ(r.text(), body);
}

TEST(Respond, MessagePageIsExactlyThePieces) {
    struct Row {
        const char* message;
        std::string body;
    };
    const Row rows[] = {
        {"Login required!", kHead + "Login required!</p></body></html>"},
        {"", kHead + "</p></body></html>"},
        // Messages are markup on purpose: nothing is escaped.
        {"line one<br>line two & <b>x</b>", kHead + "line one<br>line two & <b>x</b></p></body></html>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        expect_html_page(respond(row.message), row.body);
    }
}

// The target path sits inside single quotes within the onclick attribute. The space before its
// closing double quote is part of the expected bytes, as is the button when the message is empty.
TEST(Respond, ReferPageCarriesTheBackButton) {
    expect_html_page(respond_refer("VLAN configured!", "/config"),
                     kHead +
                         "VLAN configured!</p><input type='button' onclick=\"location.href='/config' \" "
                         "value='Back'></input></body></html>");
    expect_html_page(respond_refer("", "/landing"),
                     kHead +
                         "</p><input type='button' onclick=\"location.href='/landing' \" "
                         "value='Back'></input></body></html>");
}

class AnswerFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp fills in the X characters in place.
        char tmpl[] = "/tmp/respond_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary stream closes at the end of this statement, so the page is complete on
        // disk before a test opens it.
        std::ofstream(dir_ / "page.html") << "<p>hi</p>";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(AnswerFile, MissingFileIsLoggedAnd404AndServingGoesOn) {
    std::string missing = (dir_ / "absent.html").string();
    EXPECT_FALSE(open_html(missing).has_value());

    ::testing::internal::CaptureStderr();
    // Only this call runs under the capture, so the log checked below comes from it. The log must
    // name the path and the system error, while the client gets an empty 404.
    http::Response r = answer_file(http::Request(), missing);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.body_size(), 0u);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find(missing), std::string::npos) << log;
    EXPECT_NE(log.find("No such file or directory (os error 2)"), std::string::npos) << log;

    // A second request after the failure shows that the earlier error left nothing behind that
    // blocks serving.
    http::Response ok = answer_file(http::Request(), (dir_ / "page.html").string());
    EXPECT_EQ(ok.status(), 200);
    EXPECT_TRUE(ok.has_file());
    // The page behind a route depends on the login, so the browser must revalidate it.
    EXPECT_EQ(ok.headers().get("Cache-Control").value_or(""), "no-cache");
}

TEST_F(AnswerFile, OpenHtmlGivesTheFileWithItsName) {
    auto file = open_html((dir_ / "page.html").string());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name, "page.html");
    // "<p>hi</p>" is 3 + 2 + 4 = 9 bytes.
    EXPECT_EQ(file->size, 9u);
}

}  // namespace
}  // namespace webserver::backend
