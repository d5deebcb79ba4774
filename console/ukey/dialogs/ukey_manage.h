// What the UKey dialogs do, without Qt: the picker's role check, the PIN prompt, the PIN change,
// the details written to the output view, the administrator registration lists and the removal of
// an administrator's right on the device. The dialogs read their fields, call one of these and
// redraw; every text goes through the Ui port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"
#include "console/ukey/ukey_list.h"

namespace keldor {

inline constexpr std::size_t kMinPinLength = 6;
inline constexpr std::size_t kMaxPinLength = 12;

// The colour of the selected row of the key lists (red 0x31, green 0x6A, blue 0xC5).
inline constexpr uint32_t kSelectedRowRgb = 0x316AC5;

// The picker's check of the chosen key's role `type` against the required role and mode; may ask
// whether a key that is not empty should be made over. True when the key is accepted.
bool AcceptPickedRole(UiPort& ui, uint32_t required, PickMode mode, uint32_t type);

// Whether the picker must run the PIN prompt for the entry before it closes.
bool NeedsPinPrompt(UKeyList& list, int index, bool forcePin);

enum class PinCheck { Verified, Retry };

// PINs are UTF-8 texts in the wiping buffer, without a terminator.

// The PIN prompt's "确定": checks the length, that the key is still listed, and the PIN itself.
// A wrong PIN shows and logs the remaining tries. The PIN is wiped and emptied before returning.
PinCheck CheckPin(UiPort& ui, UKeyList& list, const UKeyRef& key, secret::Bytes& pin);
PinCheck CheckPin(UiPort& ui, UKeyList& list, int index, secret::Bytes& pin);

// The PIN change's "修改". True when the PIN was changed (the dialog closes). Wipes the texts.
bool ChangePin(UiPort& ui, UKeyList& list, const UKeyRef& key, secret::Bytes& oldPin, secret::Bytes& newPin,
               secret::Bytes& confirm);
bool ChangePin(UiPort& ui, UKeyList& list, int index, secret::Bytes& oldPin, secret::Bytes& newPin,
               secret::Bytes& confirm);

// "获取UKEY详细信息": the key's details as output lines.
void WriteUKeyDetails(UiPort& ui, UKeyList& list, int index);

// One row of the administrator registration dialog: number, then two texts.
struct ManaInfoRow {
    std::string number;
    std::string first;
    std::string second;
};

// Mode 1: the devices this administrator key is registered with, from its registration file.
// False (the message shown) when the file cannot be read.
bool KeyRegistrationRows(UiPort& ui, UKeyList& list, int index, std::vector<ManaInfoRow>& rows);

// Mode 2: the administrators registered on the device. False (the message shown, the dialog
// closes) when the device refuses the list.
bool DeviceAdministratorRows(UiPort& ui, SessionState& session, std::vector<ManaInfoRow>& rows);

// "注销管理员". True when the device removed the administrator: the session is closed and the
// dialog closes, also when the key's own records could not be updated afterwards.
bool RemoveAdministratorRight(UiPort& ui, UKeyList& list, SessionState& session,
                              const std::vector<int>& rows);

// "添加管理员" after the selection checks and the PIN prompt: registers the list entry at index as
// a further administrator of the device of the running session. Returns the status (0 on success).
uint32_t AddAdministrator(UiPort& ui, UKeyList& list, SessionState& session, int index);

}  // namespace keldor
