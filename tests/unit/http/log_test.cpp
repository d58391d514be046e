#include "http/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace webserver::http::log {
namespace {

// Standard error goes to a file for the test, so what was written can be read back.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        ::dup2(::fileno(file_), STDERR_FILENO);
        init("info", "never");
    }

    void TearDown() override {
        batch_.reset();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
        init("info", "auto");
    }

    std::string written() const {
        std::fflush(file_);
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
            text.append(buf, std::size_t(n));
            at += n;
        }
        return text;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    void begin_batch() {
        batch_.emplace([this](Batch& b) {
            EXPECT_EQ(&b, &*batch_);
            ++wakes_;
        });
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
    int wakes_ = 0;
    std::optional<Batch> batch_;
};

TEST_F(LoggerTest, RecordsWaitForTheFlushAndKeepTheirOrder) {
    begin_batch();
    info(kAccessTarget, "first");
    info(kAccessTarget, "second");
    EXPECT_EQ(written(), "");
    EXPECT_EQ(wakes_, 1);  // once per batch, not per record

    batch_->flush();
    std::string text = written();
    ASSERT_NE(text.find("first\n"), std::string::npos) << text;
    EXPECT_LT(text.find("first\n"), text.find("second\n"));

    info(kAccessTarget, "third");
    EXPECT_EQ(wakes_, 2);
    batch_.reset();
    EXPECT_NE(written().find("third\n"), std::string::npos);
    // The batch ended: records are written as they come again.
    info(kAccessTarget, "fourth");
    EXPECT_NE(written().find("fourth\n"), std::string::npos);
}

TEST_F(LoggerTest, ErrorsGoOutAtOnceBehindWhatWasHeld) {
    begin_batch();
    info(kAccessTarget, "request");
    error(kAppTarget, "failure");
    std::string text = written();
    ASSERT_NE(text.find("failure\n"), std::string::npos) << text;
    EXPECT_LT(text.find("request\n"), text.find("failure\n"));
}

TEST_F(LoggerTest, OnlyItsOwnThreadIsBatched) {
    begin_batch();
    std::thread([] { info(kAccessTarget, "elsewhere"); }).join();
    EXPECT_NE(written().find("elsewhere\n"), std::string::npos);
    EXPECT_EQ(wakes_, 0);
}

// Under load no flush may come for a while: the batch is written once it is full, whole
// lines only, and nothing is lost.
TEST_F(LoggerTest, FullBatchIsWrittenWithoutWaiting) {
    begin_batch();
    const std::string line(300, 'x');
    for (int i = 0; i < 40; ++i) info(kAccessTarget, line);
    std::string text = written();
    EXPECT_GT(count(text, line + "\n"), 0u);
    EXPECT_EQ(text.back(), '\n');
    batch_->flush();
    EXPECT_EQ(count(written(), line + "\n"), 40u);
}

// A record composed in place is measured only once it is written: when it takes the batch past
// one atomic write, the records before it go out first and it waits for the flush.
TEST_F(LoggerTest, ComposedRecordPastTheBatchSendsTheEarlierOnesFirst) {
    begin_batch();
    const std::string earlier(PIPE_BUF / 2, 'a');
    const std::string composed(PIPE_BUF / 2, 'b');
    info(kAccessTarget, earlier);
    write_with(kAccessTarget, Level::Info, [&](std::string& out) { out += composed; });
    std::string text = written();
    EXPECT_TRUE(text.ends_with("] " + earlier + "\n")) << text.size();
    EXPECT_EQ(text.find(composed), std::string::npos);
    EXPECT_EQ(wakes_, 1);
    batch_->flush();
    text = written();
    EXPECT_TRUE(text.ends_with("] " + composed + "\n")) << text.size();
    EXPECT_EQ(count(text, "\n"), 2u);
}

// The line layout log readers parse, with colour only around the level name.
TEST_F(LoggerTest, LineLayoutPlainAndColoured) {
    const std::regex plain(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  webserver_zq417::access\] GET /x\n)"
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR webserver_zq417\] broken\n)");
    info(kAccessTarget, "GET /x");
    error(kAppTarget, "broken");
    EXPECT_TRUE(std::regex_match(written(), plain)) << written();

    init("info", "always");
    const std::size_t before = written().size();
    write(kAppTarget, Level::Warn, "careful");
    const std::regex coloured(
        "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \033\\[33m\033\\[1mWARN \033\\[m "
        "webserver_zq417\\] careful\n");
    EXPECT_TRUE(std::regex_match(written().substr(before), coloured)) << written().substr(before);
}

struct FilterRow {
    const char* filter;
    std::string_view target;
    Level level;
    bool enabled;
};

// The longest matching target prefix decides; a bare level applies to every target.
TEST(LogFilter, DirectivesTable) {
    const FilterRow rows[] = {
        {"info", kAppTarget, Level::Info, true},
        {"info", kAccessTarget, Level::Info, true},
        {"info", kAppTarget, Level::Debug, false},
        {"warn", kAppTarget, Level::Info, false},
        {"warn", kAccessTarget, Level::Info, false},
        {"warn", kAppTarget, Level::Error, true},
        {"off", kAppTarget, Level::Error, false},
        {"", kAppTarget, Level::Error, false},
        {"WARN", kAppTarget, Level::Warn, true},
        {"info,webserver_zq417::access=warn", kAccessTarget, Level::Info, false},
        {"info,webserver_zq417::access=warn", kAppTarget, Level::Info, true},
        {"webserver_zq417=error", kAccessTarget, Level::Warn, false},
        {"webserver_zq417=error", kAccessTarget, Level::Error, true},
        {"error,webserver_zq417", kAppTarget, Level::Trace, true},
        {"other=trace", kAppTarget, Level::Error, false},
        {"info,bogus=loud", kAppTarget, Level::Info, true},
    };
    for (const auto& row : rows) {
        init(row.filter, "never");
        EXPECT_EQ(enabled(row.target, row.level), row.enabled)
            << "filter \"" << row.filter << "\" target " << row.target;
    }
    init("info", "auto");
}

}  // namespace
}  // namespace webserver::http::log
