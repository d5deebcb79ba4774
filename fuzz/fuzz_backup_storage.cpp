// The data of a key-storage UKey as the restore reads it. What the reader takes is whole and
// within its limits, and laying the entries out again gives back the same record: the same
// padded length, entries and padding, and nothing after them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/backup/backup_codec.h"

using keldor::backup::StorageEntry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<StorageEntry> entries;
    if (!keldor::backup::DecodeStorage(data, size, &entries)) {
        if (!entries.empty()) std::abort();
        return 0;
    }
    if (entries.empty()) std::abort();
    for (const StorageEntry& e : entries) {
        if (e.keyClass < 0 || e.keyClass > 2 || e.index < 0 || e.index > 9999 || e.data.empty()) std::abort();
    }
    secret::Bytes again;
    if (!keldor::backup::EncodeStorage(entries, &again)) std::abort();
    const std::size_t used = 4 + keldor::backup::StoragePaddedLength(entries);
    if (used > size || used > again.size() || std::memcmp(again.data(), data, used) != 0) std::abort();
    for (std::size_t i = used; i < again.size(); ++i) {
        if (again[i] != 0) std::abort();
    }
    std::vector<StorageEntry> twice;
    if (!keldor::backup::DecodeStorage(again.data(), again.size(), &twice) || twice.size() != entries.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < twice.size(); ++i) {
        if (twice[i].keyClass != entries[i].keyClass || twice[i].index != entries[i].index ||
            twice[i].data != entries[i].data) {
            std::abort();
        }
    }
    return 0;
}
