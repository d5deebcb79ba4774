// The three initialization wizards, page by page, without Qt: first initialization (components
// made from typed or random secrets), restore initialization (components imported from existing
// keys, authorization synchronised or made anew) and factory initialization (the test DMK). The
// pages call these on entry and on their buttons; each sets the Back/Next/Finish its page shows.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.h"
#include "console/dmk/dmk_common.h"
#include "console/dmk/role_key.h"

namespace keldor::dmk {

enum class InitKind { First, Restore, Factory };

// Before the wizard: first and restore initialization need an administrator session. Logs the
// start; false when the wizard must not run.
bool BeginInitialization(Context& c, InitKind kind);
// After the wizard: its end as finished or cancelled (a cancel after composing clears the DMK).
void EndInitialization(Context& c, InitKind kind, WizardState& w, bool finished);

// The count page (both kinds): 2 to 8, the standard messages otherwise.
bool AcceptComponentCount(Context& c, WizardState& w, std::string_view text);

// First initialization, making the component keys. Entering sets k = 1 and Back.
void EnterComponentPage(WizardState& w);
// One press of "产生成份UKEY" with the two typed secrets (UTF-8). The caller clears its fields
// after every press, and again on leaving the page.
Step MakeComponentKey(Context& c, WizardState& w, RoleKeyRun& run, const secret::Bytes& secret,
                      const secret::Bytes& confirm);

// The component of a secret as the key computes it: SM3 through the key's token, the digest's
// halves XORed; its check value the first 8 bytes of a zero block under it (two-key triple DES).
// Returns 0 or the SKF status.
uint32_t ComponentOfSecret(DEVHANDLE device, const secret::Bytes& gbkSecret, uint8_t component[16],
                           uint8_t checkValue[8]);
void ComponentCheckValue(const uint8_t component[16], uint8_t checkValue[8]);

// Importing components (first step 3, restore step 2). Entering sets k = 1, Back, and starts the
// import; false when the import button stays disabled.
bool EnterImportPage(Context& c, WizardState& w, InitKind kind);
Step ImportComponentKey(Context& c, WizardState& w, InitKind kind);

// Composing the DMK. Entering: Back. The choice "不制作开机卡" lets the wizard go on without it.
void EnterComposePage(WizardState& w);
void ChooseComposeMode(WizardState& w, bool makePowerOnKey);
bool ComposeDmkStep(Context& c, WizardState& w);

// The mechanism page: the combo index to preselect (the device's mechanism; NONE when it cannot
// be read, which is only logged), and Next with the chosen combo index.
int CurrentMechanismIndex(Context& c, WizardState& w);
void EnterMechanismPage(WizardState& w);
bool ApplyMechanism(Context& c, WizardState& w, int comboIndex);

// Making the authorization keys. Entering says what the page shows.
struct AuthKeyPage {
    std::string title;
    std::string prompt;
    bool enabled = false;  // the make button and PIN field
};
AuthKeyPage EnterAuthKeyPage(WizardState& w, bool factory);
Step MakeAuthorizationKey(Context& c, WizardState& w, RoleKeyRun& run, bool factory, AuthKeyPage* page);

// Restore step 5: synchronise the authorization information from an existing key.
void EnterSyncPage(WizardState& w);
bool SynchronizeAuthorization(Context& c, WizardState& w);

// Factory step 1: the machine loads its test DMK.
bool FactoryInitializeStep(Context& c, WizardState& w);

}  // namespace keldor::dmk
