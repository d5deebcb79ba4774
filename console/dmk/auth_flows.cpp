/*
 * Runs operator authorization against the machine through cmd calls and reports each outcome with
 * Say, Log or an output line. BeginOperatorAuthorization must succeed first: it stores the
 * mechanism and sets w.number to 1. VerifyAuthorizationKeyStep then runs once per key and advances
 * w.number, and AuthorizeCategoriesStep sends one duration word per category. The status view
 * keeps the mode it read and one row per shown category. CancelSelectedAuthorization maps selected
 * rows back to category flags and rereads the rows. SaveKeyUsePin checks a typed PIN before it is
 * set on an asymmetric key.
 */
#include "console/dmk/auth_flows.h"

#include <algorithm>
#include <cstring>

#include "console/commands/device_commands.h"
#include "console/dmk/field_text.h"
#include "console/dmk/role_key.h"
#include "console/ukey/role_file.h"

namespace keldor::dmk {

bool BeginOperatorAuthorization(Context& c, WizardState& w) {
    int mode = 0;
    uint32_t rv = cmd::GetAuthorizationMode(c.s, &mode);
    if (rv != 0) {
        Say(c, Fmt("【授权 - 获取密码机当前授权机制，失败】 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // Mode 0 is the no-control mechanism, so nothing is begun on the machine and no wizard runs.
    if (mode == 0) {
        Say(c, "【授权 - 密码机当前为无授权控制模式，所有操作均不受限】", UiIcon::Information);
        return false;
    }
    Log(c, "【操作授权 - 开始】");
    rv = cmd::BeginAuthorization(c.s);
    if (rv != 0) {
        Say(c, Fmt("授权初始化，失败 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // Mechanism and counter are stored only after the machine accepted the begin, so the first
    // verification page asks for key 1.
    w.mechanism = mode;
    w.number = 1;
    return true;
}

void EndOperatorAuthorization(Context& c, bool finished) {
    Log(c, finished ? "【操作授权 - 完成】" : "【操作授权 - 取消】");
}

std::string VerificationPrompt(const WizardState& w) { return Fmt("请插入第 %d个授权UKEY", w.number); }

void EnterVerificationPage(WizardState& w) { w.buttons = kNext; }

bool VerifyAuthorizationKeyStep(Context& c, WizardState& w) {
    // If the picker returns false, the step fails with no message from here and the page stays.
    if (!c.ui.PickUKey(RoleCode(UKeyRole::Authorization), PickMode::Use, false)) return false;
    AuthKeyRecord record{};
    UKeyBaseInfo info{};
    uint32_t rv = ReadChosenRecord(c, RoleCode(UKeyRole::Authorization), &record, &info, nullptr);
    // Only the low byte of the role number is the key number sent and shown; a roleNumber of
    // 0x0103 gives 3. It is taken from info as the read left it, before rv is checked.
    const uint32_t keyNumber = info.roleNumber & 0xFF;
    if (rv != 0) {
        // The record holds key material, so each exit after the read wipes it before returning.
        secret::Wipe(&record, sizeof record);
        Say(c, Fmt("读取授权UKEY失败 - 【0X%08X】", rv), UiIcon::Error);
        return false;
    }
    if (!AuthRecordSound(&record)) {
        secret::Wipe(&record, sizeof record);
        Say(c, "读取授权UKEY失败 - 授权数据长度非法", UiIcon::Error);
        return false;
    }
    bool again = false;
    // again reports that this key was already verified in this authorization. Such a key is
    // refused and w.number stays, so the page asks again.
    rv = cmd::VerifyAuthorizationKey(c.s, static_cast<uint8_t>(keyNumber), record.data, &again);
    secret::Wipe(&record, sizeof record);
    if (rv != 0) {
        Say(c, Fmt("第[%d]张授权UKEY验证失败 - 【0X%08X】", w.number, rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    if (again) {
        Say(c, Fmt("第[%d]张授权UKEY被重复验证，授权卡序号[%u]", w.number, keyNumber), UiIcon::Error);
        return false;
    }
    Log(c, Fmt("第[%d]张授权UKEY验证成功，授权卡序号[%u]", w.number, keyNumber));
    c.ui.ShowMessage(Fmt("第[%d]张授权UKEY验证成功！", w.number), UiIcon::Information);
    // w.number moves only on success, so it stays one more than the count of keys accepted, which
    // is the number VerificationPrompt shows.
    ++w.number;
    return true;
}

void EnterCategoryPage(WizardState& w) { w.buttons = kFinish; }

bool AuthorizeCategoriesStep(Context& c, WizardState& w, const std::array<int, kCategoryCount>& choices) {
    const int feature = c.s.deviceFeatureCode;
    cmd::AuthorizationWords words{};
    for (int i = 0; i < kCategoryCount; ++i) {
        int choice = choices[static_cast<std::size_t>(i)];
        // Categories this feature code does not let change, and indexes outside the duration table
        // (-1 from an empty combo, for instance), fall back to kKeepAsIs. Each word is the chosen
        // duration's value.
        if (!CategoryChangeable(i, feature) || choice < 0 || choice >= kDurationCount) choice = kKeepAsIs;
        const Duration& d = kDurations[static_cast<std::size_t>(choice)];
        words[static_cast<std::size_t>(i)] = static_cast<uint32_t>(d.value);
        const Category& cat = kCategories[static_cast<std::size_t>(i)];
        // Every category's choice is written to output before the send, whether or not the machine
        // takes it.
        c.ui.OutputLine(Fmt("%s - %s： %s", cat.group, cat.name, d.text), OutputKind::Detail);
    }
    uint32_t rv = cmd::AuthorizeCategories(c.s, words);
    if (rv != 0) {
        Say(c, Fmt("分类授权失败，[0X%08X]", rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    Say(c, "分类授权成功", UiIcon::Information);
    return true;
}

bool OpenAuthorizationStatus(Context& c, AuthStatusView& v) {
    int mode = 0;
    uint32_t rv = cmd::GetAuthorizationMode(c.s, &mode);
    if (rv != 0) {
        Say(c, Fmt("【获取当前授权机制，失败】 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    v.mode = mode;
    Log(c, Fmt("【获取当前授权机制，成功】 - %s", MechanismLabel(mode)));
    return RefreshAuthorizationStatus(c, v);
}

bool RefreshAuthorizationStatus(Context& c, AuthStatusView& v) {
    cmd::AuthorizationWords words{};
    uint32_t rv = cmd::GetAuthorizationStatus(c.s, &words);
    if (rv != 0) {
        Say(c, Fmt("【获取授权状态，失败】 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // Rows are cleared only after a successful read, so a failed refresh leaves the previous list
    // and returns false.
    v.rows.clear();
    Log(c, "【获取授权状态，成功】");
    c.ui.OutputLine("              授权类别          授权状态     剩余时间", OutputKind::Detail);
    int number = 0;
    // StatusCategories picks which categories this feature code shows; number counts rows from 1
    // in that order. Each word is read as signed: 0 means not authorized, -1 until power-off, -2
    // unlimited, and any other value is printed as minutes.
    for (int category : StatusCategories(c.s.deviceFeatureCode)) {
        const int32_t value = static_cast<int32_t>(words[static_cast<std::size_t>(category)]);
        v.rows.push_back({category, ++number, RemainingText(value)});
        const Category& cat = kCategories[static_cast<std::size_t>(category)];
        std::string line = Fmt(" %s - %s    ", cat.group, cat.name);
        if (value == 0) {
            line += "   未授权或失效";
        } else {
            line += "   授权状态有效";
            if (value == -1)
                line += "   至关机";
            else if (value == -2)
                line += "   无限";
            else
                line += Fmt("   %d分", value);
        }
        c.ui.OutputLine(line, OutputKind::Detail);
    }
    return true;
}

bool CancelSelectedAuthorization(Context& c, AuthStatusView& v, const std::vector<int>& selectedRows) {
    // Mode 0 is the NONE mechanism; cancelling under it is refused without contacting the machine.
    if (v.mode == 0) {
        c.ui.ShowMessage("密码机当前授权机制为 NONE，取消授权操作无效！", UiIcon::Exclamation);
        return false;
    }
    std::vector<int> rows;
    // Indexes outside the current rows are dropped, so a selection left over from an older list
    // cannot index past it.
    for (int r : selectedRows)
        if (r >= 0 && r < static_cast<int>(v.rows.size())) rows.push_back(r);
    if (rows.empty()) {
        c.ui.ShowMessage("您没有选中任何授权类别，请重试！", UiIcon::Exclamation);
        return false;
    }
    // Sorting makes the output follow list order whatever the selection order. A row selected
    // twice only sets the same flag twice.
    std::sort(rows.begin(), rows.end());
    Log(c, "【取消授权】");
    cmd::AuthorizationWords flags{};
    for (int r : rows) {
        int category = v.rows[static_cast<std::size_t>(r)].category;
        // flags is indexed by category, not by row: rows 0 and 2 showing categories 4 and 7 set
        // flags[4] and flags[7] to 1.
        flags[static_cast<std::size_t>(category)] = 1;
        const Category& cat = kCategories[static_cast<std::size_t>(category)];
        c.ui.OutputLine(Fmt("取消[ %s - %s ]授权", cat.group, cat.name), OutputKind::Detail);
    }
    uint32_t rv = cmd::CancelAuthorization(c.s, flags);
    if (rv != 0) {
        Say(c, Fmt("【取消失败】 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    Say(c, "【取消授权成功】", UiIcon::Information);
    // The refresh result is ignored; the cancel already succeeded, so true is returned even if the
    // list could not be reread.
    RefreshAuthorizationStatus(c, v);
    return true;
}

bool SaveKeyUsePin(Context& c, std::string_view indexText, std::string_view typeText,
                   const secret::Bytes& pin, const secret::Bytes& confirm, bool* pinSet) {
    *pinSet = false;
    secret::Bytes gbk, gbkConfirm;
    // Both texts are checked in their GBK form, at most 16 bytes each. Eight two-byte characters
    // pass and nine are refused. A failed conversion gets the same message.
    if (!SecretToGbk(pin, &gbk) || !SecretToGbk(confirm, &gbkConfirm) || gbk.size() > 16 ||
        gbkConfirm.size() > 16) {
        c.ui.ShowMessage("PIN码超出16位！", UiIcon::Exclamation);
        return false;
    }
    // The comparison is done on the converted bytes, after the length check.
    if (gbk != gbkConfirm) {
        c.ui.ShowMessage("两次输入的PIN不相同！", UiIcon::Exclamation);
        return false;
    }
    // '*' pads the field and sixteen of them mean "no PIN": a PIN of or with '*' would be read
    // back as another PIN, or as none.
    const auto stars = std::count(gbk.begin(), gbk.end(), static_cast<uint8_t>('*'));
    // An empty PIN passes both star checks and is sent as it is; *pinSet then stays false.
    if (!gbk.empty() && stars == static_cast<long>(gbk.size())) {
        c.ui.ShowMessage("输入的PIN码不可以全为*！", UiIcon::Exclamation);
        return false;
    }
    if (stars != 0) {
        c.ui.ShowMessage("输入的PIN码中不可以含有*！", UiIcon::Exclamation);
        return false;
    }
    std::string message;
    // The index must be an integer from 0 to 0x7FFFFFFF; on failure IntegerField fills message,
    // which is shown as is.
    auto index = IntegerField(indexText, 0, 0x7FFFFFFF, &message);
    if (!index) {
        c.ui.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    const std::string type(typeText);
    // Only the exact text "RSA" selects type 1; any other text is sent as type 2.
    const int keyType = type == "RSA" ? 1 : 2;
    // The bytes sent are the typed UTF-8 PIN, not the GBK form the checks used.
    uint32_t rv = cmd::SetAsymmetricKeyPin(
        c.s, keyType, static_cast<uint32_t>(*index),
        std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size()));
    if (rv != 0) {
        Say(c, Fmt("【密钥索引%d,密钥类型%s,权限设置失败】[0X%08X]", *index, type.c_str(), rv), UiIcon::Error);
        return false;
    }
    Say(c, Fmt("【密钥索引%d,密钥类型%s,权限设置成功】", *index, type.c_str()), UiIcon::Information);
    *pinSet = !gbk.empty();
    return true;
}

}  // namespace keldor::dmk
