// What lies in a key's files and how the list of keys keeps its indexes.
#include <gtest/gtest.h>

#include <cstring>

#include "console/ukey/role_file.h"
#include "console/ukey/ukey_data.h"
#include "console/ukey/ukey_list.h"
#include "tests/console/ukey/fake_token.h"

namespace {

using namespace keldor;

// Roles 0 and 2 have no record: role 0 has no file at all, and role 2 names a file whose record
// size is 0.
TEST(UKeyRoles, LabelsFilesAndSizesByCode) {
    struct Row {
        uint32_t code;
        const char* label;
        const char* file;
        std::size_t size;
    };
    const Row rows[] = {
        {0, "空UKEY", nullptr, 0},
        {1, "开机UKEY", "FILENAME_POWERON", 296},
        {2, "配置UKEY", "FILENAME_CONFIGURE", 0},
        {3, "DMK成份UKEY", "FILENAME_DMKCMPNT", 52},
        {4, "授权UKEY", "FILENAME_AUTH", 64},
        {5, "密钥备份密钥UKEY", "FILENAME_KEYBACKUP", 68},
        {6, "维护UKEY", "FILENAME_SERVICE", 80},
        {7, "密钥存储UKEY", "FILENAME_KEYCIPHER", 4004},
        {8, "管理员UKEY", "FILENAME_MANAGER", 2608},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        ASSERT_TRUE(UKeyRoleLabel(r.code).has_value());
        EXPECT_EQ(*UKeyRoleLabel(r.code), r.label);
        // A null file name is compared as an empty string, so role 0's missing file can sit in the
        // same table.
        EXPECT_STREQ(RoleFileName(r.code) ? RoleFileName(r.code) : "", r.file ? r.file : "");
        EXPECT_EQ(RoleRecordSize(r.code), r.size);
    }
    // Codes past 8 have no label, but UKeyRoleText still gives a text with the number in brackets.
    EXPECT_FALSE(UKeyRoleLabel(9).has_value());
    EXPECT_EQ(UKeyRoleText(14), "未知UKEY(14)");
}

TEST(UKeyRoles, ContainerNames) {
    // Container 0 carries no suffix; from 1 on, the index is appended.
    EXPECT_EQ(UKeyContainerName(0), "SM2_Container");
    EXPECT_EQ(UKeyContainerName(1), "SM2_Container1");
    EXPECT_EQ(UKeyContainerName(15), "SM2_Container15");
}

TEST(UKeyBaseInfoFields, TextsAreGbkInsideTheirFieldsWithRoomForTheTerminator) {
    UKeyBaseInfo info{};
    ASSERT_TRUE(SetFieldUtf8(info.holderId, "张三"));
    // GBK: two bytes per character.
    EXPECT_EQ(std::string(info.holderId), "\xD5\xC5\xC8\xFD");
    EXPECT_EQ(FieldUtf8(info.holderId), "张三");
    // The field takes 31 bytes, leaving its last byte for the terminator.
    EXPECT_TRUE(SetFieldUtf8(info.holderId, std::string(31, 'a')));
    EXPECT_FALSE(SetFieldUtf8(info.holderId, std::string(32, 'a')));
    // The limit counts GBK bytes, not UTF-8: the eight characters take 16 bytes here (24 in
    // UTF-8), so 16 + 16 = 32 is one byte too many.
    EXPECT_FALSE(SetFieldUtf8(info.holderId, std::string(16, 'a') + "张三张三张三张三"));  // 32 bytes
    EXPECT_EQ(FieldUtf8(info.holderId), std::string(31, 'a'));  // unchanged by the refusals

    // A formatted key gets role 0, fixed holder and issuer texts, and the given time in both time
    // fields.
    UKeyBaseInfo formatted = FormattedBaseInfo("2026-12-12 10:00:00");
    EXPECT_EQ(formatted.role, 0u);
    EXPECT_EQ(FieldUtf8(formatted.holderId), "VELD User");
    EXPECT_EQ(FieldUtf8(formatted.issuerId), "VELD Technology");
    EXPECT_EQ(FieldUtf8(formatted.formatTime), "2026-12-12 10:00:00");
    EXPECT_EQ(FieldUtf8(formatted.makeTime), "2026-12-12 10:00:00");
}

// An entry with only its device name set, cut short to leave the last byte of the name field for
// the terminator.
UKeyListEntry Named(const std::string& name) {
    UKeyListEntry e;
    std::strncpy(e.deviceName, name.c_str(), sizeof e.deviceName - 1);
    return e;
}

TEST(UKeyListTest, HoldsTwentyKeysAndRefusesTheTwentyFirst) {
    UKeyList list;
    for (int i = 0; i < UKeyList::kMaxEntries; ++i) {
        ASSERT_TRUE(list.Append(Named("key" + std::to_string(i))));
    }
    EXPECT_FALSE(list.Append(Named("key20")));
    EXPECT_EQ(list.Count(), 20);
    EXPECT_EQ(list.Find("key20"), -1);
    // Removal shifts later entries down, so key4 moves to index 3 and the appended key20 lands in
    // the last slot, 19.
    list.RemoveAt(3);
    EXPECT_TRUE(list.Append(Named("key20")));
    EXPECT_EQ(list.Find("key20"), 19);
    EXPECT_EQ(list.Find("key4"), 3);
}

TEST(UKeyListTest, RemovalKeepsSelectedAndAdministratorOnTheirKeys) {
    struct Case {
        int removed, selected, admin;
        int selectedAfter, adminAfter;
    };
    // Indexes above the removed one drop by one, the removed index itself becomes -1, and lower
    // ones stay; -1 stays -1.
    const Case cases[] = {
        {0, 2, 3, 1, 2},    // before both: both move down
        {2, 2, 3, -1, 2},   // the selected key itself
        {3, 2, 3, 2, -1},   // the administrator key itself
        {4, 2, 3, 2, 3},    // after both: nothing moves
        {1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        UKeyList list;
        for (int i = 0; i < 5; ++i) list.Append(Named("k" + std::to_string(i)));
        list.selected = c.selected;
        list.adminIndex = c.admin;
        list.RemoveAt(c.removed);
        EXPECT_EQ(list.Count(), 4);
        EXPECT_EQ(list.selected, c.selectedAfter);
        EXPECT_EQ(list.adminIndex, c.adminAfter);
        EXPECT_EQ(list.Find("k" + std::to_string(c.removed)), -1);
        EXPECT_EQ(list.Entry(4).deviceName[0], '\0');  // the freed last entry is zeroed
    }
}

class RoleFileTest : public ::testing::Test {
protected:
    // Opens the application on an administrator-role key (role 8); the SKF calls take a non-const
    // name, hence the const_cast.
    void SetUp() override {
        faketoken::Reset();
        faketoken::Plug("R0", faketoken::MakeKey("SN1", 8), false);
        ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>("R0"), &dev_), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<LPSTR>(kUKeyApplication), &app_), SAR_OK);
    }
    void TearDown() override { faketoken::Reset(); }
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

