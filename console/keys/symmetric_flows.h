// The symmetric key manager's work without a window: listing the 2048 slots, generating, deleting
// and clearing keys, writing the list out, the authorization gate in front of composition and the
// ZMK exchange, and the composition's own checks and request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

// The indexes a device occupancy map marks, in increasing order: byte i, bit j counted from 0x80,
// is index i * 8 + j + 1. Only the bytes given are read, and no index above limit is taken.
std::vector<int> MapIndexes(const uint8_t* map, std::size_t len, int limit);

// One row of the symmetric list, as the cells show it.
struct SymmetricRow {
    int index = 0;
    std::string typeText;    // the key type's display text ("STD" for an unknown code)
    std::string algorithm;   // the algorithm's list name
    std::string label;       // '*' padding removed
    std::string checkValue;  // 16 characters
    std::string updateTime;  // as the device returns it
};

// Told before each key is read (done of total); false stops the refresh (nothing is lost: the rows
// read so far are kept). May be empty.
using Progress = std::function<bool(int done, int total)>;

// Reads the map, then every key it marks. A key whose read fails is left out without a message,
// unless the failure means the session is gone: then the refresh stops there and returns that
// status (the caller reports it once). A failed map read returns its status with rows untouched.
uint32_t RefreshSymmetricKeys(SessionState& s, std::vector<SymmetricRow>* rows,
                              const Progress& progress = {});

// The column captions and the cells of a row, in list order, for the normal and the wide-label
// list (the latter without the type column).
std::vector<std::string> SymmetricHeadings(bool wideLabel);
std::vector<std::string> SymmetricCells(const SymmetricRow& row, bool wideLabel);

// What the generation dialog asks for. index 0 generates without storing (no label is sent).
struct GenerateRequest {
    int index = 0;
    std::string typeText;  // empty in wide-label mode (the type choice is hidden): code "000"
    char algorithm = 'R';
    std::string label;
};
// The generated key, for the dialog's result fields.
struct GeneratedKey {
    std::string keyUnderLmk;  // the letter and 2 x L hexadecimal digits
    std::string checkValue;
};
// Generates a key; onto an occupied index only after the administrator agreed to replace it.
// Shows and logs the result. True when a key was generated.
bool GenerateSymmetric(SessionState& s, UiPort& ui, const GenerateRequest& request, GeneratedKey* out);

// "删除密钥" on the selected indexes (top to bottom). Asks first; lists the failures in one box.
// Stops at the first status that means the session is gone. True when anything was attempted (the
// list should be refreshed).
bool DeleteSymmetricKeys(SessionState& s, UiPort& ui, const std::vector<int>& selected);

// "清除全部密钥": asks, clears, reports; then the caller refreshes. True when the clear was sent.
bool ClearAllSymmetricKeys(SessionState& s, UiPort& ui);

// "导出列表信息": appends the list to keylist.txt in the current directory and reports.
void ExportSymmetricList(UiPort& ui, const std::vector<SymmetricRow>& rows, bool wideLabel);

// The gate before a ZMK exchange or a composition: GetAuthorizationStatus, then an operator
// authorization must be in force. what is the operation's name in its messages ("ZMK保护导出",
// "ZMK保护导入"); reports a refusal itself. True when the operation may start.
enum class Gate { ZmkExport, ZmkImport, Compose };
bool AuthorizationGate(SessionState& s, UiPort& ui, Gate gate);

// --- composition from components ---

// The attributes page's summary line ("确定密钥属性[...]").
struct ComposeAttributes {
    std::string typeText;
    char algorithm = 'R';
    int components = 2;  // 2 to 6
    bool store = true;
    int index = 1;
    std::string label;
};
std::string ComposeSummary(const ComposeAttributes& a);

// Checks one component page: both entries equal, the exact length for the letter, hexadecimal
// digits only, in that order. Empty when good, else the message to show.
std::string CheckComponent(std::string_view first, std::string_view second, char algorithm);

// Before a key goes to an occupied index: true when the slot is free, or when the administrator
// agreed to replace the key there. A read that fails because the session is gone is reported and
// answers false.
bool ConfirmFreeIndex(SessionState& s, UiPort& ui, int index);

// Sends the composition (components in slot order). On success *out holds the key.
uint32_t ComposeKey(SessionState& s, const ComposeAttributes& a,
                    const std::vector<secret::Bytes>& components, GeneratedKey* out);

}  // namespace keldor::keys
