/*
 * Defines the fixed tables and the lookups over them. Mechanism rows are indexed by combo position
 * and searched by the code a machine reports. The file also holds the eight command categories
 * with the rules for which of them may be changed, the durations that may be granted, and the
 * categories shown for each feature code.
 */
#include "console/dmk/dmk_tables.h"

namespace keldor::dmk {

const std::array<Mechanism, 4> kMechanisms = {{
    {0, "NONE", "【 NONE 】", "无授权控制机制", 0, 0},
    {1, "1 OF 1", "【 1 OF 1 】", "1选1授权控制机制", 1, 1},
    {3, "2 OF 3", "【 2 OF 3 】", "3选2授权控制机制", 3, 2},
    {5, "3 OF 5", "【 3 OF 5 】", "5选3授权控制机制", 5, 3},
}};

const Mechanism& MechanismAt(int comboIndex) {
    // Any index outside 0-3 falls back to the NONE row instead of reading past the table.
    if (comboIndex < 0 || comboIndex >= static_cast<int>(kMechanisms.size())) return kMechanisms[0];
    return kMechanisms[static_cast<std::size_t>(comboIndex)];
}

int MechanismIndex(int code) {
    for (std::size_t i = 0; i < kMechanisms.size(); ++i)
        if (kMechanisms[i].code == code) return static_cast<int>(i);
    // An unknown code maps to index 0, the NONE row.
    return 0;
}

const char* MechanismLabel(int code) {
    // For 0, 1 and 5 the label comes from the matching row; every other code, 3 and unknown codes
    // alike, reads the 2 OF 3 label.
    if (code == 0 || code == 1 || code == 5) return kMechanisms[static_cast<std::size_t>(MechanismIndex(code))].label;
    return kMechanisms[2].label;
}

const char* MechanismName(int code) {
    for (const Mechanism& m : kMechanisms)
        if (m.code == code) return m.name;
    return "?";
}

// Works by thresholds, not by table lookup: code 5 gives 3, codes 3 and 2 give 2, code 1 gives 1,
// and zero or negative codes give 0.
int VerificationsFor(int code) {
    if (code <= 0) return 0;
    if (code > 3) return 3;
    if (code > 1) return 2;
    return 1;
}

const std::array<Category, kCategoryCount> kCategories = {{
    {"设备管理", "应用密钥管理", "[ 内部密钥变更/删除/备份、合成 ]"},
    {"设备管理", "设备配置更新", "[ 服务端口属性等设备配置 ]"},
    {"设备管理", "登录口令重置", "[ TCP管理登录口令的重置 ]"},
    {"设备管理", "日志管理配置", "[ 日志级别配置的重置 ]"},
    {"主机服务", "账户PIN解密 ", "[ 指令BA/NG ]"},
    {"主机服务", "产生公钥MAC ", "[ 指令EO/TQ ]"},
    {"主机服务", "内部密钥更新", "[ KR/KD/KI/SI/TW/TY EI/EK/EJ/TS/E0/E1/TU ]"},
    {"主机服务", "密码信函打印", "[ 指令A2/NE/PE ]"},
}};

bool CategoryChangeable(int category, int featureCode) {
    // Categories 2, 3 and 7 are always fixed, and with feature code 12 so are 4 and 5. The last
    // test refuses any index outside 0-7.
    if (category == 2 || category == 3 || category == 7) return false;
    if (featureCode == 12 && (category == 4 || category == 5)) return false;
    return category >= 0 && category < kCategoryCount;
}

// With feature code 12, every hint from category 4 up is shown disabled.
bool CategoryHintEnabled(int category, int featureCode) { return !(featureCode == 12 && category >= 4); }

const std::array<Duration, kDurationCount> kDurations = {{
    {"取消授权", 0},
    {"保持现状", 1},
    {"授权10分钟", 10},
    {"授权30分钟", 30},
    {"授权1小时", 60},
    {"授权12小时", 720},
    {"授权24小时", 1440},
    {"授权至关机", -1},
    {"授权至永久", -2},
}};

// Feature code 2 leaves out categories 2, 3 and 7, and code 12 also leaves out 4 and 5; any other
// code shows all eight.
std::vector<int> StatusCategories(int featureCode) {
    if (featureCode == 2) return {0, 1, 4, 5, 6};
    if (featureCode == 12) return {0, 1, 6};
    return {0, 1, 2, 3, 4, 5, 6, 7};
}

// -1 and -2 are the same special values that the last two durations grant.
std::string RemainingText(int32_t value) {
    if (value == -1) return "至关机";
    if (value == -2) return "无限";
    return std::to_string(value);
}

}  // namespace keldor::dmk
