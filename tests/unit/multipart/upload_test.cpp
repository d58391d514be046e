#include <gtest/gtest.h>

#include <string>

#include "form_body.hpp"
#include "multipart/records.hpp"

namespace webserver::multipart {
namespace {

using testing::form_body;
using testing::outcome;
using testing::Part;
using testing::read_form;
using namespace std::string_literals;

std::string data_of(const FormResult<MultipartRequestWithFile>& r) {
    const auto& d = std::get<MultipartRequestWithFile>(r).data;
    return std::string(d.begin(), d.end());
}

TEST(UploadForm, FileArrivingInThreeChunksIsJoined) {
    const std::string content = "first\r\n--not-the-boundary\0second\r\rthird"s;
    const std::string body = form_body({{"file", content, "pkg.deb"}});
    const std::size_t at = body.find(content);
    auto r = read_form<MultipartRequestWithFile>(std::vector<std::string>{
        body.substr(0, at + 5), body.substr(at + 5, 20), body.substr(at + 25)});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestWithFile>(r).filename, "pkg.deb");
    EXPECT_EQ(data_of(r), content);
}

TEST(UploadForm, Cases) {
    const struct {
        const char* what;
        std::vector<Part> parts;
        std::string expected;
        std::string filename = {};
        std::string data = {};
    } cases[] = {
        {"zero bytes", {{"file", "", "empty.bin"}}, "ok", "empty.bin", ""},
        {"name kept as sent", {{"file", "x", "A b\\C..deb"}}, "ok", "A b\\C..deb", "x"},
        {"dot file", {{"file", "x", ".hidden"}}, "ok", ".hidden", "x"},
        {"other parts skipped", {{"a", "1", "a.txt"}, {"file", "x", "p.deb"}, {"File", "2", "b.deb"}, {"c", "3"}},
         "ok", "p.deb", "x"},
        {"second file part wins", {{"file", "one", "1.deb"}, {"file", "two", "2.deb"}}, "ok", "2.deb", "two"},
        {"empty name", {{"file", "x", ""}}, "Invalid File."},
        {"no file part", {{"other", "x", "a.deb"}}, "Invalid File."},
        {"no parts", {}, "Invalid File."},
        {"no filename parameter", {{"file", "x"}}, "Invalid File."},
        {"second has no filename", {{"file", "one", "1.deb"}, {"file", "two"}}, "Invalid File."},
        {"first has no filename", {{"file", "one"}, {"file", "two", "2.deb"}}, "ok", "2.deb", "two"},
        {"path", {{"file", "x", "../x"}}, "Invalid File."},
        {"absolute path", {{"file", "x", "/etc/passwd"}}, "Invalid File."},
        {"dot", {{"file", "x", "."}}, "Invalid File."},
        {"dot dot", {{"file", "x", ".."}}, "Invalid File."},
        {"bad name after a good part", {{"file", "x", "ok.deb"}, {"file", "y", "a/b"}}, "Invalid File."},
    };
    for (const auto& c : cases) {
        auto r = read_form<MultipartRequestWithFile>(c.parts);
        ASSERT_EQ(outcome(r), c.expected) << c.what;
        if (c.expected != "ok") continue;
        EXPECT_EQ(std::get<MultipartRequestWithFile>(r).filename, c.filename) << c.what;
        EXPECT_EQ(data_of(r), c.data) << c.what;
    }
}

TEST(UploadForm, BodyEndingInTheFileIsAStreamError) {
    const std::string body = form_body({{"file", std::string(1000, 'z'), "pkg.deb"}});
    EXPECT_EQ(outcome(read_form<MultipartRequestWithFile>(std::vector<std::string>{body.substr(0, 600)})),
              "400 Multipart stream is incomplete");
    EXPECT_EQ(outcome(read_form<MultipartRequestWithFile>({body}, std::nullopt)),
              "400 No Content-Type header found");
}

TEST(UploadForm, BadNameIsRefusedBeforeTheDataIsRead) {
    // A malformed rest would be a stream error; the name check comes first.
    const std::string body = testing::part_head({"file", "", "../evil"}) + "data\r\n--" +
                             testing::kBoundary + "\r\nbroken\r\n\r\n";
    EXPECT_EQ(outcome(read_form<MultipartRequestWithFile>(std::vector<std::string>{body})), "Invalid File.");
}

TEST(UploadForm, ReservesFromContentLengthButNotPastTheLimit) {
    const std::string body = form_body({{"file", "abc", "a.deb"}});
    auto r = from_multipart<MultipartRequestWithFile>(testing::kContentType, std::vector<std::string>{body},
                                                      body.size());
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_GE(std::get<MultipartRequestWithFile>(r).data.capacity(), body.size());

    FileFormReader huge(testing::kContentType, std::uint64_t{1} << 40);
    huge.feed(body);
    auto h = huge.finish();
    ASSERT_EQ(outcome(h), "ok");
    EXPECT_LE(std::get<MultipartRequestWithFile>(h).data.capacity(), kUploadLimit);
}

TEST(UploadForm, SameRecordAtEverySplit) {
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>(i * 7);
    content += "\r\n--" + testing::kBoundary.substr(0, 10);
    const std::string body = form_body({{"note", "hi"}, {"file", content, "pkg.deb"}, {"tail", "x"}});
    for (std::size_t i = 0; i <= body.size(); ++i) {
        auto r = read_form<MultipartRequestWithFile>(std::vector<std::string>{body.substr(0, i), body.substr(i)});
        ASSERT_EQ(outcome(r), "ok") << i;
        ASSERT_EQ(std::get<MultipartRequestWithFile>(r).filename, "pkg.deb") << i;
        ASSERT_EQ(data_of(r), content) << i;
    }
}

}  // namespace
}  // namespace webserver::multipart
