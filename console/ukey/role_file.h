// Reading and writing the files on a key: the base info and the record of each role.
#pragma once

#include <cstdint>

#include "console/ukey/ukey_data.h"
#include "skf/interface/skf.h"

namespace keldor {

// Returned for a role that has no record the console reads (or writes).
inline constexpr uint32_t kStatusNoRoleFile = 0xFFFFFFFF;  // -1

// Reads the record of a role (1, 3, 4, 5, 6, 7, 8) from offset 0 of its file into record, which
// must hold RoleRecordSize(role) bytes. Bytes the file does not have read as zero. Returns 0, the
// SKF code, or kStatusNoRoleFile.
uint32_t ReadRoleFile(uint32_t role, void* record, HAPPLICATION application);

// Writes the whole record of a role (1, 3, 4, 5, 7, 8) at offset 0 of its file. Returns 0, the
// SKF code, or kStatusNoRoleFile (the configuration and maintenance keys are never written).
uint32_t WriteRoleFile(uint32_t role, const void* record, HAPPLICATION application);

// The base info of a key, "FILENAME_BASEINFO".
uint32_t ReadBaseInfo(HAPPLICATION application, UKeyBaseInfo& info);
uint32_t WriteBaseInfo(HAPPLICATION application, const UKeyBaseInfo& info);

}  // namespace keldor
