#include "backend/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "http/message.hpp"
#include "util/utf8.hpp"

namespace webserver::backend {

namespace {

using http::UniqueFd;

// Thrown inside one rewrite and turned into its error text at the end.
struct Failure {
    std::string text;
    int code;
};

[[noreturn]] void fail_os(int code) { throw Failure{os_error_text(code), code}; }

// One lock per real file path. The set of files this process rewrites is small and fixed, so
// entries are never removed.
std::mutex& file_lock(const std::string& real_path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[real_path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string read_all(int fd) {
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            fail_os(errno);
        }
    }
}

// "${N}" is group N; everything else, including a lone "$", is literal.
void expand(std::string& out, std::string_view replacement, std::string_view subject,
            const PCRE2_SIZE* ovector, std::uint32_t pairs) {
    std::size_t i = 0;
    while (i < replacement.size()) {
        if (replacement.compare(i, 2, "${") == 0) {
            std::size_t j = i + 2;
            std::size_t group = 0;
            bool digits = false;
            while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' &&
                   group < 1000000) {
                group = group * 10 + static_cast<std::size_t>(replacement[j] - '0');
                digits = true;
                ++j;
            }
            if (digits && j < replacement.size() && replacement[j] == '}') {
                if (group < pairs && ovector[2 * group] != PCRE2_UNSET)
                    out.append(subject.substr(ovector[2 * group],
                                              ovector[2 * group + 1] - ovector[2 * group]));
                i = j + 1;
                continue;
            }
        }
        out.push_back(replacement[i]);
        ++i;
    }
}

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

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
    MatchData match(pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
    if (!match) fail_os(ENOMEM);
    int rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return MatchData(nullptr, &pcre2_match_data_free);
    if (rc < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(rc, message, sizeof message);
        throw Failure{reinterpret_cast<const char*>(message), EINVAL};
    }
    return match;
}

std::string temp_name(std::string_view base) {
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(base).append(".new-").append(std::to_string(::getpid()));
    name.append("-").append(std::to_string(counter.fetch_add(1)));
    return name;
}

// The new content as a file of the directory, synced, with the old file's mode and owner,
// under a temporary name. Returns that name. Where the file system allows it the file is
// written unnamed (O_TMPFILE) and named only once complete, so a process killed while writing
// leaves nothing behind.
std::string write_temp(int dir_fd, std::string_view base, const struct stat& old,
                       std::string_view content) {
    UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = static_cast<bool>(fd);
    std::string name;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail_os(errno);
        for (int attempt = 0; !fd; ++attempt) {
            name = temp_name(base);
            fd = UniqueFd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && (errno != EEXIST || attempt > 100)) fail_os(errno);
        }
    }
    try {
        // Owner before mode: a change of owner clears the set-id bits.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            fail_os(errno);
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail_os(errno);
        if (std::error_code ec = http::write_all(fd.get(), content)) fail_os(ec.value());
        if (::fsync(fd.get()) != 0) fail_os(errno);
        if (unnamed) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
            for (int attempt = 0; name.empty(); ++attempt) {
                name = temp_name(base);
                if (::linkat(fd.get(), "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) break;
                // Without the capability for AT_EMPTY_PATH the descriptor's /proc link works.
                if (errno != EEXIST &&
                    ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    break;
                if (errno != EEXIST || attempt > 100) fail_os(errno);
                name.clear();
            }
        }
        if (::close(fd.release()) != 0) fail_os(errno);
    } catch (...) {
        if (!name.empty()) ::unlinkat(dir_fd, name.c_str(), 0);
        throw;
    }
    return name;
}

// The whole lines of `text` around [from, to): from the start of the line holding `from` to the
// end (without its line feed) of the line holding `to`.
std::string_view lines_around(std::string_view text, std::size_t from, std::size_t to) {
    const std::size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t end = std::min(text.find('\n', to), text.size());
    return text.substr(start, end - start);
}

void rewrite(std::string_view path, const FileEdit& edit, bool create) {
    // The real file behind any symlink is replaced; a missing one is created only when asked.
    std::string real;
    struct stat old {};
    std::string text;
    {
        const std::string p(path);
        char* resolved = ::realpath(p.c_str(), nullptr);
        if (!resolved) {
            if (!create || errno != ENOENT) fail_os(errno);
            // A file yet to be created: its directory's real path, so that its lock is the
            // same before and after it exists.
            const std::size_t slash = p.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
            char* real_dir = ::realpath(dir.c_str(), nullptr);
            if (!real_dir) fail_os(errno);
            real = std::string(real_dir) + "/" + p.substr(slash == std::string::npos ? 0 : slash + 1);
            std::free(real_dir);
        } else {
            real = resolved;
            std::free(resolved);
        }
    }
    std::lock_guard lock(file_lock(real));

    const std::size_t slash = real.rfind('/');
    const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
    const std::string base = real.substr(slash + 1);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) fail_os(errno);

    UniqueFd file(::openat(dir_fd.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file) {
        if (::fstat(file.get(), &old) != 0) fail_os(errno);
        if (!S_ISREG(old.st_mode)) fail_os(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
        text = read_all(file.get());
        file = UniqueFd();
        if (!util::utf8::is_valid(text)) throw Failure{"stream did not contain valid UTF-8", EILSEQ};
    } else if (errno == ENOENT && create) {
        old.st_mode = S_IFREG | 0644;
        old.st_uid = ::geteuid();
        old.st_gid = ::getegid();
    } else {
        fail_os(errno);
    }

    Edited edited = edit(text);
    if (!edited.text) throw Failure{std::move(edited.refusal), ECANCELED};
    const std::string& updated = *edited.text;

    const std::string temp = write_temp(dir_fd.get(), base, old, updated);
    if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), base.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(dir_fd.get(), temp.c_str(), 0);
        fail_os(code);
    }
    // The rename is durable only once the directory is. The new content is in place now, so a
    // failure here is reported but cannot be undone.
    if (::fsync(dir_fd.get()) != 0) fail_os(errno);
}

// The substitution as an edit, noting the lines it touched.
FileEdit substitution(std::string_view path, std::string_view pattern, std::string_view replacement,
                      std::optional<LineChange>& change) {
    return [=, &change](const std::string& text) -> Edited {
        const Code re = compile(pattern);
        // The text was checked to be UTF-8 already.
        const MatchData match = match_first(re, text);
        if (!match) return {text, {}};
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        const std::uint32_t pairs = pcre2_get_ovector_count(match.get());
        std::string out;
        out.reserve(text.size() + replacement.size());
        out.append(text, 0, ov[0]);
        expand(out, replacement, text, ov, pairs);
        const std::size_t end = out.size();
        out.append(text, ov[1]);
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
        if (!S_ISREG(st.st_mode)) fail_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        std::string text = read_all(file.get());
        if (!util::utf8::is_valid(text)) throw Failure{"stream did not contain valid UTF-8", EILSEQ};
        return {std::move(text), {}};
    } catch (Failure& f) {
        return {std::nullopt, std::move(f.text)};
    } catch (const std::bad_alloc&) {
        return {std::nullopt, os_error_text(ENOMEM)};
    }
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
    if (r) r.change = std::move(change);
    return r;
}

RegexResult rewrite_file(std::string_view path, const FileEdit& edit, bool create) {
    return run(path, edit, create);
}

}  // namespace webserver::backend
