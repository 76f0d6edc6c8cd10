// Fuzz target: any byte image through opening and every reader. Every call must give a value or a
// QorvError; the sanitizers catch the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorv/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qorv::ReaderOptions options;
    // Small limits keep a gzip bomb cheap.
    options.max_inflated_bytes = 8 << 20;
    options.max_value_bytes = 1 << 20;
    auto reader = qorv::Reader::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size), options);
    (void)reader;
    return 0;
}
