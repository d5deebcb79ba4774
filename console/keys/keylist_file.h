// "keylist.txt": the key lists written out as text for the administrator's records, in GBK, one
// dated section per export appended to the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace keldor::keys {

inline constexpr char kKeyListFileName[] = "keylist.txt";
inline constexpr uint32_t kStatusListOpenFailed = 0xD0000060;
inline constexpr uint32_t kStatusListWriteFailed = 0xD0000061;

// One line of the file from GBK cell texts: a field of spaces where column k of n starts at the
// sum of the widths before it (10 characters while k < n - 3, else 20); each text (at most 127
// bytes) is copied to its start, so a later column overwrites the tail of a longer earlier one.
// A text is only ever cut between characters, never inside a double-byte one. Ends in "\n".
std::string FormatKeyListLine(const std::vector<std::string>& gbkCells);

// Appends "\n\n\n===== time =====\n\n", the heading line and one line a row (UTF-8 texts, written
// in GBK) to path. 0 when every byte reached the file and it was closed; kStatusListOpenFailed
// when it cannot be opened; kStatusListWriteFailed when a write, the flush or the close fails (the
// export stops there); 0xD0000050 when a text has no GBK form (nothing is written).
uint32_t AppendKeyList(const std::string& path, const std::vector<std::string>& headings,
                       const std::vector<std::vector<std::string>>& rows, std::time_t now);

}  // namespace keldor::keys
