// The ribbon's command table: every category, panel and command of the main window, in the order
// the ribbon shows them, with the rule that decides when each command can be used.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace keldor {

// When a command is enabled, from the session flags.
enum class EnableRule : int {
    R1 = 1,  // connected and DeviceFeatureCode != 0
    R2,      // DMK present
    R3,      // DMK present and DeviceFeatureCode != 0
    R4,      // not connected
    R5,      // connected
    R6,      // always
    R7,      // never
};

// The session flags the rules read.
struct RibbonFlags {
    bool connected = false;
    bool dmkPresent = false;
    uint32_t featureCode = 0;
};

bool IsEnabled(EnableRule rule, const RibbonFlags& flags);

struct RibbonCommand {
    std::string_view category;
    std::string_view panel;
    std::string_view label;
    std::string_view name;  // IDM_* / ID_APP_*; also the object name of its action and button
    int id;
    EnableRule rule;
    // The id of the command whose drop-down menu holds this one; 0 for a button of its own.
    int parentId = 0;
};

inline constexpr int IDM_CNN_TCPIP = 32828;
inline constexpr int IDM_LOGOUT = 32845;
inline constexpr int IDM_ERRORCODE = 32771;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int IDM_LMK_GENNEW = 32775;
inline constexpr int IDM_LMK_IMPORT = 32774;
inline constexpr int IDM_LOADTESTDMK = 32854;
inline constexpr int IDM_LMK_GETCV = 32784;
inline constexpr int IDM_EXPORT_DMK = 32869;
inline constexpr int IDM_KEYMNG_SYM = 32835;
inline constexpr int IDM_KEYMNG_ASYM = 32836;
inline constexpr int IDM_KEYS_BACKUP = 32808;
inline constexpr int IDM_DEV_BACKKEYS = 32862;
inline constexpr int IDM_BACK_FROM_FILE = 32864;
inline constexpr int IDM_BACK_FROM_CARD = 32863;
inline constexpr int IDM_DEV_HOSTPORT = 32800;
inline constexpr int IDM_DEV_RESETTIME = 32830;
inline constexpr int IDM_AUTH_AUTH = 32801;
inline constexpr int IDM_AUTH_GET_STATUS = 32803;
inline constexpr int IDM_UKEY_MANAGER = 32881;
inline constexpr int IDM_LOG_EXPORT = 32847;
inline constexpr int IDM_LOG_CLEAR = 32848;
inline constexpr int IDM_DGN_GET_SVRVR = 32838;
inline constexpr int IDM_DGN_SELFTEST = 32776;
inline constexpr int IDM_DGN_SVCSTATUS = 32840;
inline constexpr int IDM_DGN_PERFORMANCE = 32842;

// All commands, in ribbon order.
std::span<const RibbonCommand> RibbonCommands();

// The command with this id, or nullptr.
const RibbonCommand* FindRibbonCommand(int id);

// Window styles of the main button's menu; the value is what "ApplicationLook" stores.
struct WindowStyle {
    int id;
    std::string_view label;
};
inline constexpr int kDefaultApplicationLook = 218;
std::span<const WindowStyle> WindowStyles();

}  // namespace keldor
