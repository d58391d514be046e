/*
 * Checks the form that carries an uploaded file: which names are accepted, how data arriving in
 * chunks is put together, and what becomes of data that is not wanted. Simple cases go through
 * read_form; the others drive a FileFormReader directly with feed and then finish, so they can
 * pass a name filter, an upload slot or a staging directory. The last file part decides the
 * record, and a form that fails or is abandoned must release whatever the reader held. Staged data
 * gets its final name only through a separate commit after the form has been read.
 */
#include <gtest/gtest.h>

#include <string>

#include "../backend/file_bytes.hpp"
#include "form_body.hpp"
#include "multipart/records.hpp"

namespace webserver::multipart {
namespace {

using testing::form_body;
using testing::outcome;
using testing::Part;
using testing::read_form;
using namespace std::string_literals;

// Throws for a result that holds an error, since std::get then finds no record.
std::string data_of(const FormResult<MultipartRequestWithFile>& r) {
    const auto& d = std::get<MultipartRequestWithFile>(r).data;
    return std::string(d.begin(), d.end());
}

TEST(UploadForm, FileArrivingInThreeChunksIsJoined) {
    // The s suffix keeps the bytes after the NUL; as a plain C string the content would stop
    // there. The CRLF and two dashes look like a delimiter until the "n".
    const std::string content = "first\r\n--not-the-boundary\0second\r\rthird"s;
    const std::string body = form_body({{"file", content, "pkg.deb"}});
    const std::size_t at = body.find(content);
    // The cuts fall right after "first" and 20 bytes later, just before the NUL. The second chunk
    // therefore opens with the bytes that resemble a delimiter, and the third with the NUL.
    auto r = read_form<MultipartRequestWithFile>(std::vector<std::string>{
        body.substr(0, at + 5), body.substr(at + 5, 20), body.substr(at + 25)});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestWithFile>(r).filename, "pkg.deb");
    EXPECT_EQ(data_of(r), content);
}

TEST(UploadForm, Cases) {
    // A bad name is refused even after a good part, but a file part without a filename is not
    // refused on the spot: if a named one follows, that one is used, and if it is the last, the
    // form fails. Parts with another field name are skipped even when they carry a filename, and
    // "File" is another name than "file".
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
        // The failing cases have no record to look into.
        if (c.expected != "ok") continue;
        EXPECT_EQ(std::get<MultipartRequestWithFile>(r).filename, c.filename) << c.what;
        EXPECT_EQ(data_of(r), c.data) << c.what;
    }
}

TEST(UploadForm, BodyEndingInTheFileIsAStreamError) {
    // The head takes 149 bytes, so cutting at 600 leaves 451 bytes of data and no delimiter after
    // them.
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

TEST(UploadForm, NothingIsReservedFromTheDeclaredLength) {
    const std::string body = form_body({{"file", "abc", "a.deb"}});
    // The second argument is the full upload limit, while the file holds 3 bytes. Memory reserved
    // from that argument would show in the capacity checked at the end.
    FileFormReader reader(testing::kContentType, kUploadLimit);
    reader.feed(body);
    auto r = reader.finish();
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(data_of(r), "abc");
    EXPECT_LE(std::get<MultipartRequestWithFile>(r).data.capacity(), 64u * 1024);
}

TEST(UploadForm, NamesThatCannotBeAFileAreRefused) {
    // The limit is 255 bytes, with 256 refused. Control characters are refused, including tab and
    // 0x7f, while bytes of UTF-8 letters are fine.
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"pkg.deb", true},
        {std::string(255, 'a'), true},
        {"K\xc3\xa4se.txt", true},
        {std::string(256, 'a'), false},
        {"pkg.deb\0.sh"s, false},
        {"pkg\x01.deb", false},
        {"pkg\x1f.deb", false},
        {"pkg\x7f.deb", false},
        {"pkg\t.deb", false},
        {"a/b", false},
        {"", false},
        {".", false},
        {"..", false},
    };
    // The explicit length 4 in the search below makes the NUL one of the characters looked for;
    // without it the set would end at once and be empty. It skips the name with the NUL, which is
    // then checked by the direct call alone.
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
        // Through the reader, the same decision (only names a multipart head can carry).
        if (c.name.find_first_of("\0\r\n\"", 0, 4) != std::string::npos) continue;
        auto r = read_form<MultipartRequestWithFile>(std::vector<Part>{{"file", "x", c.name}});
        EXPECT_EQ(outcome(r), c.plain ? "ok" : "Invalid File.") << c.name;
    }
}

