// A backup file as the restore reads it: record after record until the reader stops. Whatever the
// bytes, the reader never reads past them, never hands on a record longer than one request carries
// back to the machine, and each record is exactly the bytes after its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/backup/backup_codec.h"

using keldor::backup::FileRead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t offset = 0;
    secret::Bytes record;
    FileRead read;
    std::size_t records = 0;
    while ((read = keldor::backup::NextFileRecord(data, size, &offset, &record)) == FileRead::Record) {
        if (offset > size || record.size() > keldor::backup::kImportRecordLimit || offset < record.size() + 4 ||
            (!record.empty() && std::memcmp(record.data(), data + offset - record.size(), record.size()) != 0)) {
            std::abort();
        }
        ++records;
    }
    // The reader ends only at the very end, and an empty file is no backup.
    if (read == FileRead::End && (offset != size || records == 0)) std::abort();
    if (read != FileRead::End && !record.empty()) std::abort();
    return 0;
}
