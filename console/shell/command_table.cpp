/*
 * Holds the ribbon's fixed data: a constexpr table of commands in display order and one of window
 * styles, each exposed as a span over static storage that lives for the whole program. IsEnabled
 * turns a command's rule and the current session flags into enabled or not; the tables are only
 * read, so any pointer or span handed out stays valid.
 */
#include "console/shell/command_table.h"

#include <array>

namespace keldor {

// Each rule reads only the flags; e.g. connected, no DMK and featureCode 0 enable R5 and R6 only,
// since R1 and R3 need a nonzero featureCode and R2 a DMK. The final false covers a value outside
// the enumerators.
bool IsEnabled(EnableRule rule, const RibbonFlags& f) {
    switch (rule) {
        case EnableRule::R1: return f.connected && f.featureCode != 0;
        case EnableRule::R2: return f.dmkPresent;
        case EnableRule::R3: return f.dmkPresent && f.featureCode != 0;
        case EnableRule::R4: return !f.connected;
        case EnableRule::R5: return f.connected;
        case EnableRule::R6: return true;
        case EnableRule::R7: return false;
    }
    return false;
}

namespace {

using R = EnableRule;

// Entries of one category and panel are consecutive, in ribbon order. The two entries whose last
// field is IDM_DEV_BACKKEYS sit in that command's drop-down; their own rule is R6 while the
// owner's is R3.
constexpr std::array kCommands = {
    RibbonCommand{"系统", "登录连接", "QTX登录管理", "IDM_CNN_TCPIP", IDM_CNN_TCPIP, R::R4},
    RibbonCommand{"系统", "登录连接", "关闭连接", "IDM_LOGOUT", IDM_LOGOUT, R::R5},
    RibbonCommand{"系统", "系统操作", "错误码查询", "IDM_ERRORCODE", IDM_ERRORCODE, R::R6},
    RibbonCommand{"系统", "系统操作", "关于", "ID_APP_ABOUT", ID_APP_ABOUT, R::R6},
    RibbonCommand{"系统", "系统操作", "退出", "ID_APP_EXIT", ID_APP_EXIT, R::R6},
    RibbonCommand{"密钥管理", "设备主密钥管理", "原始初始化", "IDM_LMK_GENNEW", IDM_LMK_GENNEW, R::R1},
    RibbonCommand{"密钥管理", "设备主密钥管理", "恢复初始化", "IDM_LMK_IMPORT", IDM_LMK_IMPORT, R::R1},
    RibbonCommand{"密钥管理", "设备主密钥管理", "出厂初始化", "IDM_LOADTESTDMK", IDM_LOADTESTDMK, R::R1},
    RibbonCommand{"密钥管理", "设备主密钥管理", "获取DMK校验值", "IDM_LMK_GETCV", IDM_LMK_GETCV, R::R2},
    RibbonCommand{"密钥管理", "设备主密钥管理", "导出DMK成份", "IDM_EXPORT_DMK", IDM_EXPORT_DMK, R::R3},
    RibbonCommand{"密钥管理", "应用密钥管理", "对称密钥管理", "IDM_KEYMNG_SYM", IDM_KEYMNG_SYM, R::R2},
    RibbonCommand{"密钥管理", "应用密钥管理", "非对称密钥管理", "IDM_KEYMNG_ASYM", IDM_KEYMNG_ASYM, R::R2},
    RibbonCommand{"密钥管理", "应用密钥管理", "备份导出", "IDM_KEYS_BACKUP", IDM_KEYS_BACKUP, R::R3},
    RibbonCommand{"密钥管理", "应用密钥管理", "恢复导入", "IDM_DEV_BACKKEYS", IDM_DEV_BACKKEYS, R::R3},
    RibbonCommand{"密钥管理", "应用密钥管理", "从文件中恢复密钥", "IDM_BACK_FROM_FILE", IDM_BACK_FROM_FILE,
                  R::R6, IDM_DEV_BACKKEYS},
    RibbonCommand{"密钥管理", "应用密钥管理", "从UKEY中恢复密钥", "IDM_BACK_FROM_CARD", IDM_BACK_FROM_CARD,
                  R::R6, IDM_DEV_BACKKEYS},
    RibbonCommand{"设备管理", "设备配置", "主机端口属性", "IDM_DEV_HOSTPORT", IDM_DEV_HOSTPORT, R::R1},
    RibbonCommand{"设备管理", "设备配置", "设备时间", "IDM_DEV_RESETTIME", IDM_DEV_RESETTIME, R::R1},
    RibbonCommand{"设备管理", "授权管理", "操作授权", "IDM_AUTH_AUTH", IDM_AUTH_AUTH, R::R3},
    RibbonCommand{"设备管理", "授权管理", "当前授权状态", "IDM_AUTH_GET_STATUS", IDM_AUTH_GET_STATUS, R::R3},
    RibbonCommand{"设备管理", "UKEY管理", "UKEY管理", "IDM_UKEY_MANAGER", IDM_UKEY_MANAGER, R::R6},
    RibbonCommand{"设备诊断维护", "日志管理", "导出日志", "IDM_LOG_EXPORT", IDM_LOG_EXPORT, R::R5},
    RibbonCommand{"设备诊断维护", "日志管理", "清除日志", "IDM_LOG_CLEAR", IDM_LOG_CLEAR, R::R5},
    RibbonCommand{"设备诊断维护", "设备运行状态", "设备基础信息", "IDM_DGN_GET_SVRVR", IDM_DGN_GET_SVRVR, R::R1},
    RibbonCommand{"设备诊断维护", "设备运行状态", "设备自检", "IDM_DGN_SELFTEST", IDM_DGN_SELFTEST, R::R1},
    RibbonCommand{"设备诊断维护", "设备运行状态", "主机服务状态", "IDM_DGN_SVCSTATUS", IDM_DGN_SVCSTATUS, R::R1},
    RibbonCommand{"设备诊断维护", "设备运行状态", "设备资源信息", "IDM_DGN_PERFORMANCE", IDM_DGN_PERFORMANCE,
                  R::R1},
};

// The ids are what the main button's menu stores; the default, 218, is one of them. "&" in a label
// marks the menu's access key.
constexpr std::array kStyles = {
    WindowStyle{215, "Office 2007 (蓝色样式)(&B)"},
    WindowStyle{216, "Office 2007 (黑色样式)(&L)"},
    WindowStyle{217, "Office 2007 (银色样式)(&S)"},
    WindowStyle{218, "Office 2007 (水绿色样式)(&A)"},
    WindowStyle{219, "Windows 7(&D)"},
};

}  // namespace

std::span<const RibbonCommand> RibbonCommands() { return kCommands; }

// A linear scan; the ids in the table are distinct, so the first match is the only one, and an id
// used as a parentId, such as IDM_DEV_BACKKEYS, finds its own entry.
const RibbonCommand* FindRibbonCommand(int id) {
    for (const auto& c : kCommands)
        if (c.id == id) return &c;
    return nullptr;
}

std::span<const WindowStyle> WindowStyles() { return kStyles; }

}  // namespace keldor