TEST(UploadForm, DataNotKeptIsStillReadAndChecked) {
    auto keep_deb = [](std::string_view name) { return name.ends_with(".deb"); };
    // By default cut keeps the whole body. A cut of 60 ends inside the first part's
    // Content-Disposition line.
    auto read = [&](const std::vector<Part>& parts, std::size_t cut = std::string::npos) {
        FileFormReader reader(testing::kContentType, {}, keep_deb);
        reader.feed(form_body(parts).substr(0, cut));
        return reader.finish();
    };
    // The form succeeds and keeps its filename although the data was thrown away; the discarded
    // flag tells this apart from a file that was really empty.
    auto r = read({{"file", "secret", "notes.txt"}});
    ASSERT_EQ(outcome(r), "ok");
    EXPECT_EQ(std::get<MultipartRequestWithFile>(r).filename, "notes.txt");
    EXPECT_TRUE(std::get<MultipartRequestWithFile>(r).discarded);
    EXPECT_EQ(data_of(r), "");

    // The last file part decides, as for the record itself.
    r = read({{"file", "one", "notes.txt"}, {"file", "two", "p.deb"}});
    EXPECT_FALSE(std::get<MultipartRequestWithFile>(r).discarded);
    EXPECT_EQ(data_of(r), "two");
    // The reverse order: data kept from the first part must not survive when the last part's name
    // is refused by the filter.
    r = read({{"file", "one", "p.deb"}, {"file", "two", "notes.txt"}});
    EXPECT_TRUE(std::get<MultipartRequestWithFile>(r).discarded);
    EXPECT_EQ(data_of(r), "");

    // The same answers as for a kept file.
    EXPECT_EQ(outcome(read({{"file", "x", "notes.txt"}}, 60)), "400 Multipart stream is incomplete");
    EXPECT_EQ(outcome(read({{"file", "x", "notes.txt"}, {"file", "y"}})), "Invalid File.");
    EXPECT_EQ(outcome(read({{"file", "x", "notes.txt"}, {"file", "y", "../x"}})), "Invalid File.");
}

TEST(UploadForm, SlotGoesWithTheKeptData) {
    // The count is shared by the whole process. It has to start at zero, since the slots below are
    // dereferenced without a check.
    ASSERT_EQ(UploadSlot::in_use(), 0);
    const std::string kept = form_body({{"file", "data", "p.deb"}});
    const std::string refused = form_body({{"file", "data", "notes.txt"}});
    auto keep_deb = [](std::string_view name) { return name.ends_with(".deb"); };
    {
        // The slot moves into the reader, which passes it on together with the data it keeps.
        FileFormReader reader(testing::kContentType, {}, keep_deb, *UploadSlot::take());
        reader.feed(kept);
        auto r = reader.finish();
        EXPECT_EQ(UploadSlot::in_use(), 1);
        auto record = std::get<MultipartRequestWithFile>(std::move(r));
        // Still one after the move: the slot went along with the record and was neither doubled
        // nor given back.
        EXPECT_EQ(UploadSlot::in_use(), 1);
    }
    // The record and the rest of the block are gone, and the slot with them.
    EXPECT_EQ(UploadSlot::in_use(), 0);
    {
        FileFormReader reader(testing::kContentType, {}, keep_deb, *UploadSlot::take());
        reader.feed(refused);
        auto r = reader.finish();
        // The slot is already free while the reader and its result still exist, because no data
        // was kept.
        EXPECT_EQ(UploadSlot::in_use(), 0);
    }
    // Two slots may be held at once; a third request gets none until one is returned.
    auto a = UploadSlot::take();
    auto b = UploadSlot::take();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(UploadSlot::take());
    a.reset();
    // This slot lives in a temporary and is returned at the end of the statement.
    EXPECT_TRUE(UploadSlot::take());
}

TEST(UploadForm, LargeFileGrowsWithoutLosingBytes) {
    // The odd 17 bytes keep the size from being a multiple of the 16 KiB chunks fed below.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The first term alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4 KiB
    // blocks differ, so a lost or repeated block would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4096);
    const std::string body = form_body({{"file", content, "big.bin"}});
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) chunks.push_back(body.substr(at, 16 * 1024));
    auto r = read_form<MultipartRequestWithFile>(chunks);
    ASSERT_EQ(outcome(r), "ok");
    // Compares inside EXPECT_TRUE, so a failure does not print megabytes of content.
    EXPECT_TRUE(data_of(r) == content);
}

