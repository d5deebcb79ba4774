/*
 * Helpers shared by the key managers. Report shows a result both in a box and as an entry line.
 * DeleteSelected runs a per-key delete callback over a confirmed selection and gathers its
 * failures. ExportList appends rows to the key list file, stamped with the current time.
 */
#include "console/keys/key_common.h"

#include <ctime>

#include "console/keys/keylist_file.h"
#include "console/session/printf.h"
#include "console/session/secure_exchange.h"

namespace keldor::keys {

void Report(UiPort& ui, const std::string& text, UiIcon icon) {
    ui.ShowMessage(text, icon);
    ui.OutputLine(text, OutputKind::Entry);
}

bool DeleteSelected(SessionState& s, UiPort& ui, std::size_t count, const DeleteTexts& texts,
                    const std::function<uint32_t(std::size_t i, std::string* name)>& deleteOne) {
    // An empty selection warns and returns false without asking.
    if (count == 0) {
        ui.ShowMessage("您没有选中任何密钥，请重试！", UiIcon::Exclamation);
        return false;
    }
    if (!ui.AskYesNo(texts.question, UiIcon::Question)) return false;
    ui.OutputLine(texts.entry, OutputKind::Entry);
    std::string summary;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        const uint32_t rv = deleteOne(i, &name);
        if (rv == 0) {
            ui.OutputLine("删除 [ " + name + " ] 成功", OutputKind::Detail);
            continue;
        }
        const std::string line = "删除 [ " + name + Printf(" ] 失败，[0X%08X]", rv);
        ui.OutputLine(line, OutputKind::Detail);
        // Only failures go into the final box, each on its own line; for example, three keys with
        // the second failing give one failure line followed by the completion text.
        summary += "\n" + line;
        if (SessionGone(s, rv)) break;
    }
    summary += texts.done;
    ui.ShowMessage(summary, UiIcon::Exclamation);
    return true;
}

void ExportList(UiPort& ui, const char* what, const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows) {
    const uint32_t rv = AppendKeyList(kKeyListFileName, headings, rows, std::time(nullptr));
    if (rv == 0) {
        Report(ui, Printf("【导出%s列表信息到文件[%s]成功】", what, kKeyListFileName), UiIcon::Information);
    } else {
        Report(ui, Printf("【导出%s列表信息到文件，失败】 - [0X%08X]", what, rv), UiIcon::Error);
    }
}

}  // namespace keldor::keys
