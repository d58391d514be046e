// Arbitrary bytes after the client preface into the HTTP/2 server protocol, with an
// application that answers at once, reads a body, streams a file or throws.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/detail/blocking_pool.hpp"
#include "http/detail/h2_session.hpp"

namespace {

using namespace webserver::http;
using namespace webserver::http::detail;

class Reader final : public BodyReader {
public:
    std::uint64_t limit() const noexcept override { return 1000; }
    void on_data(std::string_view chunk) override {
        if (chunk.find("throw") != std::string_view::npos) throw std::runtime_error("bad chunk");
        size_ += chunk.size();
    }
    Answer on_end(const Request&) override {
        return Response::with_body(200, "text/plain", std::to_string(size_));
    }

private:
    std::uint64_t size_ = 0;
};

int file_fd() {
    static int fd = [] {
        int f = ::memfd_create("h2-fuzz", 0);
        std::string content(70000, 'f');
        if (::write(f, content.data(), content.size()) < 0) return -1;
        return f;
    }();
    return fd;
}

class App final : public Application {
public:
    Dispatch dispatch(const Request& request) override {
        Dispatch d;
        auto path = request.path();
        if (path == "/upload") {
            d.body = std::make_unique<Reader>();
        } else if (path == "/throw") {
            throw std::runtime_error("handler failed");
        } else if (path == "/file") {
            Response r(200);
            // Longer than the file: the session must cope with a short read.
            r.set_file({UniqueFd(::dup(file_fd())), 100, request.method() == Method::Head ? 10u : 80000u});
            d.answer = std::move(r);
        } else {
            Response r = Response::with_body(200, "text/html", std::string(request.target()));
            r.headers().add("Set-Cookie", "login_token=x; Path=/");
            d.answer = std::move(r);
        }
        return d;
    }
};

void no_log(const Request&, int, std::uint64_t, double) {}

Worker& worker() {
    static BlockingPool blocking;
    static Worker w([] { return std::make_unique<App>(); }, blocking);
    return w;
}

bool drain(H2Protocol& protocol) {
    OutBuffer out;
    // Each round takes at most one write's worth; flow control ends the rounds.
    for (int round = 0; round < 64; ++round) {
        out.clear();
        if (!protocol.collect_output(out)) return false;
        if (out.empty()) break;
        protocol.wrote();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    H2Protocol protocol(worker(), "192.0.2.1", &no_log);
    if (!protocol.start()) return 0;
    static const std::string preface = NGHTTP2_CLIENT_MAGIC;
    if (!protocol.receive(reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()))
        return 0;
    // The first byte picks how the rest is cut into reads, so frames straddle reads.
    std::size_t piece = size > 0 ? std::size_t(data[0]) * 7 + 1 : 1;
    std::size_t offset = size > 0 ? 1 : 0;
    while (offset < size) {
        std::size_t n = std::min(piece, size - offset);
        bool ok = protocol.receive(data + offset, n);
        offset += n;
        if (!drain(protocol) || !ok || protocol.finished()) break;
    }
    protocol.stop_gracefully();
    protocol.on_timer();
    drain(protocol);
    protocol.abandon();
    return 0;
}
