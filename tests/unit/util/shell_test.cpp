#include "util/shell.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace webserver::util {
namespace {

// What bash makes of `printf %s <word>`.
std::string as_bash_reads_it(const std::string& word) {
    const std::string line = "/bin/bash -c " + shell_quote("printf %s " + word);
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "(no bash)";
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(ShellQuote, BashReadsBackTheSameOneWord) {
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    for (const std::string text : {"", "plain", "it's", "''", "a b", "$(id)", "`id`", "$HOME", "*",
                                   "a\nb", "\\", "\"", "-n", "Tue_Dec__1_10:00:00_UTC_2026"}) {
        // Split words would lose their blanks; the "|" shows the line went on past the word.
        EXPECT_EQ(as_bash_reads_it(shell_quote(text) + "; printf '|'"), text + "|")
            << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace webserver::util
