// The ZMK exchange of one symmetric key with another system, in both directions: what the dialog's
// "导出" and "导入" do once its fields are read.
#pragma once

#include <string>
#include <string_view>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

// The dialog's fields as the administrator left them.
struct ZmkForm {
    bool useStoredKey = false;  // export: "导出内部索引密钥"; import: "导入到密码机内存储"
    int keyIndex = 1;
    std::string typeText;     // one of the key-type choices; empty when none is chosen
    std::string keyUnderLmk;  // export input
    bool useStoredZmk = false;
    int zmkIndex = 1;
    std::string zmkUnderLmk;
    std::string schemeText;   // one of ZmkSchemeChoices(); the letter sent is its first character
    std::string keyUnderZmk;  // import input
    std::string label;        // import input (at most 16 characters)
};

// What the dialog shows afterwards.
struct ZmkResult {
    std::string keyUnderZmk;  // export
    std::string keyUnderLmk;  // import
    std::string checkValue;
    std::string label;        // export: the stored key's label
};

// The ten scheme texts of the dialog, in order.
const std::string_view* ZmkSchemeChoices(std::size_t* count);

// Checks a ciphertext typed into the dialog before anything is sent: not empty, not a stored-key
// reference ("K…"), hexadecimal digits after an optional scheme letter. Empty when good, else the
// message (what names the field).
std::string CheckTypedCipher(std::string_view text, std::string_view what);

// "导出": every step's line goes to the output view; an error is shown, written and ends the
// attempt (the dialog stays open). True on success, with *out filled.
bool ZmkExport(SessionState& s, UiPort& ui, const ZmkForm& form, ZmkResult* out);

// "导入": likewise; storing onto an occupied index asks first (No sends nothing, silently).
bool ZmkImport(SessionState& s, UiPort& ui, const ZmkForm& form, ZmkResult* out);

}  // namespace keldor::keys