TEST_F(RoleFileTest, WritesAndReadsARecordAtOffsetZeroOfItsFile) {
    AdminRegistrationFile file{};
    file.count = 1;
    file.slots[0].inUse = 0;
    file.slots[1].inUse = kSlotFree;
    file.platformKeys[2].length = 64;
    file.platformKeys[2].data[0] = 0xAB;
    // Role 8 records are 2608 bytes, so the whole record goes in one write at offset 0.
    ASSERT_EQ(WriteRoleFile(8, &file, app_), SAR_OK);
    EXPECT_EQ(faketoken::Get().writes.back(), "FILENAME_MANAGER@0+2608");
    AdminRegistrationFile back{};
    ASSERT_EQ(ReadRoleFile(8, &back, app_), SAR_OK);
    EXPECT_EQ(std::memcmp(&file, &back, sizeof file), 0);
    // Byte 1156 of the file begins the platform key table.
    const auto& stored = faketoken::Get().keys["R0"].files["FILENAME_MANAGER"];
    // Entries are 132 bytes apart, so entry 2 starts at 1156 + 264 = 1420; its length's first byte
    // reads 64, and its data begins four bytes in.
    EXPECT_EQ(stored[1156 + 2 * 132], 64);
    EXPECT_EQ(stored[1156 + 2 * 132 + 4], 0xAB);
}

TEST_F(RoleFileTest, RolesWithoutARecordAndTokenErrors) {
    uint8_t buffer[4096] = {};
    // Roles 0 and 2 and the unknown code 9 are all refused with kStatusNoRoleFile; none of the
    // calls in this block writes anything, as checked below.
    EXPECT_EQ(ReadRoleFile(0, buffer, app_), kStatusNoRoleFile);
    EXPECT_EQ(ReadRoleFile(2, buffer, app_), kStatusNoRoleFile);
    EXPECT_EQ(ReadRoleFile(9, buffer, app_), kStatusNoRoleFile);
    EXPECT_EQ(ReadRoleFile(6, buffer, app_), SAR_OK);  // maintenance data is read...
    EXPECT_EQ(WriteRoleFile(6, buffer, app_), kStatusNoRoleFile);  // ...but never written
    EXPECT_EQ(WriteRoleFile(2, buffer, app_), kStatusNoRoleFile);
    EXPECT_TRUE(faketoken::Get().writes.empty());

    // With the role's file gone, the token's own error comes back unchanged.
    faketoken::Get().keys["R0"].files.erase("FILENAME_AUTH");
    EXPECT_EQ(ReadRoleFile(4, buffer, app_), SAR_FILE_NOT_EXIST);
}

}  // namespace
