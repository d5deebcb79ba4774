// What every UKey carries: its role, its base information and the fixed-size record of each role,
// byte for byte as they lie in the key's files. Integers are 32-bit little-endian, texts GBK and
// NUL-terminated inside their fixed fields, unused bytes zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldor {

// The records are read and written as raw bytes; the host must share the files' byte order.
static_assert(std::endian::native == std::endian::little, "UKey files hold little-endian integers");

// The role a key has been given; the code is the first word of its base info.
enum class UKeyRole : uint32_t {
    Empty = 0,
    PowerOn = 1,
    Configure = 2,
    DmkComponent = 3,
    Authorization = 4,
    BackupKeyShare = 5,
    Service = 6,
    KeyCipher = 7,
    Administrator = 8,
};

inline constexpr uint32_t RoleCode(UKeyRole role) { return static_cast<uint32_t>(role); }

// The label of a role ("空UKEY", "管理员UKEY", ...); nullopt for a code outside the table.
std::optional<std::string_view> UKeyRoleLabel(uint32_t code);

// The label, or "未知UKEY(%u)" for a code outside the table, for lists and details.
std::string UKeyRoleText(uint32_t code);

// Objects that every key carries.
inline constexpr char kUKeyApplication[] = "VELD_UKEY";
inline constexpr int kUKeyContainers = 16;
// "SM2_Container" for index 0, "SM2_Container<n>" after it.
std::string UKeyContainerName(int index);

inline constexpr char kFileBaseInfo[] = "FILENAME_BASEINFO";
inline constexpr char kFilePowerOn[] = "FILENAME_POWERON";
inline constexpr char kFileConfigure[] = "FILENAME_CONFIGURE";
inline constexpr char kFileDmkComponent[] = "FILENAME_DMKCMPNT";
inline constexpr char kFileAuth[] = "FILENAME_AUTH";
inline constexpr char kFileKeyBackup[] = "FILENAME_KEYBACKUP";
inline constexpr char kFileService[] = "FILENAME_SERVICE";
inline constexpr char kFileKeyCipher[] = "FILENAME_KEYCIPHER";
inline constexpr char kFileManager[] = "FILENAME_MANAGER";

// The file that holds a role's record; nullptr for role 0 and codes outside the table.
const char* RoleFileName(uint32_t code);

// Size of a role's record as the console reads and writes it; 0 when it has none.
std::size_t RoleRecordSize(uint32_t code);

// Holder and issuer IDs of a freshly formatted key.
inline constexpr char kDefaultHolderId[] = "VELD User";
inline constexpr char kDefaultIssuerId[] = "VELD Technology";

#pragma pack(push, 1)

// "FILENAME_BASEINFO", on every key.
struct UKeyBaseInfo {
    uint32_t role;
    char formatTime[20];  // "%Y-%m-%d %H:%M:%S", local time
    char holderId[32];
    char issuerId[32];
    char makeTime[20];    // administrator keys: the registration time text of the device
    uint32_t roleNumber;  // component, authorization key, share or storage number of the role
    uint8_t checkValue[8];
    char deviceIp[20];    // administrator keys: host of the latest registration
};

// Role 3.
struct DmkComponentRecord {
    uint8_t reserved[32];
    uint8_t component[16];
    uint32_t exportWord;  // 0 when made at first initialization
};

// Role 4.
struct AuthKeyRecord {
    uint8_t reserved[32];
    uint32_t word;
    uint8_t tag[8];
    uint32_t dataLength;  // at most 16
    uint8_t data[16];
};

// Role 5.
struct BackupKeyShareRecord {
    uint8_t reserved[36];
    uint8_t share[16];
    uint8_t zero[8];
    uint8_t tail[8];
};

// Role 7.
inline constexpr std::size_t kKeyCipherCapacity = 4000;
struct KeyCipherRecord {
    uint32_t length;  // at most kKeyCipherCapacity
    uint8_t data[kKeyCipherCapacity];
};

// Role 1: the console only uses the DMK block.
inline constexpr uint32_t kPowerOnBlockLength = 112;
struct PowerOnRecord {
    uint8_t head[36];
    uint32_t blockLength;  // must be kPowerOnBlockLength
    uint8_t dmkBlock[kPowerOnBlockLength];
    uint8_t tail[144];
};

// Role 6: read only, as five blocks.
struct ServiceRecord {
    uint8_t blocks[5][16];
};

