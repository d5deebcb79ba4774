// The tables and the standard field messages.
#include <gtest/gtest.h>

#include "console/dmk/dmk_tables.h"
#include "console/dmk/field_text.h"

using namespace keldor::dmk;

TEST(DmkTables, MechanismLabelsAndVerifications) {
    // Codes 2, 3 and 7 all carry the 2 OF 3 label, but code 7 needs three verifications while 2
    // and 3 need two.
    const struct {
        int code;
        const char* label;
        int verify;
    } cases[] = {{0, "【 NONE 】", 0}, {1, "【 1 OF 1 】", 1}, {3, "【 2 OF 3 】", 2},
                 {5, "【 3 OF 5 】", 3}, {2, "【 2 OF 3 】", 2}, {7, "【 2 OF 3 】", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(MechanismLabel(c.code), c.label);
        EXPECT_EQ(VerificationsFor(c.code), c.verify);
    }
    // MechanismIndex turns a code into a table position, and the entry there for code 5 makes five
    // keys.
    EXPECT_EQ(MechanismAt(MechanismIndex(5)).keysMade, 5);
}

TEST(DmkTables, CategoriesAndStatusRowsFollowTheFeatureCode) {
    // The feature code narrows the status rows: 2 leaves five categories, 12 leaves three, and 0
    // keeps all eight.
    EXPECT_EQ(StatusCategories(2), (std::vector<int>{0, 1, 4, 5, 6}));
    EXPECT_EQ(StatusCategories(12), (std::vector<int>{0, 1, 6}));
    EXPECT_EQ(StatusCategories(0).size(), 8u);
    for (int i : {2, 3, 7}) EXPECT_FALSE(CategoryChangeable(i, 0)) << i;
    EXPECT_TRUE(CategoryChangeable(4, 0));
    EXPECT_FALSE(CategoryChangeable(4, 12));
    EXPECT_FALSE(CategoryHintEnabled(6, 12));
    // The negative values -1 and -2 are named durations, stored in kDurations entries 7 and 8;
    // zero is shown as plain "0".
    EXPECT_EQ(RemainingText(-1), "至关机");
    EXPECT_EQ(RemainingText(-2), "无限");
    EXPECT_EQ(RemainingText(0), "0");
    EXPECT_EQ(kDurations[7].value, -1);
    EXPECT_EQ(kDurations[8].value, -2);
}

TEST(FieldText, StandardMessages) {
    std::string m;
    // Surrounding spaces are trimmed. Text that is not a number, empty text included, gets one
    // message. A number outside 2 to 8 gets another, whether too small, negative or too large to
    // parse.
    EXPECT_EQ(IntegerField(" 8 ", 2, 8, &m), 8);
    EXPECT_FALSE(IntegerField("abc", 2, 8, &m));
    EXPECT_EQ(m, "请输入一个整数。");
    EXPECT_FALSE(IntegerField("", 2, 8, &m));
    EXPECT_EQ(m, "请输入一个整数。");
    for (const char* t : {"1", "9", "-3", "99999999999999999999"}) {
        EXPECT_FALSE(IntegerField(t, 2, 8, &m)) << t;
        EXPECT_EQ(m, "请输入一个 2 至 8 之间的整数。") << t;
    }
    // GBK bytes, not characters: eight Chinese characters fill sixteen bytes.
    EXPECT_EQ(LengthMessage("密码密码密码密码", 16), "");
    EXPECT_EQ(LengthMessage("密码密码密码密码a", 16), "输入的字符请不要多于 16 个。");
    // One Chinese character counts as two bytes plus one for the letter, giving 3.
    EXPECT_EQ(GbkLength("密a"), 3u);
}
