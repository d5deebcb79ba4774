// The flows of the key management dialog that change a key's own files: formatting and the
// holder-ID edit. They speak only through the Ui port.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/session/ui_port.h"
#include "console/ukey/ukey_list.h"

namespace keldor {

// Bytes of zeros written over a role file when a key is formatted.
inline constexpr std::size_t kFormatWipeSize = 4096;

// The common checks of a button that works on one row: none or several selected rows are refused
// with their message. On success returns the row (an index of the list) and makes it the list's
// selected entry; else -1.
int SelectOneUKey(UiPort& ui, UKeyList& list, const std::vector<int>& rows);

// Formats the one selected key: refuses empty, administrator and maintenance keys, asks, checks
// the PIN unless verified, wipes the role file and writes a fresh base info. Returns true when
// the key was formatted (the dialog redraws its list).
bool FormatUKey(UiPort& ui, UKeyList& list, const std::vector<int>& rows);

// Writes a new holder ID (UTF-8; empty becomes "Tovi") into the base info of the key. The key is
// found again by device name and serial, and its PIN state read, under the lock of the write; a
// key whose PIN is not verified gets the PIN prompt first. Shows and logs the result; returns the
// SKF status, or a non-zero status without writing when the text cannot be stored (too long: at
// most 31 GBK bytes), the key is gone (SAR_DEVICE_REMOVED) or its PIN was not given
// (SAR_USER_NOT_LOGGED_IN).
uint32_t UpdateHolderId(UiPort& ui, UKeyList& list, const UKeyRef& key, std::string_view holderId);
// The same for the key at index now.
uint32_t UpdateHolderId(UiPort& ui, UKeyList& list, int index, std::string_view holderId);

// The holder ID used when the edit leaves the field empty.
inline constexpr char kEmptyHolderReplacement[] = "Tovi";

}  // namespace keldor
