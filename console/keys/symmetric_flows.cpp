/*
 * Does the symmetric key manager's device work through the cmd layer and reports to the
 * administrator through UiPort. RefreshSymmetricKeys reads the occupancy map, turns it into
 * indexes with MapIndexes and reads each key into a SymmetricRow. SymmetricHeadings and
 * SymmetricCells lay those rows out for both the list and ExportSymmetricList. Generation goes
 * through ConfirmFreeIndex before an occupied slot is written. Composition checks each component
 * page with CheckComponent and sends the request with ComposeKey, and it shares the GeneratedKey
 * result with generation.
 */
#include "console/keys/symmetric_flows.h"

#include <cstdio>
#include <ctime>

#include "console/commands/device_commands.h"
#include "console/session/printf.h"
#include "console/keys/key_common.h"
#include "console/keys/key_tables.h"
#include "console/keys/keylist_file.h"
#include "console/session/secure_exchange.h"

namespace keldor::keys {
namespace {


}  // namespace

std::vector<int> MapIndexes(const uint8_t* map, std::size_t len, int limit) {
    std::vector<int> out;
    for (std::size_t i = 0; i < len; ++i) {
        for (int j = 0; j < 8; ++j) {
            // Bits are read most significant first: a first byte of 0xA0 marks indexes 1 and 3,
            // and 0x01 in the second byte marks index 16.
            if ((map[i] & (0x80 >> j)) == 0) continue;
            const long long index = static_cast<long long>(i) * 8 + j + 1;
            // Indexes only grow, so the first one past limit ends the scan. A 256-byte symmetric
            // map holds exactly 2048 bits, the same as kMaxSymmetricIndex.
            if (index > limit) return out;
            out.push_back(static_cast<int>(index));
        }
    }
    return out;
}

uint32_t RefreshSymmetricKeys(SessionState& s, std::vector<SymmetricRow>* rows, const Progress& progress) {
    std::array<uint8_t, 256> map{};
    // The map is read before rows is cleared, so a failed map read leaves the previous list in
    // place.
    uint32_t rv = cmd::GetSymmetricKeyMap(s, &map);
    if (rv != 0) return rv;
    rows->clear();
    const std::vector<int> indexes = MapIndexes(map.data(), map.size(), kMaxSymmetricIndex);
    const int total = static_cast<int>(indexes.size());
    for (int n = 0; n < total; ++n) {
        // A progress callback that answers false returns success with the rows gathered so far,
        // and the final progress call is skipped.
        if (progress && !progress(n, total)) return 0;
        cmd::SymmetricKeyInfo info;
        rv = cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(indexes[n]), &info);
        if (rv != 0) {
            // Any other failed read drops that index without a message, and the walk goes on.
            if (SessionGone(s, rv)) return rv;
            continue;
        }
        SymmetricRow row;
        row.index = indexes[n];
        row.typeText = std::string(KeyTypeText(info.typeCode));
        row.algorithm = std::string(AlgorithmListName(info.algorithm));
        row.label = info.label;
        row.checkValue = info.checkValue;
        row.updateTime = info.updateTime;
        rows->push_back(std::move(row));
    }
    if (progress) progress(total, total);
    return 0;
}

std::vector<std::string> SymmetricHeadings(bool wideLabel) {
    if (wideLabel) return {"索引", "算法", "标签", "校验值", "更新时间"};
    return {"索引", "类型", "算法", "标签", "校验值", "更新时间"};
}

std::vector<std::string> SymmetricCells(const SymmetricRow& row, bool wideLabel) {
    // The cells follow SymmetricHeadings column for column. Wide-label mode drops the type column,
    // which leaves five cells.
    std::vector<std::string> cells{std::to_string(row.index)};
    if (!wideLabel) cells.push_back(row.typeText);
    cells.insert(cells.end(), {row.algorithm, row.label, row.checkValue, row.updateTime});
    return cells;
}

bool ConfirmFreeIndex(SessionState& s, UiPort& ui, int index) {
    cmd::SymmetricKeyInfo info;
    const uint32_t rv = cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(index), &info);
    // A successful read means the slot already holds a key. Any failure other than a lost session
    // is taken as a free slot.
    if (rv == 0) {
        return ui.AskYesNo(Printf("密钥索引[%d]，密钥已经存在，是否覆盖？", index), UiIcon::Question);
    }
    if (SessionGone(s, rv)) {
        ui.OutputLine(Printf("读取密钥索引[%d]，失败 - [0X%08X]", index, rv), OutputKind::Detail);
        return false;
    }
    return true;
}

bool GenerateSymmetric(SessionState& s, UiPort& ui, const GenerateRequest& request, GeneratedKey* out) {
    const std::string suffix = request.index != 0 ? Printf(" - %d", request.index) : std::string();
    // Index 0 skips the occupancy check, and the suffix in the messages stays empty.
    if (request.index != 0 && !ConfirmFreeIndex(s, ui, request.index)) return false;
    cmd::KeyUnderLmk key;
    // An empty type and a text that is not in the table both end up as code "000".
    const std::string_view code = request.typeText.empty() ? "000" : KeyTypeCode(request.typeText);
    const uint32_t rv = cmd::GenerateSymmetricKey(s, static_cast<uint32_t>(request.index), code,
                                                  request.algorithm, request.label, &key);
    if (rv != 0) {
        Report(ui, Printf("【产生新密钥 [%s%s]，失败】 - [0X%08X]", request.typeText.c_str(), suffix.c_str(), rv),
               UiIcon::Error);
        return false;
    }
    out->keyUnderLmk = key.key;
    out->checkValue = key.checkValue;
    Report(ui, Printf("【产生新密钥 [%s%s]，成功】", request.typeText.c_str(), suffix.c_str()), UiIcon::Information);
    return true;
}

