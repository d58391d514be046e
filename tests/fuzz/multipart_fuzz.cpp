// Input: the request's Content-Type value, a line feed, then the body. Each input is read by the
// stream and by every form reader, whole and in pseudo-random chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multipart/records.hpp"
#include "multipart/stream.hpp"

namespace mp = webserver::multipart;

namespace {

// Events with the data of each part joined, so different chunkings compare equal.
class Transcript final : public mp::Sink {
public:
    std::string text;
    bool closed = false;

    void on_part_begin(const mp::PartHead& p) override {
        check_open();
        text += "\n<" + p.name + '\0' + p.filename.value_or("\x01") + '\0' + p.content_type + "\n";
    }
    void on_part_data(std::string_view d) override {
        check_open();
        if (d.empty()) std::abort();
        text += d;
    }
    void on_part_end() override {
        check_open();
        text += "\n>";
    }
    void on_end() override {
        check_open();
        closed = true;
        text += "\nend";
    }
    void on_error(mp::StreamError e) override {
        check_open();
        closed = true;
        text += "\n!" + std::string(e.message);
    }

private:
    void check_open() const {
        if (closed) std::abort();
    }
};

std::vector<std::string_view> cut(std::string_view body, std::uint32_t seed) {
    std::vector<std::string_view> chunks;
    while (!body.empty()) {
        seed = seed * 1103515245u + 12345u;
        // Mostly short pieces, now and then a long one, sometimes an empty one.
        std::size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 : (seed >> 16) % 90;
        n = std::min(n, body.size());
        chunks.push_back(body.substr(0, n));
        body.remove_prefix(n);
    }
    return chunks;
}

std::string transcript(std::optional<std::string_view> type, const std::vector<std::string_view>& chunks) {
    Transcript t;
    mp::Stream s(type, t);
    for (auto c : chunks) s.feed(c);
    s.finish();
    if (!t.closed) std::abort();
    return t.text;
}

template <class Record>
void read(std::optional<std::string_view> type, const std::vector<std::string_view>& chunks) {
    (void)mp::from_multipart<Record>(type, chunks);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The VLAN form reports a range error on stdout; keep the fuzzer's output readable.
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    const std::optional<std::string_view> type =
        lf == std::string_view::npos ? std::nullopt : std::optional(input.substr(0, lf));
    const std::string_view body = lf == std::string_view::npos ? input : input.substr(lf + 1);

    std::uint32_t seed = 2166136261u;
    for (unsigned char c : input) seed = (seed ^ c) * 16777619u;
    const std::vector<std::string_view> whole{body};
    const std::vector<std::string_view> pieces = cut(body, seed);

    // The stream's events do not depend on where the body was cut.
    if (transcript(type, whole) != transcript(type, pieces)) std::abort();

    // Nor does the upload form, which joins every chunk of its file.
    auto a = mp::from_multipart<mp::MultipartRequestWithFile>(type, whole);
    auto b = mp::from_multipart<mp::MultipartRequestWithFile>(type, pieces, body.size());
    if (a.index() != b.index()) std::abort();
    if (auto* ea = std::get_if<webserver::backend::ServerError>(&a);
        ea && *ea != std::get<webserver::backend::ServerError>(b))
        std::abort();
    if (auto* ea = std::get_if<mp::StreamError>(&a); ea && *ea != std::get<mp::StreamError>(b)) std::abort();
    if (auto* fa = std::get_if<mp::MultipartRequestWithFile>(&a)) {
        auto& fb = std::get<mp::MultipartRequestWithFile>(b);
        if (fa->filename != fb.filename || fa->data != fb.data || !mp::is_plain_file_name(fa->filename))
            std::abort();
    }

    read<mp::MultipartRequestLogin>(type, pieces);
    read<mp::MultipartRequestIpAddr>(type, pieces);
    read<mp::MultipartRequestLeaveTime>(type, pieces);
    read<mp::MultipartRequestVLAN>(type, pieces);
    read<mp::MultipartRequestPort>(type, pieces);
    return 0;
}
