// The key tables, the index-list grammar, the map walk and keylist.txt, without a machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "console/keys/index_list.h"
#include "console/keys/key_tables.h"
#include "console/keys/keylist_file.h"
#include "console/keys/symmetric_flows.h"
#include "console/session/text.h"

namespace keldor::keys {
namespace {

// One row of the index-list table: the text, key class and wide flag given to ParseIndexList, then
// either the sorted index set it must yield or the exact error text, in which case the indexes
// must come back empty.
struct GrammarCase {
    const char* text;
    int keyClass;
    bool wide;
    std::vector<int> expected;
    std::string error;  // empty: no error
};

TEST(IndexList, GrammarTable) {
    // The range error names the number as the parser reads it and the class limit as the upper
    // bound, so range("65", 64) is the text for index 65 in a class whose limit is 64.
    auto range = [](const char* n, int limit) {
        return std::string("索引") + n + "超出范围[1-" + std::to_string(limit) + "]！";
    };
    // Values past 32 bits must be reported as typed rather than wrapped into range, and
    // "000005000" is reported as 5000 with its leading zeros gone.
    const std::string r0 = range("0", 2048), r2049 = range("2049", 2048), r65 = range("65", 64),
                      rHuge = range("4294967297", 2048), rHuger = range("99999999999", 2048),
                      r5000 = range("5000", 2048);
    // Duplicates merge and sort ("5,5,3" gives 3,5), empty or comma-only text gives no indexes, a
    // lone dash on either side reads as one index, and a range past the limit names its first
    // index out of range, so "1-3000" reports 2049.
    const GrammarCase cases[] = {
        {"1, 3,10-12", 0, false, {1, 3, 10, 11, 12}, ""},
        {"5,5,3", 0, false, {3, 5}, ""},
        {"", 0, false, {}, ""},
        {" , ,, ", 0, false, {}, ""},
        {"-5", 0, false, {5}, ""},
        {"5-", 0, false, {5}, ""},
        {"7-7", 0, false, {7}, ""},
        {"1--3", 0, false, {1, 2, 3}, ""},
        {"2048", 0, false, {2048}, ""},
        {"64", 1, false, {64}, ""},
        {"256", 2, true, {256}, ""},
        {"12-10", 0, false, {}, "输入索引非法，当格式为numa-numb时(numa<numb)"},
        {"1-2-3", 0, false, {}, "输入索引非法，格式为num,num,num-num"},
        {"1,-,2", 0, false, {}, "输入索引非法，格式为num,num,num-num"},
        {"a1", 0, false, {}, "密钥索引中存在非法字符！"},
        {"1，2", 0, false, {}, "密钥索引中存在非法字符！"},
        {"0", 0, false, {}, r0},
        {"1-3000", 0, false, {}, r2049},
        {"65", 1, false, {}, r65},
        {"257", 1, true, {}, range("257", 256)},
        {"4294967297", 0, false, {}, rHuge},
        {"99999999999", 0, false, {}, rHuger},
        {"1-99999999999", 0, false, {}, r2049},
        {"000005000", 0, false, {}, r5000},
        // Read in the order written; a format fault anywhere comes before any range fault.
        {"5000,0", 0, false, {}, r5000},
        {"5000,3-1", 0, false, {}, "输入索引非法，当格式为numa-numb时(numa<numb)"},
        {"1", 7, false, {}, range("1", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // SCOPED_TRACE labels any failure with the input text, since one loop runs every row.
        IndexList got = ParseIndexList(c.text, c.keyClass, c.wide);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << got.error;
            EXPECT_EQ(got.indexes, c.expected);
        } else {
            EXPECT_EQ(got.error, c.error);
            EXPECT_TRUE(got.indexes.empty());
        }
    }
}

// Two hundred copies of the full range 1-2048 must still give exactly 2048 indexes, so repeats are
// merged and never accumulated.
TEST(IndexList, RepeatedWholeRangesStayOneSet) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "1-2048,";
    IndexList got = ParseIndexList(text, kClassSymmetric, false);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.indexes.size(), 2048u);
    EXPECT_EQ(got.indexes.front(), 1);
    EXPECT_EQ(got.indexes.back(), 2048);
}

// Unknown letters and type codes fall back to "STD" or "000", and class 3 has a limit of 0, which
// is why "1" in class 7 fails against range("1", 0) above.
TEST(KeyTables, LettersTypesAndLimits) {
    EXPECT_EQ(AlgorithmKeyLength('Z'), 8u);
    EXPECT_EQ(AlgorithmKeyLength('T'), 24u);
    EXPECT_EQ(AlgorithmKeyLength('N'), 32u);
    EXPECT_EQ(AlgorithmKeyLength('F'), 16u);
    EXPECT_EQ(AlgorithmListName('L'), "AES128");
    EXPECT_EQ(AlgorithmListName('S'), "SM4");
    EXPECT_EQ(AlgorithmListName('?'), "STD");
    EXPECT_EQ(NormalAlgorithmChoices()[kDefaultNormalAlgorithm], "R - 16字节 SM4");
    EXPECT_EQ(NormalAlgorithmChoices().size(), 10u);
    EXPECT_EQ(WideAlgorithmLetter("ZUC_16Byte"), 'Q');
    EXPECT_EQ(WideAlgorithmLetter("R - 16字节 SM4"), 0);
    EXPECT_EQ(KeyTypeCode("402-CVK"), "402");
    EXPECT_EQ(KeyTypeCode("nothing"), "000");
    EXPECT_EQ(KeyTypeText("10C"), "10C-HMAC");
    EXPECT_EQ(KeyTypeText("999"), "STD");
    EXPECT_EQ(KeyTypeChoices().size(), 20u);
    for (auto t : KeyTypeChoices()) EXPECT_NE(t, "010-ECC");
    EXPECT_EQ(ClassLimit(kClassRsa, false), 64);
    EXPECT_EQ(ClassLimit(kClassSm2, true), 256);
    EXPECT_EQ(ClassLimit(kClassSymmetric, true), 2048);
    // A class outside the known ones gives a limit of zero whatever the wide flag.
    EXPECT_EQ(ClassLimit(3, false), 0);
}

// Bits are read from the top of each byte, so byte b, bit k from the top, is index b*8+k+1: 0x80
// in byte 0 is 1, 0x41 in byte 1 is 10 and 16, 0x01 in byte 255 is 2048.
TEST(KeyMap, BitsFromTheTopAndOnlyTheBytesGiven) {
    uint8_t map[256] = {};
    EXPECT_TRUE(MapIndexes(map, sizeof map, 2048).empty());
    map[0] = 0x80;
    map[255] = 0x01;
    map[1] = 0x41;
    EXPECT_EQ(MapIndexes(map, sizeof map, 2048), (std::vector<int>{1, 10, 16, 2048}));
    // A short map is read only as far as it goes; bits past the class limit are not keys.
    EXPECT_EQ(MapIndexes(map, 1, 2048), (std::vector<int>{1}));
    // With a limit of 64 these eight bits are dropped, leaving only the three indexes below 65.
    map[8] = 0xFF;  // indexes 65..72
    EXPECT_EQ(MapIndexes(map, 9, 64), (std::vector<int>{1, 10, 16}));
}

// The two entries are compared first, then the length for the letter, then the characters: "0123"
// versus "0124" is too short yet reports the mismatch, and 48 characters for 'Y' pass the length
// check and fail on 'g'.
TEST(ComposeChecks, OrderOfTheComponentChecks) {
    const std::string z16(16, 'a'), sm4(32, 'F');
    EXPECT_EQ(CheckComponent(z16, z16, 'Z'), "");
    EXPECT_EQ(CheckComponent(sm4, sm4, 'R'), "");
    EXPECT_EQ(CheckComponent("0123", "0124", 'Z'), "两次输入的成份值不一致！");
    EXPECT_EQ(CheckComponent(std::string(15, '1'), std::string(15, '1'), 'Z'), "成份必须是 16 个16进制字符！");
    EXPECT_EQ(CheckComponent(std::string(17, '1'), std::string(17, '1'), 'Z'), "成份必须是 16 个16进制字符！");
    EXPECT_EQ(CheckComponent(std::string(47, '1') + "g", std::string(47, '1') + "g", 'Y'), "成份中包含了非法字符！");
    // The fields are type text, letter, component count, store flag, index and label; with store
    // false the summary drops index and label for the not-stored text.
    ComposeAttributes a{"001-ZPK", 'X', 3, true, 12, "Test"};
    EXPECT_EQ(ComposeSummary(a), "确定密钥属性[ 001-ZPK | X | 3个成份 | 索引12 | 标签'Test' ]");
    a.store = false;
    EXPECT_EQ(ComposeSummary(a), "确定密钥属性[ 001-ZPK | X | 3个成份 | 不存密码机内 ]");
}

// The conversion result is dereferenced directly, so every literal given here must convert.
std::string Gbk(const char* utf8) { return *Utf8ToGbk(utf8); }

TEST(KeyListFile, LinesOverwriteTailsAndNeverSplitACharacter) {
    // Normal mode: six columns, 10 10 10 20 20 20.
    std::string line = FormatKeyListLine({"12", "000-KEK/ZMK", "SM4", "Test", "0123456789ABCDEF", "2026"});
    // Columns are 10,10,10,20,20,20 bytes, space-padded and cut to width, so "000-KEK/ZMK" loses
    // its last letter; 90 bytes plus the newline make 91.
    EXPECT_EQ(line, "12        000-KEK/ZMSM4       Test                0123456789ABCDEF    2026                \n");
    EXPECT_EQ(line.size(), 91u);
    // A Chinese label of 21 GBK bytes in a 20-wide column: cut before the double-byte character
    // that would straddle the next column.
    const std::string label = Gbk("一二三四五六七八九十") + "x";  // 20 + 1 bytes
    line = FormatKeyListLine({"1", "SM4", "a" + Gbk("一二三四五六七八九十"), "CV", "T"});
    // With five fields the third column starts at byte 20 and is 20 wide; 21 bytes of label would
    // end mid-character at byte 20, so it keeps 19 bytes and pads one space.
    EXPECT_EQ(line.substr(20, 20), "a" + Gbk("一二三四五六七八九") + " ");
    (void)label;
}

TEST(KeyListFile, AppendsDatedSectionsAndReportsFailures) {
    // The process id in the directory name keeps runs that overlap apart.
    const auto dir = std::filesystem::temp_directory_path() / ("keylist_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "keylist.txt").string();
    const std::vector<std::string> headings{"索引", "类型", "算法", "标签", "校验值", "更新时间"};
    const std::vector<std::vector<std::string>> rows{{"1", "001-ZPK", "SM4", "中文标签", "0011223344556677", "t"}};
    // The last argument is the time printed in the section heading, which is why the stamp below
    // is built from time zero in local time.
    ASSERT_EQ(AppendKeyList(path, headings, rows, 0), 0u);
    ASSERT_EQ(AppendKeyList(path, headings, rows, 0), 0u);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> gbkHead, gbkRow;
    for (const auto& h : headings) gbkHead.push_back(*Utf8ToGbk(h));
    for (const auto& c : rows[0]) gbkRow.push_back(*Utf8ToGbk(c));
    char stamp[32];
    std::time_t zero = 0;
    std::tm local{};
    localtime_r(&zero, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string section = std::string("\n\n\n===== ") + stamp + " =====\n\n" + FormatKeyListLine(gbkHead) +
                                FormatKeyListLine(gbkRow);
    // Two calls give two identical sections, so the file is appended to and never truncated.
    EXPECT_EQ(text, section + section);

    // A full disk: the write is refused at the flush, never reported as written.
    EXPECT_EQ(AppendKeyList("/dev/full", headings, rows, 0), kStatusListWriteFailed);
    // A missing parent directory is not created, so the open itself fails.
    EXPECT_EQ(AppendKeyList((dir / "missing" / "keylist.txt").string(), headings, rows, 0), kStatusListOpenFailed);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keldor::keys
