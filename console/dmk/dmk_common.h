// What every DMK and authorization flow works with: the Ui port, the session and the key list;
// the state a wizard frame holds for its pages; and the Back/Next/Finish set each page asks for.
#pragma once

#include <cstdint>
#include <string>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"
#include "console/ukey/ukey_list.h"

namespace keldor::dmk {

struct Context {
    UiPort& ui;
    SessionState& s;
    UKeyList& keys;
};

// The wizard buttons a page enables; the frame applies exactly these.
struct Buttons {
    bool back = false;
    bool next = false;
    bool finish = false;
    bool operator==(const Buttons&) const = default;
};
inline constexpr Buttons kNoButtons{};
inline constexpr Buttons kBack{true, false, false};
inline constexpr Buttons kNext{false, true, false};
inline constexpr Buttons kBackNext{true, true, false};
inline constexpr Buttons kBackFinish{true, false, true};
inline constexpr Buttons kFinish{false, false, true};

// The state the wizard frame keeps for its pages.
struct WizardState {
    int componentCount = 0;  // 2-8
    int number = 1;          // the component or key the running page works on next
    int mechanism = 0;       // AuthorizationMode chosen for the keys to make, or the device's
    bool composed = false;   // this wizard loaded a DMK
    bool pastCompose = false;  // the compose page was left forward
    bool gone = false;       // the session is gone: the frame ends the wizard, nothing more is sent
    Buttons buttons;
};

// What one press of a page's button came to.
enum class Step {
    Stay,       // refused or failed (already said); the page stays for another try
    Cancelled,  // the key picker was closed; nothing said
    Done,       // one piece done; more remain on this page
    Finished,   // the page's last piece done
};

// printf into a std::string (the texts are short).
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text in a message box and as an entry of the output view and the operation log.
void Say(Context& c, const std::string& text, UiIcon icon);
// A text only as an entry.
void Log(Context& c, const std::string& text);

// After a failed device command: when the session is gone, marks the wizard to end (the failure
// was said once by the caller) and returns true.
bool Gone(Context& c, WizardState& w, uint32_t status);

// The role record of the key the picker chose (the list's selected entry), read under the list
// lock, with its base info. Returns 0, the SKF status, or SAR_DEVICE_REMOVED when it is gone.
uint32_t ReadChosenRecord(Context& c, uint32_t role, void* record, UKeyBaseInfo* info, std::string* serial);

// An authorization key's record that claims more data than it holds is refused before any of it
// is sent.
bool AuthRecordSound(const void* authKeyRecord);

}  // namespace keldor::dmk
