/*
 * Checks the lookups that turn status codes into the console's message texts. One SKF code range
 * has fixed texts, with one fallback for anything else. IC card codes report tries left, a lock
 * and a warning, or else the code in bracketed hex. The code-string search returns the error
 * source and message, or a miss text.
 */
#include "console/session/error_text.h"

#include <gtest/gtest.h>

using namespace keldor;

// The ends of the covered range have texts; one code below it, one above and one from another high
// byte all get the same fallback.
TEST(SkfErrorText, KnownCodesAndTheRest) {
    EXPECT_STREQ(SkfErrorText(0x0A000001), "失败");
    EXPECT_STREQ(SkfErrorText(0x0A00001E), "解密时做补丁错误");
    EXPECT_STREQ(SkfErrorText(0x0A000024), "PIN不正确");
    EXPECT_STREQ(SkfErrorText(0x0A000032), "达到最大管理容器数量");
    EXPECT_STREQ(SkfErrorText(0x0A000000), "未知错误");
    EXPECT_STREQ(SkfErrorText(0x0A000033), "未知错误");
    EXPECT_STREQ(SkfErrorText(0x0B000001), "未知错误");
}

// In 0xE0000C51 to 0xE0000C55 the last hex digit is the number of tries left. 0xE0000C44 and
// 0xE0000C50 have texts of their own, and any other code, including 0, is printed as upper-case
// bracketed hex.
TEST(IcCardErrorText, TriesLockAndFallback) {
    EXPECT_EQ(IcCardErrorText(0xE0000C51), "IC卡口令错误，剩余尝试次数：1");
    EXPECT_EQ(IcCardErrorText(0xE0000C55), "IC卡口令错误，剩余尝试次数：5");
    EXPECT_EQ(IcCardErrorText(0xE0000C44), "IC卡已被锁死");
    EXPECT_EQ(IcCardErrorText(0xE0000C50), "IC卡口令连续错误，将被锁死");
    EXPECT_EQ(IcCardErrorText(0xE0000C56), "[0XE0000C56]");
    EXPECT_EQ(IcCardErrorText(0), "[0X00000000]");
}

// Matching ignores case and surrounding spaces and takes the first match. "0xD00000140" has one
// digit too many, and "4" misses while "45" hits, so only the whole code matches.
TEST(LookupErrorCode, CaseInsensitiveFirstMatchAndMiss) {
    EXPECT_EQ(LookupErrorCode("0xd0000014"),
              "错误来源: \r\n  --设备管理终端 \r\n\r\n错误信息:\r\n  --发送数据失败");
    EXPECT_EQ(LookupErrorCode("0XE0000605"),
              "错误来源: \r\n  --设备管理服务 \r\n\r\n错误信息:\r\n  --登录口令错误");
    EXPECT_EQ(LookupErrorCode(" 45 "),
              "错误来源: \r\n  --主机密码服务 \r\n\r\n错误信息:\r\n  --密钥不存在");
    // The last row of each source, so a cut table would show.
    EXPECT_EQ(LookupErrorCode("99"),
              "错误来源: \r\n  --主机密码服务 \r\n\r\n错误信息:\r\n  --设备密码运算错误");
    EXPECT_EQ(LookupErrorCode("0xe0000d00"),
              "错误来源: \r\n  --设备管理服务 \r\n\r\n错误信息:\r\n  --清除DMK失败");
    EXPECT_EQ(LookupErrorCode("0XD0000061"),
              "错误来源: \r\n  --设备管理终端 \r\n\r\n错误信息:\r\n  --本地文件读写失败");
    for (const char* miss : {"", "OK", "0xD00000140", "4", "0xE0000604"}) {
        EXPECT_EQ(LookupErrorCode(miss), "查不到该错误码") << miss;
    }
}
