/*
 * Reads files, matches them with PCRE2 and rewrites them. The internal helpers report trouble by
 * throwing Failure, and the entry points that use them turn it into an error text and code, or
 * into no match, so it does not reach their callers. File changes go through run and rewrite into
 * util::edit_file, which hands the current text to the edit. regex and substitute share one
 * substitution, so a change made in memory gives the same text as one made on the file.
 */
#include "backend/regex.hpp"

// Must come before pcre2.h is included: it makes the unsuffixed pcre2 names mean the 8-bit
// library, whose offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "util/file.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

using util::UniqueFd;

// Thrown inside one rewrite and turned into its error text at the end.
struct Failure {
    // What the user is shown; code is the matching errno value, which the catching functions wrap
    // in the system category.
    std::string text;
    int code;
};

[[noreturn]] void fail_os(int code) { throw Failure{os_error_text(code), code}; }

std::string read_all(int fd) {
    std::string text;
    if (std::error_code ec = util::read_all(fd, text)) fail_os(ec.value());
    return text;
}

// "${N}" is group N; everything else, including a lone "$", is literal.
void expand(std::string& out, std::string_view replacement, std::string_view subject,
            const PCRE2_SIZE* ovector, std::uint32_t pairs) {
    // With group 1 holding "5", "rate=${1}0" gives "rate=50"; the braces keep the group number
    // apart from the digit after it.
    std::size_t i = 0;
    while (i < replacement.size()) {
        if (replacement.compare(i, 2, "${") == 0) {
            std::size_t j = i + 2;
            std::size_t group = 0;
            bool digits = false;
            // The bound stops the number before it can overflow. At most seven significant digits
            // are read, so a longer number is not followed by the brace and stays literal text.
            while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' &&
                   group < 1000000) {
                group = group * 10 + static_cast<std::size_t>(replacement[j] - '0');
                digits = true;
                ++j;
            }
            if (digits && j < replacement.size() && replacement[j] == '}') {
                // A group that does not exist or took no part adds nothing, yet the reference is
                // still consumed and does not appear in the output.
                if (group < pairs && ovector[2 * group] != PCRE2_UNSET)
                    out.append(subject.substr(ovector[2 * group],
                                              ovector[2 * group + 1] - ovector[2 * group]));
                i = j + 1;
                continue;
            }
        }
        // Text such as "${x}" arrives here with its "$", and the following characters are then
        // copied one by one.
        out.push_back(replacement[i]);
        ++i;
    }
}

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// Never returns null: a bad pattern throws with the byte offset of the error. The context is
// needed only during compilation and is freed on return.
Code compile(std::string_view pattern) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) fail_os(ENOMEM);
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

    int code = 0;
    PCRE2_SIZE offset = 0;
    Code re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                          &code, &offset, context.get()),
            &pcre2_code_free);
    if (!re) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        throw Failure{"regex parse error at offset " + std::to_string(offset) + ": " +
                          reinterpret_cast<const char*>(message),
                      EINVAL};
    }
    return re;
}

// The leftmost match of `re` in `text` (valid UTF-8), or null when there is none.
MatchData match_first(const Code& re, std::string_view text) {
    // Sized from the pattern, so there is one offset pair for the whole match and one for each
    // group, and pcre2_match cannot run out of pairs and return 0.
    MatchData match(pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    if (!match) fail_os(ENOMEM);
    // The UTF-8 check is skipped for speed, and matching invalid text this way is undefined. The
    // text must have been validated before: rewrite does so, while callers of substitute and
    // first_match must pass valid text.
    int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    // No match is an ordinary result; other negative codes, such as an exceeded match limit, are
    // thrown.
    if (rc == PCRE2_ERROR_NOMATCH) return MatchData(nullptr, &pcre2_match_data_free);
    if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw Failure{reinterpret_cast<const char*>(message), EINVAL};
    }
    return match;
}

// The whole lines of `text` around [from, to): from the start of the line holding `from` to the
// end (without its line feed) of the line holding `to`.
std::string_view lines_around(std::string_view text, std::size_t from, std::size_t to) {
    // In "a\nbcd\ne" with from 3 and to 4, the line feeds found are at 1 and 5, which gives "bcd".
    // The test for 0 is needed because from - 1 would wrap round and search the whole text from
    // its end.
    const std::size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    // On the last line find returns npos and min turns it into the text's size. If the match
    // itself ends with a line feed, `to` is already on the next line, which is then included.
    const std::size_t end = std::min(text.find('\n', to), text.size());
    return text.substr(start, end - start);
}

// The daemons' files may be links to the real ones: the real file is replaced and the link
// stays; a second hard link would keep the old text under another name, as an editor leaves it.
util::ReplacePolicy config_policy(bool create) {
    util::ReplacePolicy policy;
    policy.symlink = util::ReplacePolicy::Symlink::Follow;
    policy.hard_link = util::ReplacePolicy::HardLink::Break;
    policy.create = create;
    policy.new_mode = 0644;
    return policy;
}

