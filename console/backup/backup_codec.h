// The two forms a backup takes outside the machine, without Qt: the backup file (a bare sequence
// of length-prefixed records) and the data of a key-storage UKey (entries padded to a multiple of
// eight); and the grouping of the chosen keys onto key-storage UKeys. Every record stays opaque:
// the machine made it and only the machine reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/secret.h"
#include "console/session/atomic_file.h"
#include "console/keys/key_selection.h"

namespace keldor::backup {

// --- The backup file -----------------------------------------------------------------------

// The longest record the file format allows, and the longest one request can carry back to the
// machine (ImportBackupKey adds its own header in front of the record within one command).
inline constexpr std::size_t kFileRecordLimit = 9216;
inline constexpr std::size_t kImportRecordLimit = 9207;

// What the reader found at an offset of the file.
enum class FileRead {
    Record,       // *record holds the next record; *offset is past it
    End,          // *offset is at the end of the data
    ShortLength,  // fewer than 4 bytes left: "读取备份文件失败1，文件格式非法"
    TooLong,      // a length above kImportRecordLimit: "读取备份文件失败2，文件格式非法"
    ShortRecord,  // the record is cut short: "读取备份文件失败3，文件格式非法"
};

// Reads the record at *offset of the file's bytes. A length is checked before any of its record
// is copied. An empty file holds no length at all: ShortLength, not End.
FileRead NextFileRecord(const uint8_t* data, std::size_t size, std::size_t* offset, secret::Bytes* record);

// A backup file is written through the console's atomic file writer: the path holds the previous
// file or the complete new one.
using keldor::FileSink;
using keldor::OpenFileSink;

// --- Key-storage UKeys -----------------------------------------------------------------------

// One key of a key-storage UKey: class (0 symmetric, 1 RSA, 2 SM2/ECC), index, backup record.
struct StorageEntry {
    int keyClass = 0;
    int index = 0;
    secret::Bytes data;
};

// The padded length of entries (each 12 bytes of head and its data; then the 0x80 padding).
std::size_t StoragePaddedLength(const std::vector<StorageEntry>& entries);

// Lays out the entries in a key-storage record (the 4-byte padded length, then the padded
// data; KeyCipherRecord's 4004 bytes). False when the padded data would exceed 4000 bytes.
bool EncodeStorage(const std::vector<StorageEntry>& entries, secret::Bytes* record);

// Reads a key-storage record whole: the padded length a multiple of 8 within 8..4000 and within
// the record, valid padding, every entry complete with a known class and an index 0..9999, nothing
// left over. False (and *entries empty) when anything is wrong.
bool DecodeStorage(const uint8_t* record, std::size_t size, std::vector<StorageEntry>* entries);

// One key-storage UKey's share of the chosen keys.
struct KeyGroup {
    int keyClass = 0;
    std::vector<int> indexes;
};

// Symmetric keys in groups of up to 16, each RSA key alone, SM2/ECC keys in groups of up to 4.
std::vector<KeyGroup> GroupKeys(const keys::KeySelection& selection);

// The class names of the messages: "对称", "RSA", "SM2".
const char* ClassName(int keyClass);

}  // namespace keldor::backup