// One registration of an administrator key with a device; slot n uses container n.
inline constexpr int kAdminSlots = 16;
inline constexpr int32_t kSlotFree = -1;
struct AdminSlot {
    uint32_t registrationId;
    int32_t slotIndex;
    char identifier[32];  // host used at registration ("QTX IP")
    int32_t platformKeyIndex;
    int32_t inUse;        // the slot index while used, kSlotFree when free
    char deviceText[16];  // registration time returned by the device
    uint32_t deviceValue;
    uint8_t unused[4];
};

// One entry of the platform public key table that comes with an administrator key.
struct PlatformKeyEntry {
    uint32_t length;
    uint8_t data[128];  // first 64 bytes: SM2 public key X then Y
};

// Role 8.
inline constexpr int kPlatformKeyEntries = 11;
struct AdminRegistrationFile {
    uint32_t count;  // used slots, at most kAdminSlots
    AdminSlot slots[kAdminSlots];
    PlatformKeyEntry platformKeys[kPlatformKeyEntries];
};

#pragma pack(pop)

static_assert(sizeof(UKeyBaseInfo) == 140);
static_assert(offsetof(UKeyBaseInfo, formatTime) == 4);
static_assert(offsetof(UKeyBaseInfo, holderId) == 24);
static_assert(offsetof(UKeyBaseInfo, issuerId) == 56);
static_assert(offsetof(UKeyBaseInfo, makeTime) == 88);
static_assert(offsetof(UKeyBaseInfo, roleNumber) == 108);
static_assert(offsetof(UKeyBaseInfo, checkValue) == 112);
static_assert(offsetof(UKeyBaseInfo, deviceIp) == 120);

static_assert(sizeof(DmkComponentRecord) == 52);
static_assert(offsetof(DmkComponentRecord, component) == 32);
static_assert(offsetof(DmkComponentRecord, exportWord) == 48);

static_assert(sizeof(AuthKeyRecord) == 64);
static_assert(offsetof(AuthKeyRecord, word) == 32);
static_assert(offsetof(AuthKeyRecord, tag) == 36);
static_assert(offsetof(AuthKeyRecord, dataLength) == 44);
static_assert(offsetof(AuthKeyRecord, data) == 48);

static_assert(sizeof(BackupKeyShareRecord) == 68);
static_assert(offsetof(BackupKeyShareRecord, share) == 36);
static_assert(offsetof(BackupKeyShareRecord, zero) == 52);
static_assert(offsetof(BackupKeyShareRecord, tail) == 60);

static_assert(sizeof(KeyCipherRecord) == 4004);

static_assert(sizeof(PowerOnRecord) == 296);
static_assert(offsetof(PowerOnRecord, blockLength) == 36);
static_assert(offsetof(PowerOnRecord, dmkBlock) == 40);

static_assert(sizeof(ServiceRecord) == 80);

static_assert(sizeof(AdminSlot) == 72);
static_assert(offsetof(AdminSlot, slotIndex) == 4);
static_assert(offsetof(AdminSlot, identifier) == 8);
static_assert(offsetof(AdminSlot, platformKeyIndex) == 40);
static_assert(offsetof(AdminSlot, inUse) == 44);
static_assert(offsetof(AdminSlot, deviceText) == 48);
static_assert(offsetof(AdminSlot, deviceValue) == 64);
static_assert(sizeof(PlatformKeyEntry) == 132);
static_assert(sizeof(AdminRegistrationFile) == 2608);
static_assert(offsetof(AdminRegistrationFile, slots) == 4);
static_assert(offsetof(AdminRegistrationFile, platformKeys) == 1156);

// Fixed text fields. A field is read up to its first NUL (or its whole width) and converted from
// GBK; a text is written converted to GBK, NUL-padded, and must leave room for the terminator.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    std::size_t len = 0;
    while (len < N && field[len] != '\0') ++len;
    return std::string(field, len);
}
// The field as UTF-8 (bytes that are not GBK are dropped from the text shown).
std::string FieldToUtf8(const char* field, std::size_t width);
template <std::size_t N>
std::string FieldUtf8(const char (&field)[N]) {
    return FieldToUtf8(field, N);
}
// Writes a UTF-8 text into a field as GBK; false (field untouched) when it cannot be converted or
// does not fit with its terminator.
bool SetFieldUtf8(char* field, std::size_t width, std::string_view utf8);
template <std::size_t N>
bool SetFieldUtf8(char (&field)[N], std::string_view utf8) {
    return SetFieldUtf8(field, N, utf8);
}

// The local time as "%Y-%m-%d %H:%M:%S" (19 characters).
std::string LocalTimeText();

// A base info as formatting leaves it: role 0, default holder and issuer, both times `now`.
UKeyBaseInfo FormattedBaseInfo(std::string_view now);

}  // namespace keldor
