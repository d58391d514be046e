// Accept-Encoding values of any shape: the answer is a yes or a no, never a crash or a read
// outside the value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)webserver::http::accepts_gzip(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
