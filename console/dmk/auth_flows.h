// Operator authorization without Qt: the wizard that verifies M of the N authorization keys and
// opens categories, the status view with its cancel, and the PIN that guards the use of an
// asymmetric key.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "console/dmk/dmk_common.h"
#include "console/dmk/dmk_tables.h"

namespace keldor::dmk {

// Before the wizard: reads the mechanism into w.mechanism and begins the authorization. False
// (already said) when no wizard is to run: the mode cannot be read, it is NONE, or the machine
// refuses to begin.
bool BeginOperatorAuthorization(Context& c, WizardState& w);
void EndOperatorAuthorization(Context& c, bool finished);

// A verification page: its mechanism label and prompt for the key number w.number.
std::string VerificationPrompt(const WizardState& w);
void EnterVerificationPage(WizardState& w);
// One press of "下一步": true once the key was counted (w.number then moves on).
bool VerifyAuthorizationKeyStep(Context& c, WizardState& w);

// The category page: "完成" with the combo index chosen for each category. Categories that may
// not be changed always send 1. True once the machine took the durations.
void EnterCategoryPage(WizardState& w);
bool AuthorizeCategoriesStep(Context& c, WizardState& w, const std::array<int, kCategoryCount>& choices);

// The status dialog.
struct StatusRow {
    int category = 0;
    int number = 0;
    std::string remaining;
};
struct AuthStatusView {
    int mode = -1;  // -1 until read
    std::vector<StatusRow> rows;
};
// On opening: the mode, then a refresh. False when the mode cannot be read (the list stays empty).
bool OpenAuthorizationStatus(Context& c, AuthStatusView& v);
bool RefreshAuthorizationStatus(Context& c, AuthStatusView& v);
// "取消授权" with the selected rows of the list.
bool CancelSelectedAuthorization(Context& c, AuthStatusView& v, const std::vector<int>& selectedRows);

// "私钥权限设置": sets the PIN of an asymmetric key. The PINs are the typed UTF-8 texts. Returns
// true when the machine took it; *pinSet tells whether a PIN (not "no PIN") was set.
bool SaveKeyUsePin(Context& c, std::string_view indexText, std::string_view typeText,
                   const secret::Bytes& pin, const secret::Bytes& confirm, bool* pinSet);

}  // namespace keldor::dmk
