// The folder document images are written to (an inflated gzip document, a copied write-ahead-log document,
// the full-text check's writable copy): a disk-backed folder of the program's own, not memory.
// Private to the library's sources.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"
#include "qorv/error.hpp"

namespace qorv {

// A new file without a name, open for reading and writing, and the folder it lies in.
struct UnlinkedFile {
    base::Descriptor file;
    std::string folder;
};

// A new file in the image folder (see set_image_folders) that has no name from the start (O_TMPFILE, and
// never given one), or, where the file system cannot make such a file, whose name is removed at once:
// nothing else can reach it, and nothing is left behind, not even after a crash. A folder that cannot take
// it is passed over for the next; when none can, the error names each folder and why.
tl::expected<UnlinkedFile, QorvError> create_unlinked_file();

// A new folder of our own (mode 0700, a random name) in the image folder, for a file that must have a name
// while SQLite opens it; the caller removes it.
tl::expected<std::string, QorvError> create_private_folder();

// The error of a full disk while an image of `needed` bytes was written into `folder`.
QorvError no_room_for_image(const std::string& folder, std::uint64_t needed);

}  // namespace qorv
