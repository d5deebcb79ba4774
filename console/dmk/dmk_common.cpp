/*
 * Helpers shared by the DMK and authorization flows: printf-style formatting, reporting a text as
 * a message box and an output entry or as an entry alone, marking a wizard to end when a failed
 * status means the session is gone, and reading the chosen key's role record under the key list
 * lock.
 */
#include "console/dmk/dmk_common.h"

#include <cstdarg>

#include "console/session/printf.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor::dmk {

std::string Fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VPrintf(format, args);
    va_end(args);
    return text;
}

void Say(Context& c, const std::string& text, UiIcon icon) {
    c.ui.ShowMessage(text, icon);
    c.ui.OutputLine(text, OutputKind::Entry);
}

void Log(Context& c, const std::string& text) { c.ui.OutputLine(text, OutputKind::Entry); }

bool Gone(Context& c, WizardState& w, uint32_t status) {
    // Only a status that SessionGone accepts sets w.gone; any other failure leaves the wizard
    // running so the page can be tried again.
    if (!SessionGone(c.s, status)) return false;
    w.gone = true;
    return true;
}

uint32_t ReadChosenRecord(Context& c, uint32_t role, void* record, UKeyBaseInfo* info, std::string* serial) {
    // The lock is held for the rest of the function, so the selected entry's validity, base info
    // and record are all read from the same state of the list.
    auto lock = c.keys.Lock();
    if (!c.keys.Valid(c.keys.selected)) return SAR_DEVICE_REMOVED;
    const UKeyListEntry& e = c.keys.Entry(c.keys.selected);
    *info = e.baseInfo;
    if (serial) *serial = e.SerialNumber();
    return ReadRoleFile(role, record, e.application);
}

bool AuthRecordSound(const void* authKeyRecord) {
    const auto* r = static_cast<const AuthKeyRecord*>(authKeyRecord);
    // sizeof r->data is the capacity of the array, so a record whose length field claims more than
    // it holds is refused before a caller copies dataLength bytes out of it.
    return r->dataLength <= sizeof r->data;
}

}  // namespace keldor::dmk
