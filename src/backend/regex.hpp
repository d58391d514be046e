// Rewriting a configuration file by one textual substitution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace webserver::backend {

// The outcome of a rewrite: success, or the error's text as the user is shown it, e.g.
// "No such file or directory (os error 2)" or "stream did not contain valid UTF-8".
struct [[nodiscard]] RegexResult {
    std::optional<std::string> error;
    std::error_code cause;  // the OS error; EILSEQ for text that is not UTF-8
    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
};

// Reads the file at `path` (UTF-8), replaces the first (leftmost) match of `pattern` with
// `replacement`, and writes the file back; also when nothing matched.
//
// Pattern: PCRE2 in UTF mode, LF the only newline, no flags, so "." stops at a line feed and
// counted repetitions count characters. Replacement: "${N}" is the text of group N (empty when
// it did not take part), every other character is literal.
//
// The write is atomic: the new content goes to a temporary file in the same directory, which is
// synced and renamed over the file (the file a symlink points to, never the link), keeping its
// mode and owner; then the directory is synced. On any failure the file stays byte for byte as
// it was, no temporary is left, and a missing file is never created. Rewrites of one file by
// this process are serialised, so concurrent changes never lose each other.
RegexResult regex(std::string_view path, std::string_view pattern, std::string_view replacement);

// The first (leftmost) match of `pattern` in `text` (valid UTF-8) under the same rules as
// regex(): element 0 is the whole match, then each group (empty when it took no part). nullopt
// when nothing matches or the pattern does not compile. Reading a file back with the pattern of
// its rewrite finds exactly the text that rewrite would replace.
std::optional<std::vector<std::string_view>> first_match(std::string_view text,
                                                        std::string_view pattern);

// A whole file as UTF-8 text, or the error's text in the rewrite's forms.
struct TextResult {
    std::optional<std::string> text;
    std::string error;
};
TextResult read_text(std::string_view path);

// The text of an operating-system error in the rewrite's form: "<description> (os error N)".
std::string os_error_text(int code);

}  // namespace webserver::backend
