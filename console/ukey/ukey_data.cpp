/*
 * Maps role codes to labels, file names and record sizes through a single table, and converts
 * between fixed GBK fields and UTF-8. FindRole scans kRoles in order, and each lookup gives
 * nothing for codes outside 0–8. Field reads stop at the first NUL or at the field's width.
 * SetFieldUtf8 refuses a text that leaves no room for its terminator. FormattedBaseInfo builds on
 * these to make the base info that a wiped key gets.
 */
#include "console/ukey/ukey_data.h"

#include <array>
#include <cstring>
#include <ctime>

#include "console/session/text.h"

namespace keldor {

namespace {

struct RoleRow {
    uint32_t code;
    std::string_view label;
    const char* file;
    std::size_t size;
};

// The configuration file is only ever wiped and has no record the console knows.
constexpr std::array<RoleRow, 9> kRoles{{
    {0, "空UKEY", nullptr, 0},
    {1, "开机UKEY", kFilePowerOn, sizeof(PowerOnRecord)},
    {2, "配置UKEY", kFileConfigure, 0},
    {3, "DMK成份UKEY", kFileDmkComponent, sizeof(DmkComponentRecord)},
    {4, "授权UKEY", kFileAuth, sizeof(AuthKeyRecord)},
    {5, "密钥备份密钥UKEY", kFileKeyBackup, sizeof(BackupKeyShareRecord)},
    {6, "维护UKEY", kFileService, sizeof(ServiceRecord)},
    {7, "密钥存储UKEY", kFileKeyCipher, sizeof(KeyCipherRecord)},
    {8, "管理员UKEY", kFileManager, sizeof(AdminRegistrationFile)},
}};

const RoleRow* FindRole(uint32_t code) {
    for (const auto& row : kRoles) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string_view> UKeyRoleLabel(uint32_t code) {
    const RoleRow* row = FindRole(code);
    if (!row) return std::nullopt;
    return row->label;
}

std::string UKeyRoleText(uint32_t code) {
    if (auto label = UKeyRoleLabel(code)) return std::string(*label);
    // Example: code 12 gives "未知UKEY(12)".
    return "未知UKEY(" + std::to_string(code) + ")";
}

std::string UKeyContainerName(int index) {
    std::string name = "SM2_Container";
    // Index 0 gives "SM2_Container"; index 3 gives "SM2_Container3".
    if (index > 0) name += std::to_string(index);
    return name;
}

const char* RoleFileName(uint32_t code) {
    const RoleRow* row = FindRole(code);
    return row ? row->file : nullptr;
}

std::size_t RoleRecordSize(uint32_t code) {
    const RoleRow* row = FindRole(code);
    return row ? row->size : 0;
}

std::string FieldToUtf8(const char* field, std::size_t width) {
    std::size_t len = 0;
    while (len < width && field[len] != '\0') ++len;
    if (auto utf8 = GbkToUtf8(std::string_view(field, len))) return *utf8;
    // A damaged field still shows its ASCII part rather than nothing.
    std::string ascii;
    for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(field[i]);
        // Keeps only printable ASCII, 0x20 to 0x7E.
        if (c >= 0x20 && c < 0x7F) ascii += static_cast<char>(c);
    }
    return ascii;
}

bool SetFieldUtf8(char* field, std::size_t width, std::string_view utf8) {
    auto gbk = Utf8ToGbk(utf8);
    // The >= test keeps the last byte for the NUL: a 32-byte field takes at most 31 GBK bytes. The
    // memset then clears anything left over from a longer old text.
    if (!gbk || gbk->size() >= width) return false;
    std::memset(field, 0, width);
    std::memcpy(field, gbk->data(), gbk->size());
    return true;
}

std::string LocalTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a buffer owned by the caller rather than shared static storage.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

UKeyBaseInfo FormattedBaseInfo(std::string_view now) {
    UKeyBaseInfo info{};
    info.role = RoleCode(UKeyRole::Empty);
    // The results are ignored. Because info{} starts zeroed, a text that does not fit leaves its
    // field empty. The 19-character time from LocalTimeText fits the 20-byte fields.
    SetFieldUtf8(info.holderId, kDefaultHolderId);
    SetFieldUtf8(info.issuerId, kDefaultIssuerId);
    SetFieldUtf8(info.formatTime, now);
    SetFieldUtf8(info.makeTime, now);
    return info;
}

}  // namespace keldor
