// The DMK check value and the export of the loaded DMK into new component keys, without Qt.
#pragma once

#include <string>
#include <string_view>

#include "console/dmk/dmk_common.h"
#include "console/dmk/role_key.h"

namespace keldor::dmk {

// "获取DMK校验值": asks the machine and logs the value. Returns the status.
uint32_t ShowDmkCheckValue(Context& c);

// Before the export wizard: refuses a machine without a readable check value and one holding the
// test DMK; logs the start. False when no wizard is to run.
bool BeginDmkExport(Context& c);
void EndDmkExport(Context& c, bool finished);

// The count page: preset 2, Next only.
void EnterExportCountPage(WizardState& w);
bool AcceptExportCount(Context& c, WizardState& w, std::string_view text);

// The UKey operation page of the export: its two lines and one press of "下一步".
std::string ExportHeading(const WizardState& w);
std::string ExportPrompt(const WizardState& w);
void EnterExportPage(WizardState& w);
Step ExportComponentKey(Context& c, WizardState& w, RoleKeyRun& run);

}  // namespace keldor::dmk
