// Document images kept on disk rather than in memory: the small SQLite file layer ("qorv-image") that reads
// an unlinked file (image_folder.hpp) through its descriptor alone.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "base/descriptor.hpp"
#include "qorv/error.hpp"

namespace qorv {

// The name under which SQLite opens the file on `fd` through the "qorv-image" file layer, for as long as this
// object lives: a name of the layer's own that no path of the file system takes part in, absolute like every
// name the program hands SQLite (so never read as a "file:" URI). SQLite keeps a duplicate of the descriptor
// once the database is open, so the name may go right after the open.
class ImageFileName {
public:
    explicit ImageFileName(int fd);
    ImageFileName(const ImageFileName&) = delete;
    ImageFileName& operator=(const ImageFileName&) = delete;
    ~ImageFileName();

    const std::string& name() const { return name_; }
    // The file layer to hand to sqlite3_open_v2 (registered on first use).
    static const char* vfs();

private:
    std::string name_;
};

}  // namespace qorv
