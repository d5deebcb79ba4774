/*
 * Turns numeric statuses and typed code texts into the console's messages. SKF codes index a dense
 * array by their offset from the first code. IC-card statuses get their own wording for remaining
 * tries and a locked card, and otherwise fall back to the bracketed hex form. The lookup scans a
 * table of code strings in order with a case-insensitive compare. Every table is constant and no
 * call keeps state.
 */
#include "console/session/error_text.h"

#include <cstdio>
#include <strings.h>

namespace keldor {

namespace {

// Texts of the SKF codes, indexed by code - 0x0A000001.
constexpr const char* kSkfTexts[] = {
    "失败",  // 0x0A000001
    "异常错误",  // 0x0A000002
    "不支持的服务",  // 0x0A000003
    "文件操作错误",  // 0x0A000004
    "无效的句柄",  // 0x0A000005
    "无效的参数",  // 0x0A000006
    "读文件错误",  // 0x0A000007
    "写文件错误",  // 0x0A000008
    "名称长度错误",  // 0x0A000009
    "密钥用途错误",  // 0x0A00000A
    "模的长度错误",  // 0x0A00000B
    "未初始化",  // 0x0A00000C
    "对象错误",  // 0x0A00000D
    "内存错误",  // 0x0A00000E
    "超时",  // 0x0A00000F
    "输入数据长度错误",  // 0x0A000010
    "输入数据错误",  // 0x0A000011
    "生成随机数错误",  // 0x0A000012
    "HASH对象错误",  // 0x0A000013
    "HASH运算错误",  // 0x0A000014
    "产生RSA密钥错",  // 0x0A000015
    "RSA密钥模长错",  // 0x0A000016
    "CSP服务导入公钥错误",  // 0x0A000017
    "RSA公钥加密错",  // 0x0A000018
    "RSA解密错",  // 0x0A000019
    "HASH值不相等",  // 0x0A00001A
    "密钥未发现",  // 0x0A00001B
    "证书未发现",  // 0x0A00001C
    "对象未导出",  // 0x0A00001D
    "解密时做补丁错误",  // 0x0A00001E
    "MAC长度错误",  // 0x0A00001F
    "缓冲区不足",  // 0x0A000020
    "密钥类型错误",  // 0x0A000021
    "无事件错误",  // 0x0A000022
    "设备已移除",  // 0x0A000023
    "PIN不正确",  // 0x0A000024
    "PIN被锁死",  // 0x0A000025
    "PIN无效",  // 0x0A000026
    "PIN长度错误",  // 0x0A000027
    "用户已经登录",  // 0x0A000028
    "没有初始化用户口令",  // 0x0A000029
    "PIN类型错误",  // 0x0A00002A
    "应用名无效",  // 0x0A00002B
    "应用名已存在",  // 0x0A00002C
    "用户没有登陆",  // 0x0A00002D
    "应用不存在",  // 0x0A00002E
    "文件已经存在",  // 0x0A00002F
    "空间不足",  // 0x0A000030
    "文件不存在",  // 0x0A000031
    "达到最大管理容器数量",  // 0x0A000032
};

// One row of the lookup table. All three members point at string literals, so rows are constant
// and never freed. The code is matched as text, not as a number, so its written form (leading
// zeros, hex prefix) is what a user must type.
struct ErrorRow {
    const char* code;
    const char* source;
    const char* message;
};

// Source names shared by many rows, so each text exists once.
constexpr char kHostService[] = "主机密码服务";
constexpr char kConsole[] = "设备管理终端";
constexpr char kManagement[] = "设备管理服务";

// In the order they are searched; the first match wins.
constexpr ErrorRow kErrorRows[] = {
    {"01", kHostService, "验证错误或导入密钥奇偶校验错误"},
    {"02", kHostService, "算法的密钥长度不符合"},
    {"03", kHostService, "不支持的密钥算法"},
    {"04", kHostService, "无效的密钥类型代码"},
    {"05", kHostService, "无效的密钥长度标识"},
    {"06", kHostService, "无效的密钥合成成份个数"},
    {"10", kHostService, "源密钥奇偶校验错误"},
    {"13", kHostService, "DMK错误"},
    {"15", kHostService, "无效的输入数据（无效的格式/字符或指令长度不够）"},
    {"16", kHostService, "控制台和打印机没有准备好或没有连接"},
    {"17", kHostService, "加密机没有在授权状态，或不允许输出明文PIN"},
    {"18", kHostService, "文档格式定义没有加载 "},
    {"19", kHostService, "指定的Diebold 表无效"},
    {"20", kHostService, "PIN数据块没有包含有效的值"},
    {"21", kHostService, "无效的索引值，或索引/块数溢出"},
    {"22", kHostService, "无效的账号"},
    {"23", kHostService, "无效的PIN数据块格式代码"},
    {"24", kHostService, "PIN 的长度不到4位或超过12位"},
    {"25", kHostService, "十进制转换表不正确"},
    {"26", kHostService, "密钥标识错"},
    {"27", kHostService, "密钥长度错"},
    {"28", kHostService, "无效的密钥类型"},
    {"29", kHostService, "密码功能不支持或不允许"},
    {"30", kHostService, "无效的用户参考号"},
    {"32", kHostService, "RSA算法标识、掩码生成函数MGF等非法或无效"},
    {"34", kHostService, "mac算法模式无效"},
    {"35", kHostService, "mac取值方式无效"},
    {"36", kHostService, "密钥分散级数无效"},
    {"37", kHostService, "会话密钥产生类型无效"},
    {"38", kHostService, "密钥加解密运算标识无效"},
    {"39", kHostService, "数据padding类型无效"},
    {"41", kHostService, "内部的硬件/软件错"},
    {"45", kHostService, "密钥不存在"},
    {"46", kHostService, "密钥存储区错误，写密钥失败"},
    {"51", kHostService, "无效的消息头"},
    {"52", kHostService, "非对称密钥密钥用法（签名、加密）错误"},
    {"53", kHostService, "非对称密钥长度无效"},
    {"54", kHostService, "密钥DER编码类型无效"},
    {"55", kHostService, "密钥索引无效"},
    {"56", kHostService, "非对称密钥指数非法"},
    {"65", kHostService, "算法的密钥长度不符合"},
    {"70", kHostService, "数据去除PADDING失败"},
    {"74", kHostService, "摘要信息的语法无效(hash模式不支持)"},
    {"75", kHostService, "单长度的密钥用作双长度或三长度"},
    {"76", kHostService, "公钥长度无效"},
    {"79", kHostService, "哈希算法对象标识符错误"},
    {"80", kHostService, "实际的数据长度与输入的长度不符"},
    {"96", kHostService, "无效的密钥LABEL长度"},
    {"97", kHostService, "内部参数错误"},
    {"99", kHostService, "设备密码运算错误"},
    {"0XD0000001", kConsole, "参数非法，指针空"},
    {"0XD0000003", kConsole, "参数非法，超出有限范围"},
    {"0XD0000011", kConsole, "打开COM端口失败"},
    {"0XD0000012", kConsole, "连接TCP端口失败"},
    {"0XD0000013", kConsole, "通讯类型无效"},
    {"0XD0000014", kConsole, "发送数据失败"},
    {"0XD0000015", kConsole, "接收数据失败"},
    {"0XD0000016", kConsole, "接收数据失败，无ETX"},
    {"0XD0000017", kConsole, "接收数据失败, 2-byte长度错误"},
    {"0XD0000018", kConsole, "连接数非法，大于2048"},
    {"0XD0000020", kConsole, "TCP管理，会话密钥校验值验证失败"},
    {"0XD0000030", kConsole, "密钥管理，密钥个数不合法"},
    {"0XD0000040", kConsole, "口令长度无效"},
    {"0XD0000041", kConsole, "口令包含非法字符，必须是'0'-'9'"},
    {"0XD0000050", kConsole, "输入包含非法字符"},
    {"0XD0000060", kConsole, "打开本地文件失败"},
    {"0XD0000061", kConsole, "本地文件读写失败"},
    {"0xE0000017", kManagement, "管理操作未处于授权状态"},
    {"0xE0000202", kManagement, "COM端口数据通讯失败"},
    {"0xE0000600", kManagement, "报文中内容非法"},
    {"0xE0000601", kManagement, "管理终端未合法登录"},
    {"0xE0000602", kManagement, "命令码不支持，密码机服务版本低"},
    {"0xE0000603", kManagement, "报文长度错误"},
    {"0xE0000605", kManagement, "登录口令错误"},
    {"0xE0000606", kManagement, "摘要运算错误"},
    {"0xE0000607", kManagement, "加解密运算失败"},
    {"0xE0000608", kManagement, "DMK无效"},
    {"0xE0000609", kManagement, "密钥索引错误"},
    {"0xE0000704", kManagement, "无效的字符"},
    {"0xE0000706", kManagement, "数据包含非十进制字符"},
    {"0xE0000707", kManagement, "数据包含非十六进制字符"},
    {"0xE0000708", kManagement, "数据长度超出预期"},
    {"0xE0000709", kManagement, "数据去PADDING失败"},
    {"0xE000070A", kManagement, "数据比较失败，不一致"},
    {"0xE000070B", kManagement, "malloc失败，内存错误"},
    {"0xE0000801", kManagement, "可信客户端IP地址已存在"},
    {"0xE0000802", kManagement, "非法的IP地址"},
    {"0xE0000A00", kManagement, "服务进程启动失败"},
    {"0xE0000B02", kManagement, "日志文件读失败"},
    {"0xE0000B03", kManagement, "日志文件不存在"},
    {"0xE0000B04", kManagement, "日志文件内容为空"},
    {"0xE0000C00", kManagement, "IC卡上电失败或未检测到IC卡"},
    {"0xE0000C02", kManagement, "IC卡格式化失败"},
    {"0xE0000C03", kManagement, "IC卡验证PIN失败"},
    {"0xE0000C04", kManagement, "IC卡更新PIN失败"},
    {"0xE0000C05", kManagement, "读取IC卡失败"},
    {"0xE0000C06", kManagement, "写入IC卡失败"},
    {"0xE0000C07", kManagement, "IC卡不允许拷贝"},
    {"0xE0000C10", kManagement, "IC卡类型错误"},
    {"0xE0000C15", kManagement, "IC卡序号重复"},
    {"0xE0000C17", kManagement, "DMK卡成份无效"},
    {"0xE0000C18", kManagement, "读取DMK卡失败"},
    {"0xE0000C19", kManagement, "写入DMK卡失败"},
    {"0xE0000C20", kManagement, "IC卡读取的DMK成份无效"},
    {"0xE0000C30", kManagement, "授权卡验证失败"},
    {"0xE0000C31", kManagement, "授权卡序号无效，小于1或大于当前的授权机制"},
    {"0xE0000C32", kManagement, "授权机制无效"},
    {"0xE0000C40", kManagement, "KBK卡序号无效"},
    {"0xE0000C42", kManagement, "密钥恢复时的KBK验证标识错误"},
    {"0xE0000C43", kManagement, "密钥恢复时的密钥校验失败"},
    {"0xE0000C44", kManagement, "卡片被锁死"},
    {"0XE0000D00", kManagement, "清除DMK失败"},
};

}  // namespace

// Maps an SKF code to its text by its offset into kSkfTexts. For 0x0A000024 the offset is 0x23,
// which is index 35. For 0x0A000033 the offset is 50, equal to the count, so it gets the unknown
// text.
const char* SkfErrorText(uint32_t code) {
    constexpr uint32_t first = 0x0A000001;
    constexpr uint32_t count = sizeof kSkfTexts / sizeof kSkfTexts[0];
    // The subtraction is unsigned, so a code below first would wrap to a large offset. Either test
    // keeps it out of the array.
    if (code < first || code - first >= count) return "未知错误";
    return kSkfTexts[code - first];
}

// Gives an IC-card status a sentence where one is known, and otherwise the bracketed hex form from
// StatusText.
std::string IcCardErrorText(uint32_t code) {
    char text[256];
    // 0xE0000C51..0xE0000C55 carry the remaining tries: 0xE0000C53 minus 0xE0000C50 gives 3. The
    // difference is at most 5, so the int cast and the 256-byte buffer are ample.
    if (code >= 0xE0000C51 && code <= 0xE0000C55) {
        std::snprintf(text, sizeof text, "IC卡口令错误，剩余尝试次数：%d",
                      static_cast<int>(code - 0xE0000C50));
        return text;
    }
    // Neither this value nor 0xE0000C50 falls in the range above, so the order of these checks
    // does not matter.
    if (code == 0xE0000C44) return "IC卡已被锁死";
    if (code == 0xE0000C50) return "IC卡口令连续错误，将被锁死";
    // Any other status, 0xE0000C56 for one, is shown as its bare code.
    return StatusText(code);
}

// Formats eight zero-padded upper-case hex digits after 0X, inside brackets. 0xD0000016 gives
// [0XD0000016], which is 12 characters plus the terminator and fits in 16 bytes for any 32-bit
// value.
std::string StatusText(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "[0X%08X]", code);
    return text;
}

// Trims the typed text, then returns the formatted source and message of the first row whose code
// equals it, ignoring ASCII case, or the not-found text.
std::string LookupErrorCode(std::string_view typed) {
    // Only space, tab, CR and LF count as blanks. Any other whitespace stays in the text and makes
    // the match fail.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
    while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
    // The dialog's field holds at most 128 characters; nothing longer can be a code.
    if (typed.empty() || typed.size() > 128) return "查不到该错误码";
    // Copied because strcasecmp needs a terminated string, and the view may point into a longer
    // buffer.
    std::string key(typed);
    for (const ErrorRow& row : kErrorRows) {
        // Ignoring case lets 0xd0000016 find the row written 0XD0000016, whichever prefix the row
        // uses. The compare is whole-string, so 1 does not match 01.
        if (strcasecmp(row.code, key.c_str()) == 0) {
            // Source and message each sit on their own indented line under a heading, separated by
            // CRLF pairs for a multi-line dialog.
            return std::string("错误来源: \r\n  --") + row.source + " \r\n\r\n错误信息:\r\n  --" +
                   row.message;
        }
    }
    return "查不到该错误码";
}

}  // namespace keldor
