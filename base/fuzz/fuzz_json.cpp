// Fuzz target: the same bytes through the JSON reader of a text in memory and the reader of a file, which reads
// its descriptor block by block, looks ahead at strings and numbers and squeezes runs of white space. Both must
// give the same verdict: the same value, or the same refusal (its message and its place). The file is a memory
// file; some inputs are put after white space that brings them across the reader's first block boundary.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

// The memory file the text is written to, made once.
int scratch_file() {
    static const int fd = ::memfd_create("fuzz_json", 0);
    return fd;
}

// Writes `text` as the whole of the file and sets its offset at the start; false when it could not.
bool write_file(int fd, std::string_view text) {
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        return false;
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return ::lseek(fd, 0, SEEK_SET) == 0;
}

// A verdict as one line, for the report of a difference.
std::string verdict(const tl::expected<base::Json, base::JsonError>& v) {
    if (v)
        return "taken: " + base::compact_json(*v).substr(0, 200);
    return "refused: " + v.error().to_string() + " (read error " + std::to_string(v.error().read_error) + ")";
}

// Parses `text` both ways, with a file bound of `bound` bytes (at least its length); aborts when they differ.
void compare(std::string_view text, std::size_t bound, bool refuse_duplicate_keys) {
    const int fd = scratch_file();
    if (!write_file(fd, text))
        return;
    const auto whole = base::parse_json(text, base::kMaxJsonDepth, refuse_duplicate_keys);
    const auto read = base::parse_json_file(fd, bound, base::kMaxJsonDepth, refuse_duplicate_keys);
    const bool same = whole.has_value() == read.has_value() &&
                      (whole ? *whole == *read
                             : whole.error().to_string() == read.error().to_string() &&
                                   whole.error().has_position == read.error().has_position &&
                                   whole.error().read_error == 0 && read.error().read_error == 0);
    if (!same) {
        std::fprintf(stderr, "in memory: %s\nfrom the file: %s\n", verdict(whole).c_str(), verdict(read).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare(text, size, size % 2 == 0);
    // One input in eight again across the first block's end (64 KiB), a few bytes into the text, with room to
    // spare in the bound: the parse of 64 KiB of white space in memory costs what a hundred small inputs do.
    if (size % 8 == 7) {
        std::string shifted(65536 - 1 - size % 61, size % 4 == 0 ? '\n' : ' ');
        shifted.append(text);
        compare(shifted, shifted.size() + 100, false);
    }
    return 0;
}
