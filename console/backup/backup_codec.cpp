/*
 * Encodes and decodes a backup's byte layouts. One layout is the backup file: records read one at
 * a time from a sequence of length-prefixed records. The other is the key-storage record: entries
 * with 12-byte little-endian heads, followed by block padding. StoragePaddedLength is shared by
 * EncodeStorage and by callers that check capacity before encoding. GroupKeys splits a selection
 * into per-UKey groups in a fixed class order.
 */
#include "console/backup/backup_codec.h"

#include <cstring>

#include "console/keys/key_tables.h"
#include "console/ukey/ukey_data.h"

namespace keldor::backup {

namespace {

constexpr std::size_t kEntryHead = 12;
constexpr std::size_t kStorageBlock = 8;
constexpr int kMaxStorageIndex = 9999;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool UnpadStorage(const uint8_t* data, std::size_t size, std::size_t* unpadded) {
    // 0x80 then fewer than one block of zeros; anything else is not this padding.
    std::size_t i = size;
    while (i > 0 && size - i < kStorageBlock && data[i - 1] == 0) --i;
    // Trace: with size 16 and data ending 0x80, 0, 0, the loop stops at i 14 and the unpadded
    // length is 13. Eight trailing zeros take size - i to 8, which fails.
    if (i == 0 || size - i >= kStorageBlock || data[i - 1] != 0x80) return false;
    *unpadded = i - 1;
    return true;
}

}  // namespace

FileRead NextFileRecord(const uint8_t* data, std::size_t size, std::size_t* offset, secret::Bytes* record) {
    record->clear();
    std::size_t at = *offset;
    if (at >= size) return at == 0 ? FileRead::ShortLength : FileRead::End;
    if (size - at < 4) return FileRead::ShortLength;
    uint32_t length = Le32(data + at);
    if (length > kImportRecordLimit) return FileRead::TooLong;
    // After the previous check, size - at - 4 cannot underflow. Comparing it with length avoids
    // computing at + 4 + length, which could overflow.
    if (size - at - 4 < length) return FileRead::ShortRecord;
    record->assign(data + at + 4, data + at + 4 + length);
    *offset = at + 4 + length;
    return FileRead::Record;
}

std::size_t StoragePaddedLength(const std::vector<StorageEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += kEntryHead + e.data.size();
    // At least one block is always added so the 0x80 has room. Entries of 36 bytes give 40,
    // entries of exactly 40 give 48, and no entries give 8.
    return (n / kStorageBlock + 1) * kStorageBlock;
}

bool EncodeStorage(const std::vector<StorageEntry>& entries, secret::Bytes* record) {
    std::size_t padded = StoragePaddedLength(entries);
    if (padded > kKeyCipherCapacity) return false;
    // The record starts as all zeros, so the bytes after the single 0x80 already form the padding.
    // The earlier capacity check keeps every write inside it.
    record->assign(sizeof(KeyCipherRecord), 0);
    uint8_t* p = record->data();
    PutLe32(p, static_cast<uint32_t>(padded));
    p += 4;
    for (const auto& e : entries) {
        PutLe32(p, static_cast<uint32_t>(e.keyClass));
        PutLe32(p + 4, static_cast<uint32_t>(e.data.size()));
        PutLe32(p + 8, static_cast<uint32_t>(e.index));
        p += kEntryHead;
        if (!e.data.empty()) std::memcpy(p, e.data.data(), e.data.size());
        p += e.data.size();
    }
    *p = 0x80;
    return true;
}

bool DecodeStorage(const uint8_t* record, std::size_t size, std::vector<StorageEntry>* entries) {
    entries->clear();
    if (size < 4) return false;
    uint32_t padded = Le32(record);
    // padded must be a whole number of blocks, at least one block, and no larger than what follows
    // the 4-byte prefix. Only then does UnpadStorage read within the record.
    if (padded < kStorageBlock || padded > kKeyCipherCapacity || padded % kStorageBlock != 0 || padded > size - 4)
        return false;
    const uint8_t* data = record + 4;
    std::size_t end = 0;
    if (!UnpadStorage(data, padded, &end)) return false;
    std::vector<StorageEntry> out;
    std::size_t at = 0;
    while (at < end) {
        if (end - at < kEntryHead) return false;
        uint32_t keyClass = Le32(data + at);
        uint32_t length = Le32(data + at + 4);
        uint32_t index = Le32(data + at + 8);
        at += kEntryHead;
        // Each entry must carry at least one byte and must end before the padding begins, so a
        // decode never reads past end.
        if (keyClass > static_cast<uint32_t>(keys::kClassSm2) || index > static_cast<uint32_t>(kMaxStorageIndex) ||
            length == 0 || length > end - at)
            return false;
        StorageEntry e;
        e.keyClass = static_cast<int>(keyClass);
        e.index = static_cast<int>(index);
        e.data.assign(data + at, data + at + length);
        at += length;
        out.push_back(std::move(e));
    }
    // A record holding only padding counts as malformed. *entries is replaced only on success; on
    // any failure it stays as cleared at the start.
    if (out.empty()) return false;
    *entries = std::move(out);
    return true;
}

std::vector<KeyGroup> GroupKeys(const keys::KeySelection& selection) {
    constexpr std::size_t kSymmetricPerKey = 16;
    constexpr std::size_t kSm2PerKey = 4;
    std::vector<KeyGroup> groups;
    // A new group starts when the class changes or the current group is full. For example, 20
    // symmetric indexes give groups of 16 and 4, and a limit of 1 puts each RSA key alone.
    auto add = [&groups](int keyClass, int index, std::size_t perKey) {
        if (groups.empty() || groups.back().keyClass != keyClass || groups.back().indexes.size() >= perKey)
            groups.push_back({keyClass, {}});
        groups.back().indexes.push_back(index);
    };
    for (int index : selection.symmetric) add(keys::kClassSymmetric, index, kSymmetricPerKey);
    // The asymmetric list is scanned twice so that every RSA group comes before every SM2 group,
    // whatever their order in the selection.
    for (const auto& k : selection.asymmetric)
        if (k.keyClass == keys::kClassRsa) add(keys::kClassRsa, k.index, 1);
    for (const auto& k : selection.asymmetric)
        if (k.keyClass == keys::kClassSm2) add(keys::kClassSm2, k.index, kSm2PerKey);
    return groups;
}

const char* ClassName(int keyClass) {
    switch (keyClass) {
        case keys::kClassSymmetric: return "对称";
        case keys::kClassRsa: return "RSA";
        case keys::kClassSm2: return "SM2";
        default: return "未知";
    }
}

}  // namespace keldor::backup
