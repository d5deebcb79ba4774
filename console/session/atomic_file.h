// Files the console writes for the administrator (backups, exported logs) are replaced whole:
// bytes go to a temporary file beside the target, and Commit puts it in the target's place in one
// step (flush, sync, rename, sync the folder). The path holds the previous file or the complete
// new one, never a part; a write whose failure would leave a fragment leaves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace keldor {

// Every call returns 0 or an errno value; the first failure sticks. A sink destroyed without a
// successful Commit removes its temporary file and leaves the target as it was.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual int Write(const uint8_t* data, std::size_t size) = 0;
    virtual int Commit() = 0;
};

// Opens the sink for a target path: a symbolic link is resolved first (the link stays a link and
// its target is replaced), the temporary file is created exclusively in the target's folder, with
// the target's mode when it exists. A target that is not a regular file is refused. nullptr with
// *error set on failure.
std::unique_ptr<FileSink> OpenFileSink(const std::string& path, int* error);

}  // namespace keldor
