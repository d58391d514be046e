// Arbitrary bytes as one HTTP/1 connection, in memory, against an application that answers
// at once, takes bodies with a small limit, and streams a file range.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/beast/_experimental/test/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/detail/blocking_pool.hpp"
#include "http/detail/h1_session.hpp"
#include "http/log.hpp"

namespace {

using namespace webserver::http;

// Counts the body bytes, answers with their total, and traps when the session delivers more than
// limit() over all chunks.
struct CountingReader : BodyReader {
    std::uint64_t seen = 0;
    std::uint64_t limit() const noexcept override { return 4096; }
    void on_data(std::string_view chunk) override {
        seen += chunk.size();
        if (seen > limit()) __builtin_trap();  // the session must stop at the limit
    }
    Answer on_end(const Request&) override {
        return Response::with_body(200, "text/plain", std::to_string(seen));
    }
};

// One in-memory file, made on the first call and shared by all inputs; a response gets a duplicate
// of the descriptor.
int shared_file() {
    static int fd = [] {
        int f = ::memfd_create("h1_fuzz", 0);
        std::string content(100 * 1024, 'f');
        if (::write(f, content.data(), content.size()) != ssize_t(content.size())) __builtin_trap();
        return f;
    }();
    return fd;
}

// /throw raises whatever the method; then POST and PUT read a body, /file streams a range, and
// other paths are echoed.
struct FuzzApp : Application {
    Dispatch dispatch(const Request& r) override {
        Dispatch d;
        std::string_view path = r.path();
        if (path.starts_with("/throw")) throw std::runtime_error("handler failed");
        if (r.method() == Method::Post || r.method() == Method::Put) {
            d.body = std::make_unique<CountingReader>();
        } else if (path.starts_with("/file")) {
            Response resp(200);
            // The offset stays below 4096, so the 70000 bytes after it lie inside the 102400-byte
            // file. A target of 5 characters gives 4985 % 4096 = 889.
            std::uint64_t offset = r.target().size() * 997 % 4096;
            resp.set_file(FileBody{UniqueFd(::dup(shared_file())), offset, 70000});
            d.answer = std::move(resp);
        } else {
            d.answer = Response::with_body(path == "/" ? 200 : 404, "text/plain", std::string(path));
        }
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace webserver::http::detail;
    // Built once and never freed, so every input runs on the same worker.
    static Worker* worker = [] {
        log::init("off", "never");
        return new Worker([] { return std::make_unique<FuzzApp>(); }, *new BlockingPool);
    }();
    boost::beast::test::stream server(worker->io());
    boost::beast::test::stream client(worker->io());
    // % and * group from the left, so sizes run from 1 to 1 + 63 * 37 = 2332; a first byte of 65
    // gives 38.
    server.connect(client);
    // The first byte picks how the input is split into reads.
    if (size > 0) server.read_size(1 + data[0] % 64 * 37);
    server.append(std::string_view(reinterpret_cast<const char*>(data), size));
    server.close_remote();
    start_h1_session_on(*worker, std::move(server), "192.0.2.1");
    worker->io().run();
    // run() leaves the context stopped when it is out of work, and without restart() the next
    // input's run() would return at once.
    worker->io().restart();
    return 0;
}