// Staged on disk, a kept file is written as it arrives and is seen under its name only once
// stored; every form that does not end in a stored file leaves nothing behind.
TEST(UploadForm, StagedFileLandsByteExactAndOnlyWhenStored) {
    backend::testing::TempDir dir;
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 131 + i / 4096);
    // The file ends in the start of a delimiter: CRLF, two dashes and ten characters of the
    // boundary. These bytes are held back at first and must still reach the disk.
    content += "\r\n--" + testing::kBoundary.substr(0, 10);
    const std::string body =
        form_body({{"note", "hi"}, {"file", "an earlier part", "old.deb"}, {"file", content, "pkg.deb"}});

    // The fourth argument decides where the data goes: here into a file in the directory instead
    // of memory.
    FileFormReader reader(testing::kContentType, {}, {}, FileData::staged_in(dir.path()));
    for (std::size_t at = 0; at < body.size(); at += 1000) reader.feed(std::string_view(body).substr(at, 1000));
    auto r = reader.finish();
    ASSERT_EQ(outcome(r), "ok");
    // Moves the record out, so it now owns the staged file.
    auto record = std::get<MultipartRequestWithFile>(std::move(r));
    EXPECT_EQ(record.filename, "pkg.deb");
    EXPECT_TRUE(record.data.staged());
    EXPECT_EQ(record.data.size(), content.size());
    // Before the commit, anything in the directory may only have a name starting with a dot;
    // neither pkg.deb nor old.deb is visible.
    for (const std::string& name : backend::testing::entries(dir.path())) EXPECT_EQ(name[0], '.') << name;

    // An empty error_code means success. The commit is what gives the file its sent name.
    ASSERT_EQ(record.data.take_file().commit(record.filename), std::error_code());
    EXPECT_TRUE(backend::testing::slurp(dir.path() / "pkg.deb") == content);
    // Nothing else remains, neither a temporary name nor the earlier part that was replaced.
    EXPECT_EQ(backend::testing::entries(dir.path()), std::vector<std::string>{"pkg.deb"});
}

TEST(UploadForm, StagedFileOfAFormThatIsNotStoredLeavesNothing) {
    auto keep_deb = [](std::string_view name) { return name.ends_with(".deb"); };
    const std::string data(50000, 'd');
    // The one complete form; the damaged cases below are cut from it. Dropping its last 4 bytes
    // removes the closing "--" and CRLF, so the "x" put there makes the delimiter malformed after
    // the file has been read in full. The first 30000 bytes end within the 50000 of data.
    const std::string good = form_body({{"file", data, "pkg.deb"}});
    const struct {
        const char* what;
        std::string body;
        bool finished = true;  // false: the client went away mid-body
    } cases[] = {
        {"bad name after a kept part", form_body({{"file", data, "pkg.deb"}, {"file", "y", "../x"}})},
        {"name not kept", form_body({{"file", data, "notes.txt"}})},
        {"kept part, then a part without a name", form_body({{"file", data, "pkg.deb"}, {"file", "y"}})},
        {"wrong field", form_body({{"upload", data, "pkg.deb"}})},
        {"damaged after the file", good.substr(0, good.size() - 4) + "x\r\n"},
        {"ends within the file", good.substr(0, 30000)},
        {"client gone mid-body", good.substr(0, 30000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend::testing::TempDir dir;
        {
            // The inner block ends the life of the reader and the result before the directory is
            // examined, as cleanup may happen in either one's destructor.
            FileFormReader reader(testing::kContentType, {}, keep_deb, FileData::staged_in(dir.path()));
            reader.feed(c.body);
            // Without finish, the reader's destructor alone has to clear away what was staged.
            if (c.finished) {
                auto r = reader.finish();
                // Only the form whose name the filter refuses ends in a record here, and that
                // record must be marked as discarded; the others end in an error.
                if (auto* record = std::get_if<MultipartRequestWithFile>(&r)) {
                    EXPECT_TRUE(record->discarded);
                }
            }
        }
        EXPECT_TRUE(backend::testing::entries(dir.path()).empty());
        // An empty directory is not enough: a file without a name still takes up disk space while
        // a descriptor to it is open.
        EXPECT_EQ(backend::testing::descriptors_into(dir.path()), 0);
    }
}

TEST(UploadForm, SameRecordAtEverySplit) {
    std::string content;
    // Steps of 7 over 300 bytes run through every byte value, so NUL, CR and LF all occur in the
    // data.
    for (int i = 0; i < 300; ++i) content += static_cast<char>(i * 7);
    content += "\r\n--" + testing::kBoundary.substr(0, 10);
    const std::string body = form_body({{"note", "hi"}, {"file", content, "pkg.deb"}, {"tail", "x"}});
    // Unlike the text fields, file data is joined from all its pieces, so no cut may change the
    // record, not even one inside the value or the boundary.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        auto r = read_form<MultipartRequestWithFile>(std::vector<std::string>{body.substr(0, i), body.substr(i)});
        ASSERT_EQ(outcome(r), "ok") << i;
        ASSERT_EQ(std::get<MultipartRequestWithFile>(r).filename, "pkg.deb") << i;
        ASSERT_EQ(data_of(r), content) << i;
    }
}

}  // namespace
}  // namespace webserver::multipart
