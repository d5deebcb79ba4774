/*
 * Carries the export of the loaded DMK into component UKeys as plain functions that a wizard calls
 * in order. BeginDmkExport runs before the wizard opens and EndDmkExport runs when it closes. In
 * between, EnterExportCountPage and AcceptExportCount serve the count page, and ExportHeading,
 * ExportPrompt, EnterExportPage and one ExportComponentKey per press serve the key page. The
 * shared WizardState holds the component count, the number of the next component and the buttons
 * each step asks for. On each press the machine hands out one component, and the RoleKeyRun writes
 * it into the picked key.
 */
#include "console/dmk/dmk_export.h"

#include <cstring>

#include "console/commands/device_commands.h"
#include "console/dmk/dmk_tables.h"
#include "console/dmk/field_text.h"

namespace keldor::dmk {

namespace {

constexpr uint32_t kStatusNotAuthorized = 0xE0000017;

// Both check-value callers use this; a failure is already reported here, so the callers only
// return.
uint32_t ReadCheckValue(Context& c, cmd::DmkCheckValue* value) {
    uint32_t rv = cmd::GetDmkCheckValue(c.s, value);
    if (rv != 0) Say(c, Fmt("【获取DMK校验值，失败】 - [0X%08X]", rv), UiIcon::Error);
    return rv;
}

}  // namespace

uint32_t ShowDmkCheckValue(Context& c) {
    cmd::DmkCheckValue value;
    if (uint32_t rv = ReadCheckValue(c, &value); rv != 0) return rv;
    Log(c, "【获取DMK校验值，成功】");
    c.ui.OutputLine(Fmt("DMK校验值: %s", value.checkValue.c_str()), OutputKind::Detail);
    return 0;
}

bool BeginDmkExport(Context& c) {
    cmd::DmkCheckValue value;
    if (ReadCheckValue(c, &value) != 0) return false;
    // An exact string comparison: a machine holding the test DMK has nothing to export, so no
    // wizard runs.
    if (value.checkValue == kTestDmkCheckValue) {
        c.ui.ShowMessage("【测试主密钥，不需要导出DMK成份！】", UiIcon::Exclamation);
        return false;
    }
    Log(c, "【导出DMK到成份UKEY - 开始】");
    return true;
}

void EndDmkExport(Context& c, bool finished) {
    Log(c, finished ? "【导出DMK到成份UKEY - 完成】" : "【导出DMK到成份UKEY - 取消】");
}

void EnterExportCountPage(WizardState& w) { w.buttons = kNext; }

bool AcceptExportCount(Context& c, WizardState& w, std::string_view text) {
    std::string message;
    // The message that IntegerField fills in is not shown; the page shows its own fixed range text
    // instead.
    auto count = IntegerField(text, kMinComponents, kMaxComponents, &message);
    if (!count) {
        c.ui.ShowMessage("DMK成份数目必须是[2-8]", UiIcon::Error);
        return false;
    }
    w.componentCount = *count;
    // Every accepted count restarts the numbering at the first key.
    w.number = 1;
    Log(c, Fmt("导出DMK到%d个成份UKEY中", *count));
    return true;
}

std::string ExportHeading(const WizardState& w) {
    return Fmt("导出DMK，共需 %d 个成份UKEY - 写入成份", w.componentCount);
}

std::string ExportPrompt(const WizardState& w) {
    // Once number passes the count (for example 4 with a count of 3), the prompt reports
    // completion instead of asking for a key.
    if (w.number > w.componentCount) return "导出DMK到成份UKEY完毕";
    return Fmt("请插入第 %d 个DMK成份UKEY", w.number);
}

void EnterExportPage(WizardState& w) { w.buttons = w.number > w.componentCount ? kFinish : kBackNext; }

Step ExportComponentKey(Context& c, WizardState& w, RoleKeyRun& run) {
    // A press after the last component does nothing.
    if (w.number > w.componentCount) return Step::Stay;
    // Closing the picker returns Cancelled before any command reaches the machine.
    if (!c.ui.PickUKey(RoleCode(UKeyRole::DmkComponent), PickMode::Make, false)) return Step::Cancelled;
    auto key = run.Picked(c.ui, c.keys, w.number);
    if (!key) return Step::Stay;

    cmd::DmkComponent part;
    // The component is requested before the key is written. The count and the number both fit in a
    // byte because the count is limited to 2-8.
    uint32_t rv = cmd::ExportDmkComponent(c.s, static_cast<uint8_t>(w.componentCount),
                                          static_cast<uint8_t>(w.number), &part);
    if (rv != 0) {
        Say(c,
            rv == kStatusNotAuthorized ? Fmt("制作第 %d 个DMK成份UKEY，失败,QTX未处于授权状态", w.number)
                                       : Fmt("制作第 %d 个DMK成份UKEY，失败-[0x%08X] ", w.number, rv),
            UiIcon::Error);
        // The failure has already been said. Gone only marks the wizard to end when the session is
        // lost, and number stays the same so this component can be tried again.
        Gone(c, w, rv);
        return Step::Stay;
    }
    // The callback copies the machine's reply into the component record and the base info's check
    // value, and returns 0 as its status.
    rv = run.Make(c.keys, *key, w.number, [&](UKeyListEntry&, uint8_t* record, UKeyBaseInfo& info) {
        auto* rec = reinterpret_cast<DmkComponentRecord*>(record);
        std::memcpy(rec->component, part.component, sizeof rec->component);
        rec->exportWord = part.word;
        std::memcpy(info.checkValue, part.checkValue, sizeof info.checkValue);
        return 0u;
    });
    if (rv != 0) {
        Say(c, Fmt("制作第[%d]成份UKEY-[%s]失败 -[0x%8X]", w.number, key->serial.c_str(), rv), UiIcon::Error);
        return Step::Stay;
    }
    Say(c, Fmt("制作第 %d 个DMK成份UKEY-[%s]，成功 ", w.number, key->serial.c_str()), UiIcon::Information);
    // Only a successful write advances the number. With a count of 3, the third key makes number
    // 4, and the page switches to Finish alone.
    ++w.number;
    if (w.number > w.componentCount) {
        w.buttons = kFinish;
        return Step::Finished;
    }
    return Step::Done;
}

}  // namespace keldor::dmk