bool DeleteSymmetricKeys(SessionState& s, UiPort& ui, const std::vector<int>& selected) {
    static constexpr DeleteTexts kTexts{"您确定要删除这些对称密钥吗？", "【删除对称密钥】", "\n删除对称密钥操作完成！"};
    return DeleteSelected(s, ui, selected.size(), kTexts, [&](std::size_t i, std::string* name) {
        *name = Printf("%04d", selected[i]);
        return cmd::DeleteSymmetricKey(s, static_cast<uint32_t>(selected[i]));
    });
}

bool ClearAllSymmetricKeys(SessionState& s, UiPort& ui) {
    if (!ui.AskYesNo("您确定要清除全部对称密钥吗？", UiIcon::Question)) return false;
    const uint32_t rv = cmd::ClearSymmetricKeys(s);
    if (rv == 0) {
        Report(ui, "【清除全部对称密钥成功】", UiIcon::Information);
    } else {
        Report(ui, Printf("【清除全部对称密钥失败】，[0X%08X]", rv), UiIcon::Error);
    }
    // Returns true once the administrator agreed, even if the clear failed, so the caller
    // refreshes either way.
    return true;
}

void ExportSymmetricList(UiPort& ui, const std::vector<SymmetricRow>& rows, bool wideLabel) {
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows) cells.push_back(SymmetricCells(row, wideLabel));
    ExportList(ui, "对称密钥", SymmetricHeadings(wideLabel), cells);
}

bool AuthorizationGate(SessionState& s, UiPort& ui, Gate gate) {
    struct Texts {
        const char* failed;
        const char* refused;
        const char* started;
    };
    static constexpr Texts kTexts[] = {
        {"【ZMK保护导出-获取当前授权状态，失败】 - [0X%08X]", "【ZMK保护导出，未获取授权许可】", "【ZMK保护导出 - 开始】"},
        {"【ZMK保护导入-获取当前授权状态，失败】 - [0X%08X]", "【ZMK保护导入，未获取授权许可】", "【ZMK保护导入 - 开始】"},
        {"【合成新密钥-获取当前授权状态，失败】 - [0X%08X]", "【合成新密钥失败，未获取授权许可】", "【合成新密钥 - 开始】"},
    };
    // The rows of kTexts must follow the order of the Gate enumerators, because this indexing
    // depends on it. The failed text is a format string that takes the status.
    const Texts& t = kTexts[static_cast<int>(gate)];
    cmd::AuthorizationWords words{};
    const uint32_t rv = cmd::GetAuthorizationStatus(s, &words);
    if (rv != 0) {
        Report(ui, Printf(t.failed, rv), UiIcon::Error);
        return false;
    }
    // A zero first word is taken to mean that no authorization is in force.
    if (words[0] == 0) {
        Report(ui, t.refused, UiIcon::Exclamation);
        return false;
    }
    ui.OutputLine(t.started, OutputKind::Entry);
    return true;
}

std::string ComposeSummary(const ComposeAttributes& a) {
    // Each Printf adds to the text built so far. For type "000-KEK/ZMK", algorithm R, 2
    // components, index 5 and label abc the result is "确定密钥属性[ 000-KEK/ZMK | R | 2个成份 | 索引5 |
    // 标签'abc' ]".
    std::string text = "确定密钥属性[";
    text = Printf("%s %s ", text.c_str(), a.typeText.c_str());
    text = Printf("%s| %c ", text.c_str(), a.algorithm);
    text = Printf("%s| %d个成份 ", text.c_str(), a.components);
    if (a.store) return Printf("%s| 索引%d | 标签'%s' ]", text.c_str(), a.index, a.label.c_str());
    return Printf("%s| 不存密码机内 ]", text.c_str());
}

std::string CheckComponent(std::string_view first, std::string_view second, char algorithm) {
    if (first != second) return "两次输入的成份值不一致！";
    // Two hex digits per key byte, so a 16-byte algorithm needs 32 characters.
    const std::size_t digits = 2 * AlgorithmKeyLength(algorithm);
    if (first.size() != digits) return Printf("成份必须是 %zu 个16进制字符！", digits);
    for (char c : first) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return "成份中包含了非法字符！";
    }
    return {};
}

uint32_t ComposeKey(SessionState& s, const ComposeAttributes& a,
                    const std::vector<secret::Bytes>& components, GeneratedKey* out) {
    cmd::KeyUnderLmk key;
    // When the key is not stored, index 0 and an empty label are sent.
    const uint32_t index = a.store ? static_cast<uint32_t>(a.index) : 0;
    const uint32_t rv = cmd::ComposeSymmetricKey(s, index, KeyTypeCode(a.typeText), a.algorithm,
                                                 a.store ? std::string_view(a.label) : std::string_view(),
                                                 components, &key);
    // *out is left untouched when the composition fails.
    if (rv == 0) {
        out->keyUnderLmk = key.key;
        out->checkValue = key.checkValue;
    }
    return rv;
}

}  // namespace keldor::keys
