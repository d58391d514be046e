// Rewriting a configuration file by one textual substitution.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace webserver::backend {

// The whole line(s) a rewrite touched, as they read before and after it. A replacement that
// spans lines (the eth1 block) gives several lines, joined by line feeds.
struct LineChange {
    std::string file;  // the path as the rewrite was given it
    std::string before;
    std::string after;
    friend bool operator==(const LineChange&, const LineChange&) = default;
};

// The outcome of a rewrite: success, or the error's text as the user is shown it, e.g.
// "No such file or directory (os error 2)" or "stream did not contain valid UTF-8".
struct [[nodiscard]] RegexResult {
    std::optional<std::string> error;
    std::error_code cause;  // the OS error; EILSEQ for text that is not UTF-8
    // regex() only: the lines the match touched; none when the text stayed the same.
    std::optional<LineChange> change;
    bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
};

// regex()'s substitution made on a file's text in memory (valid UTF-8), for a change of several
// files written together: the new text (the same when nothing matched) and the lines it
// touched, or (text empty) the error in regex()'s words.
struct Substituted {
    std::optional<std::string> text;
    std::string error;
    std::error_code cause;
    std::optional<LineChange> change;
};
Substituted substitute(std::string_view path, const std::string& text, std::string_view pattern,
                       std::string_view replacement);

// Reads the file at `path` (UTF-8), replaces the first (leftmost) match of `pattern` with
// `replacement`, and writes the file back; also when nothing matched.
//
// Pattern: PCRE2 in UTF mode, LF the only newline, no flags, so "." stops at a line feed and
// counted repetitions count characters. Replacement: "${N}" is the text of group N (empty when
// it did not take part), every other character is literal.
//
// The write is util::edit_file's: a new file beside the old one, synced and renamed over it
// (the file a symlink points to, never the link; another hard link keeps the old text), keeping
// its mode and owner; then the directory is synced. On any failure the file stays byte for byte
// as it was, no temporary is left, and a missing file is never created. Rewrites of one file by
// this process are serialised, so concurrent changes never lose each other.
RegexResult regex(std::string_view path, std::string_view pattern, std::string_view replacement);

// What an edit makes of a file's whole text: the new text, or (text empty) the reason the file
// is to be left as it is.
struct Edited {
    std::optional<std::string> text;
    std::string refusal;
};
using FileEdit = std::function<Edited(const std::string& old_text)>;

// The same atomic rewrite with the new text made by `edit` from the current one, under the
// file's lock, so an edit that checks the current text sees what it replaces. A refusal is
// the result's error (cause ECANCELED) and nothing is written. With `create`, a missing file
// is edited from the empty text and created (mode 0644).
RegexResult rewrite_file(std::string_view path, const FileEdit& edit, bool create = false);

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
    std::error_code cause = {};
};
TextResult read_text(std::string_view path);

// The text of an operating-system error in the rewrite's form: "<description> (os error N)".
std::string os_error_text(int code);

}  // namespace webserver::backend
