// What the key managers share: reporting a result, and the deletion of selected keys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

// A result shown in a box and written as an entry line.
void Report(UiPort& ui, const std::string& text, UiIcon icon);

// The texts of a manager's "删除密钥".
struct DeleteTexts {
    const char* question;  // "您确定要删除这些…密钥吗？"
    const char* entry;     // "【删除…密钥】"
    const char* done;      // "\n删除…密钥操作完成！"
};

// Deletes count selected keys, top to bottom: asks first, writes "删除 [ name ] 成功" or
// "删除 [ name ] 失败，[0X%08X]" for each, and shows the failures with the completion line in one
// box. deleteOne(i, &name) deletes key i and names it. A status meaning the session is gone stops
// the loop there (the rest would fail the same way). True when anything was attempted.
bool DeleteSelected(SessionState& s, UiPort& ui, std::size_t count, const DeleteTexts& texts,
                    const std::function<uint32_t(std::size_t i, std::string* name)>& deleteOne);

// "导出列表信息": appends the rows to keylist.txt in the current directory and reports with
// "【导出<what>列表信息到文件[keylist.txt]成功】" or "【导出<what>列表信息到文件，失败】 - [0X%08X]".
void ExportList(UiPort& ui, const char* what, const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace keldor::keys
