// The folder document images are written to (an inflated gzip document, a copied write-ahead-log document,
// the full-text check's writable copy): a disk-backed folder of the program's own, not memory.
// Private to the library's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"
#include "qorv/error.hpp"

namespace qorv {

// The image folders in the order they are tried (on disk first, then in memory; the cache folder made when
// missing, left out when it cannot be made).
std::vector<std::string> image_folders();

// The record of a folder that failed with system error `err` (its free space read now when it is full);
// none when the error is no fault of the folder.
std::optional<UnfitFolder> unfit_folder_of(const std::string& folder, int err);

// What writing a whole image into a file gave: its size and first bytes, and whether the folder ran out of
// room (the write then stops writing but goes on counting, so that `size` is the room the image needs).
struct WrittenImage {
    std::uint64_t size = 0;
    std::string head;
    bool full = false;
};

// Writes the whole image, from its start, into the file open on the descriptor it is given.
using ImageWriter = std::function<tl::expected<WrittenImage, QorvError>(int fd)>;

// A document image on disk: a file in the image folder (see set_image_folders) that has no name from the start
// (O_TMPFILE, and never given one), or, where the file system cannot make such a file, whose name is removed
// at once: nothing else can reach it, and nothing is left behind, not even after a crash. With its size and
// its first bytes.
struct ImageOnDisk {
    base::Descriptor file;
    std::uint64_t size = 0;
    std::string head;
};

// Writes an image into a nameless file of the first image folder that takes it and has room for it. A folder
// with less free space than the image needs (`size_hint` bytes when known beforehand, else what an earlier
// folder found) is passed over before writing; one that fills up while written loses its partial image and
// the next folder is tried. An error of `write` other than a full folder ends it. When no folder can take it, the error
// names each folder: one too small with "not enough space in {folder} for the document's image: {n} bytes needed, {m}
// available", {m} its free space once the partial image is gone; one that takes no file with "cannot make a temporary
// image of the document in {folder}: {reason}". When every folder failed for a reason of its own (no room, read-only,
// forbidden, missing), the error carries the first of them (`QorvError::unfit_folder`).
tl::expected<ImageOnDisk, QorvError> write_image(std::uint64_t size_hint, const ImageWriter& write);

}  // namespace qorv
