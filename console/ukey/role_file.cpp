/*
 * A thin layer over the SKF file calls for the base info and the role records. Reads go through a
 * zero-filled buffer of the record's size, which is copied out only on SAR_OK and then cleansed.
 * Writes hand the caller's record straight to SKF_WriteFile. The role is checked by a switch
 * before RoleFileName and RoleRecordSize are used, so a code without a record returns
 * kStatusNoRoleFile and never reaches SKF.
 */
#include "console/ukey/role_file.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace keldor {

namespace {

uint32_t ReadWhole(HAPPLICATION application, const char* file, void* out, std::size_t size) {
    // The buffer starts zeroed, so bytes the file lacks read as zero. out is left untouched when
    // the read fails.
    std::vector<uint8_t> buffer(size, 0);
    ULONG got = static_cast<ULONG>(buffer.size());
    uint32_t rv = SKF_ReadFile(application, const_cast<LPSTR>(file), 0, static_cast<ULONG>(size),
                               buffer.data(), &got);
    if (rv == SAR_OK) std::memcpy(out, buffer.data(), size);
    // Role files carry keys and key shares.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return rv;
}

}  // namespace

uint32_t ReadRoleFile(uint32_t role, void* record, HAPPLICATION application) {
    switch (static_cast<UKeyRole>(role)) {
        case UKeyRole::PowerOn:
        case UKeyRole::DmkComponent:
        case UKeyRole::Authorization:
        case UKeyRole::BackupKeyShare:
        case UKeyRole::Service:
        case UKeyRole::KeyCipher:
        case UKeyRole::Administrator:
            return ReadWhole(application, RoleFileName(role), record, RoleRecordSize(role));
        // Empty, Configure and codes outside the enum.
        default:
            return kStatusNoRoleFile;
    }
}

uint32_t WriteRoleFile(uint32_t role, const void* record, HAPPLICATION application) {
    switch (static_cast<UKeyRole>(role)) {
        case UKeyRole::PowerOn:
        case UKeyRole::DmkComponent:
        case UKeyRole::Authorization:
        case UKeyRole::BackupKeyShare:
        // Service is not listed, so maintenance keys can be read but never written.
        case UKeyRole::KeyCipher:
        case UKeyRole::Administrator:
            return SKF_WriteFile(application, const_cast<LPSTR>(RoleFileName(role)), 0,
                                 static_cast<BYTE*>(const_cast<void*>(record)),
                                 static_cast<ULONG>(RoleRecordSize(role)));
        default:
            return kStatusNoRoleFile;
    }
}

uint32_t ReadBaseInfo(HAPPLICATION application, UKeyBaseInfo& info) {
    // No role switch is needed here: every key has this file, and the whole 140-byte struct is
    // read.
    return ReadWhole(application, kFileBaseInfo, &info, sizeof info);
}

uint32_t WriteBaseInfo(HAPPLICATION application, const UKeyBaseInfo& info) {
    return SKF_WriteFile(application, const_cast<LPSTR>(kFileBaseInfo), 0,
                         reinterpret_cast<BYTE*>(const_cast<UKeyBaseInfo*>(&info)), sizeof info);
}

}  // namespace keldor