void rewrite(std::string_view path, const FileEdit& edit, bool create) {
    // edit_file passes back only an error code, so the wording of a refusal is kept here and
    // thrown in preference to that code.
    std::optional<Failure> refused;
    const std::error_code ec = util::edit_file(
        path,
        [&](std::string& text) -> std::error_code {
            // Checked before the edit runs, because the matching inside it skips its own check.
            if (!util::utf8::is_valid(text)) {
                refused = Failure{"stream did not contain valid UTF-8", EILSEQ};
                return {EILSEQ, std::system_category()};
            }
            Edited edited = edit(text);
            if (!edited.text) {
                refused = Failure{std::move(edited.refusal), ECANCELED};
                return {ECANCELED, std::system_category()};
            }
            text = std::move(*edited.text);
            return {};
        },
        config_policy(create));
    if (refused) throw std::move(*refused);
    if (ec) fail_os(ec.value());
}

// The substitution as an edit, noting the lines it touched.
FileEdit substitution(std::string_view path, std::string_view pattern, std::string_view replacement,
                      std::optional<LineChange>& change) {
    // The views are copied but not their characters, and change is a reference, so the edit must
    // run while the caller's arguments still exist.
    return [=, &change](const std::string& text) -> Edited {
        const Code re = compile(pattern);
        // The text was checked to be UTF-8 already.
        const MatchData match = match_first(re, text);
        // No match is a success with the text unchanged; change stays empty.
        if (!match) return {text, {}};
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        const std::uint32_t pairs = pcre2_get_ovector_count(match.get());
        std::string out;
        out.reserve(text.size() + replacement.size());
        out.append(text, 0, ov[0]);
        expand(out, replacement, text, ov, pairs);
        // The end of the replacement in the new text, which ov[1] is not when the lengths differ:
        // turning "10" into "2500" in "speed=10" moves it from 8 to 10.
        const std::size_t end = out.size();
        out.append(text, ov[1]);
        // A match replaced by identical text is not noted as a change.
        if (out != text)
            change = LineChange{std::string(path), std::string(lines_around(text, ov[0], ov[1])),
                                std::string(lines_around(out, ov[0], end))};
        return {std::move(out), {}};
    };
}

}  // namespace

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The returned views point into `text`, which must outlive them. A pattern that fails to compile
// or a match that fails gives the same nullopt as no match.
std::optional<std::vector<std::string_view>> first_match(std::string_view text,
                                                        std::string_view pattern) {
    try {
        const Code re = compile(pattern);
        const MatchData match = match_first(re, text);
        if (!match) return std::nullopt;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        const std::uint32_t pairs = pcre2_get_ovector_count(match.get());
        std::vector<std::string_view> groups;
        groups.reserve(pairs);
        for (std::uint32_t i = 0; i < pairs; ++i) {
            if (ov[2 * i] == PCRE2_UNSET)
                groups.emplace_back();
            else
                groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        return groups;
    } catch (const Failure&) {
        return std::nullopt;
    }
}

TextResult read_text(std::string_view path) {
    try {
        const std::string p(path);
        UniqueFd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) fail_os(errno);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) fail_os(errno);
        // Tested on the open descriptor, so it is the very file about to be read. A directory
        // reports EISDIR, and a device or pipe EINVAL.
        if (!S_ISREG(st.st_mode)) fail_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        std::string text = read_all(file.get());
        if (!util::utf8::is_valid(text)) throw Failure{"stream did not contain valid UTF-8", EILSEQ};
        return {std::move(text), {}};
    } catch (Failure& f) {
        return {std::nullopt, std::move(f.text), std::error_code(f.code, std::system_category())};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, os_error_text(ENOMEM), std::error_code(ENOMEM, std::system_category())};
    }
}

Substituted substitute(std::string_view path, const std::string& text, std::string_view pattern,
                       std::string_view replacement) {
    Substituted out;
    try {
        // When this throws, out.text stays empty, which is how the caller sees the failure.
        out.text = std::move(substitution(path, pattern, replacement, out.change)(text).text);
    } catch (Failure& f) {
        out.error = std::move(f.text);
        out.cause = std::error_code(f.code, std::system_category());
    } catch (const std::bad_alloc&) {
        out.error = os_error_text(ENOMEM);
        out.cause = std::error_code(ENOMEM, std::system_category());
    }
    return out;
}

namespace {

RegexResult run(std::string_view path, const FileEdit& edit, bool create) {
    try {
        rewrite(path, edit, create);
        return {};
    } catch (Failure& f) {
        return {std::move(f.text), std::error_code(f.code, std::system_category())};
    } catch (const std::bad_alloc&) {
        return {os_error_text(ENOMEM), std::error_code(ENOMEM, std::system_category())};
    }
}

}  // namespace

RegexResult regex(std::string_view path, std::string_view pattern, std::string_view replacement) {
    std::optional<LineChange> change;
    RegexResult r = run(path, substitution(path, pattern, replacement, change), false);
    // The lines are noted before the file is written, so they are passed on only when the write
    // succeeded.
    if (r) r.change = std::move(change);
    return r;
}

RegexResult rewrite_file(std::string_view path, const FileEdit& edit, bool create) {
    return run(path, edit, create);
}

}  // namespace webserver::backend
