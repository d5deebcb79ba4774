/*
 * Runs the steps of the first, restore and factory initialization ceremonies as plain functions
 * that a wizard frame calls page by page. These cover beginning and ending, the component count,
 * making component keys from typed secrets or importing them, composing and loading the DMK,
 * choosing the authorization mechanism, making authorization keys, and synchronizing from one. All
 * steps share the WizardState: number counts the key being worked on, componentCount and mechanism
 * bound those loops, composed and pastCompose record whether the machine may now hold a DMK, and
 * buttons carries what the page enables next. Failed device commands are said once and passed to
 * Gone, which ends the wizard only when the session is lost.
 */
#include "console/dmk/init_flows.h"

#include <cstring>

#include "console/commands/device_commands.h"
#include "console/dmk/dmk_tables.h"
#include "console/dmk/field_text.h"
#include "console/session/des.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor::dmk {

namespace {

// Factory leaves the switch for the common return, so any value that is neither First nor Restore
// gets the factory text.
const char* StartText(InitKind kind) {
    switch (kind) {
        case InitKind::First: return "【设备原始初始化 - 开始】";
        case InitKind::Restore: return "【设备恢复初始化 - 开始】";
        case InitKind::Factory: break;
    }
    return "【出厂初始化 - 开始】";
}

const char* CancelText(InitKind kind) {
    switch (kind) {
        case InitKind::First: return "【设备原始初始化 - 取消】";
        case InitKind::Restore: return "【设备恢复初始化 - 取消】";
        case InitKind::Factory: break;
    }
    return "【出厂初始化 - 取消】";
}

}  // namespace

bool BeginInitialization(Context& c, InitKind kind) {
    // Only the first and restore ceremonies need a registered administrator; the test login may
    // still run factory initialization.
    if (kind != InitKind::Factory && c.s.passwordSession == kPasswordSessionTestLogin) {
        c.ui.ShowMessage("需在登录界面注册管理员并登录方可操作", UiIcon::Exclamation);
        return false;
    }
    Log(c, StartText(kind));
    return true;
}

void EndInitialization(Context& c, InitKind kind, WizardState& w, bool finished) {
    if (finished) {
        switch (kind) {
            case InitKind::First:
            case InitKind::Restore:
                Log(c, kind == InitKind::First ? "【设备原始初始化 - 完成】" : "【设备恢复初始化 - 完成】");
                if (!w.composed) {
                    // "不制作开机卡" lets the wizard end without a DMK: say so rather than claim
                    // a finished initialization.
                    Say(c, "初始化结束，但未合成DMK：密码机中没有设备主密钥。", UiIcon::Exclamation);
                } else if (kind == InitKind::First) {
                    c.ui.ShowMessage("设备原始初始化成功完成。", UiIcon::Information);
                }
                break;
            case InitKind::Factory:
                Log(c, "【出厂初始化 - 完成】");
                break;
        }
        return;
    }
    Log(c, CancelText(kind));
    // A cancelled first or restore ceremony clears the DMK only when one may have been loaded
    // (composed, or the compose page was passed) and only while the session lives. A factory
    // ceremony leaves the machine as it is.
    if (kind == InitKind::Factory || w.gone || !(w.composed || w.pastCompose)) return;
    uint32_t rv = cmd::ClearDmk(c.s);
    if (rv == 0) {
        c.s.dmkPresent = 0;
        Log(c, "清除设备主密钥");
    } else {
        // The flag follows the device: it keeps its DMK when the clear fails.
        Log(c, Fmt("清除设备主密钥失败，[0X%08X]", rv));
    }
}

bool AcceptComponentCount(Context& c, WizardState& w, std::string_view text) {
    std::string message;
    auto count = IntegerField(text, kMinComponents, kMaxComponents, &message);
    if (!count) {
        // Unlike the export count, this page shows the range message that IntegerField produced,
        // as it stands.
        c.ui.ShowMessage(message, UiIcon::Exclamation);
        return false;
    }
    w.componentCount = *count;
    Log(c, Fmt("确定 %d 个成份UKEY", *count));
    return true;
}

void EnterComponentPage(WizardState& w) {
    // Each entry to the component page restarts at component 1 with Back only; Next is offered
    // after the last key.
    w.number = 1;
    w.buttons = kBack;
}

void ComponentCheckValue(const uint8_t component[16], uint8_t checkValue[8]) {
    const uint8_t zeros[8] = {};
    int len = 0;
    // A single DES ECB call over the 16-byte component and eight zero bytes fills the eight
    // check-value bytes; the returned length is not used.
    Crypto_DesEncryptDataECB_Raw(component, 16, zeros, 8, checkValue, &len);
}

uint32_t ComponentOfSecret(DEVHANDLE device, const secret::Bytes& gbkSecret, uint8_t component[16],
                           uint8_t checkValue[8]) {
    HANDLE hash = nullptr;
    // The digest runs on the picked UKey's device with SM3, so a 32-byte result is expected.
    uint32_t rv = SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash);
    if (rv != SAR_OK) return rv;
    secret::Bytes digest(32, 0);
    ULONG len = static_cast<ULONG>(digest.size());
    rv = SKF_Digest(hash, const_cast<BYTE*>(gbkSecret.data()), static_cast<ULONG>(gbkSecret.size()),
                    digest.data(), &len);
    // The hash handle is closed before the digest status is checked, so a failed digest still
    // releases it.
    SKF_CloseHandle(hash);
    if (rv != SAR_OK) return rv;
    if (len != 32) return SAR_HASHERR;
    // Folds the 32-byte digest into 16 bytes: byte i is digest[i] XOR digest[16+i].
    for (int i = 0; i < 16; ++i) component[i] = digest[i] ^ digest[16 + i];
    ComponentCheckValue(component, checkValue);
    return 0;
}

Step MakeComponentKey(Context& c, WizardState& w, RoleKeyRun& run, const secret::Bytes& secret,
                      const secret::Bytes& confirm) {
    // The two typed secrets are compared first, so a mismatch is refused before any length check.
    if (secret != confirm) {
        c.ui.ShowMessage("两次输入的秘密值不一致！", UiIcon::Exclamation);
        return Step::Stay;
    }
    secret::Bytes gbk;
    // The 8-32 range counts GBK bytes. For example, four common Chinese characters (8 GBK bytes)
    // pass and three (6 bytes) do not.
    if (!SecretToGbk(secret, &gbk) || gbk.size() < 8 || gbk.size() > 32) {
        c.ui.ShowMessage("输入的秘密值必须是 8 - 32个字符！", UiIcon::Exclamation);
        return Step::Stay;
    }
    // The secret is validated before the picker opens, so a bad secret never asks for a key.
    if (w.number > w.componentCount) return Step::Stay;
    if (!c.ui.PickUKey(RoleCode(UKeyRole::DmkComponent), PickMode::Make, false)) return Step::Cancelled;
    auto key = run.Picked(c.ui, c.keys, w.number);
    if (!key) return Step::Stay;

    // The marker is compared as GBK bytes with the same length; the minus one leaves out its
    // terminating zero.
    const bool random = gbk.size() == sizeof kRandomSecretMarker - 1 &&
                        std::memcmp(gbk.data(), kRandomSecretMarker, gbk.size()) == 0;
    uint32_t rv = run.Make(c.keys, *key, w.number, [&](UKeyListEntry& e, uint8_t* record, UKeyBaseInfo& info) {
        // In the random case the typed value is replaced by 32 bytes from the picked key's own
        // generator, and a generator failure ends the make with its status.
        secret::Bytes value = gbk;
        if (random) {
            value.assign(32, 0);
            if (uint32_t r = SKF_GenRandom(e.device, value.data(), 32); r != SAR_OK) return r;
        }
        auto* rec = reinterpret_cast<DmkComponentRecord*>(record);
        // The component goes into the record and its check value into the base info that the run
        // writes to the key.
        return ComponentOfSecret(e.device, value, rec->component, info.checkValue);
    });
    if (rv != 0) {
        c.ui.ShowMessage(Fmt("制作第[%d]个成份UKEY-[%s]-失败 -[0x%8X]", w.number, key->serial.c_str(), rv),
                         UiIcon::Error);
        return Step::Stay;
    }
    c.ui.ShowMessage(Fmt("制作第[%d]个成份UKEY-[%s]成功", w.number, key->serial.c_str()), UiIcon::Information);
    ++w.number;
    if (w.number > w.componentCount) {
        // The component page ends with Back and Next rather than Finish, because the ceremony
        // continues on later pages.
        w.buttons = kBackNext;
        return Step::Finished;
    }
    return Step::Done;
}

bool EnterImportPage(Context& c, WizardState& w, InitKind kind) {
    w.number = 1;
    w.buttons = kBack;
    // Entering the import page tells the machine how many components to expect. On failure the
    // page reports it and returns false.
    uint32_t rv = cmd::BeginDmkComponentImport(c.s, static_cast<uint8_t>(w.componentCount));
    if (rv != 0) {
        Say(c, Fmt(kind == InitKind::Restore ? "导入成份开始失败，[0X%08X]" : "导入成份UKEY开始失败，[0X%08X]", rv),
            UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    return true;
}

Step ImportComponentKey(Context& c, WizardState& w, InitKind kind) {
    if (w.number > w.componentCount) return Step::Stay;
    if (!c.ui.PickUKey(RoleCode(UKeyRole::DmkComponent), PickMode::Use, false)) return Step::Cancelled;
    DmkComponentRecord record{};
    UKeyBaseInfo info{};
    std::string serialText;
    uint32_t rv = ReadChosenRecord(c, RoleCode(UKeyRole::DmkComponent), &record, &info, &serialText);
    if (rv != 0) {
        // The record holds component bytes, so it is wiped on the failure path as well as after
        // the import command.
        secret::Wipe(&record, sizeof record);
        Say(c, Fmt("获取[%d]成份内容失败，请检查UKEY是否已经插好", w.number), UiIcon::Error);
        return Step::Stay;
    }
    bool accepted = false;
    // The component number sent is the low byte of the key's own role number from its base info,
    // not w.number.
    rv = cmd::ImportDmkComponent(c.s, static_cast<uint8_t>(info.roleNumber & 0xFF), record.component,
                                 info.checkValue, &accepted);
    secret::Wipe(&record, sizeof record);
    const char* serial = serialText.c_str();
    if (rv != 0) {
        Say(c, Fmt("从成份UKEY-[%s]导入成份[%d]失败 - [0X%08X]", serial, w.number, rv), UiIcon::Error);
        Gone(c, w, rv);
        return Step::Stay;
    }
    // When the command succeeds but the component is not accepted, which the message calls a
    // repeated key, number stays unchanged.
    if (!accepted) {
        Say(c,
            Fmt(kind == InitKind::Restore ? "从成份UKEY-[%s]导入成份[%d]失败,UKEY重复"
                                          : "从成份UKEY-[%s]导入成份[%d]失败 - 成份UKEY重复",
                serial, w.number),
            UiIcon::Error);
        return Step::Stay;
    }
    Say(c, Fmt("从成份UKEY-[%s]导入成份[%d]成功", serial, w.number), UiIcon::Information);
    ++w.number;
    if (w.number > w.componentCount) {
        w.buttons = kBackNext;
        return Step::Finished;
    }
    return Step::Done;
}

// Next is offered only once a DMK is composed, so coming Back onto this page after composing still
// allows going forward.
void EnterComposePage(WizardState& w) { w.buttons = w.composed ? kBackNext : kBack; }

void ChooseComposeMode(WizardState& w, bool makePowerOnKey) {
    if (makePowerOnKey)
        w.buttons = w.composed ? kBackNext : kBack;
    else
        w.buttons = kNext;
}

bool ComposeDmkStep(Context& c, WizardState& w) {
    cmd::DmkBlock dmk;
    // The compose command returns the DMK block and the load command installs it. dmkPresent and
    // composed are set only after both succeed.
    uint32_t rv = cmd::ComposeDmk(c.s, &dmk);
    if (rv != 0) {
        Say(c, Fmt("合成DMK失败1 - [0X%08X]", rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    rv = cmd::LoadDmk(c.s, dmk);
    if (rv != 0) {
        // Logged as well: the operation log must show why the ceremony stopped here.
        Say(c, "合成DMK失败2！", UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    c.s.dmkPresent = 1;
    w.composed = true;
    Say(c, "合成DMK成功", UiIcon::Information);
    w.buttons = kBackNext;
    return true;
}

int CurrentMechanismIndex(Context& c, WizardState& w) {
    int mode = 0;
    // On failure this logs without a message box and returns index 0 (NONE); it marks the wizard
    // gone only when the session is lost.
    uint32_t rv = cmd::GetAuthorizationMode(c.s, &mode);
    if (rv != 0) {
        Log(c, Fmt("获取密码机当前授权机制失败，[0X%08X]", rv));
        Gone(c, w, rv);
        return 0;
    }
    return MechanismIndex(mode);
}

void EnterMechanismPage(WizardState& w) { w.buttons = kBackNext; }

bool ApplyMechanism(Context& c, WizardState& w, int comboIndex) {
    // An out-of-range index maps to NONE through MechanismAt.
    const Mechanism& m = MechanismAt(comboIndex);
    uint32_t rv = cmd::SetAuthorizationMode(c.s, m.code);
    if (rv != 0) {
        Say(c, Fmt("重置授权机制为模式 [ %s ] 失败，[0X%08X]", m.name, rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    Say(c, Fmt("确定授权机制为模式 [ %s ]", m.name), UiIcon::Information);
    // The code is stored, not the index. The key pages use it as the number of keys to make, for
    // example 3 for 2 OF 3 and 5 for 3 OF 5.
    w.mechanism = m.code;
    return true;
}

namespace {

void AuthKeyTexts(const WizardState& w, bool factory, const std::string& lastSerial, AuthKeyPage* page) {
    // In the factory wording, from the second key on the title names the serial of the key just
    // made.
    if (factory && w.number > 1) {
        page->title = Fmt("制作第[%d]个授权UKEY-[%s][共 %d 个]", w.number, lastSerial.c_str(), w.mechanism);
        page->prompt = Fmt("插入授权%d个UKEY", w.number);
    } else {
        page->title = Fmt("制作第 %d 个授权UKEY[共 %d 个]", w.number, w.mechanism);
        page->prompt = factory ? Fmt("插入授权UKEY %d ", w.number) : Fmt("插入授权UKEY %d 并输入口令：", w.number);
    }
}

}  // namespace

AuthKeyPage EnterAuthKeyPage(WizardState& w, bool factory) {
    AuthKeyPage page;
    w.number = 1;
    // Mechanism 0 has no keys to make, so the page is disabled and Back and Finish are enabled at
    // once.
    if (w.mechanism <= 0) {
        page.title = factory ? "无授权控制，不需制作授权UKEY" : "当前的授权机制为：无授权控制，不需制作授权UKEY。";
        page.enabled = false;
        w.buttons = kBackFinish;
        return page;
    }
    AuthKeyTexts(w, factory, {}, &page);
    page.enabled = true;
    w.buttons = kBack;
    return page;
}

Step MakeAuthorizationKey(Context& c, WizardState& w, RoleKeyRun& run, bool factory, AuthKeyPage* page) {
    // Presses with no mechanism, or after the last key, do nothing.
    if (w.mechanism <= 0 || w.number > w.mechanism) return Step::Stay;
    if (!c.ui.PickUKey(RoleCode(UKeyRole::Authorization), PickMode::Make, false)) return Step::Cancelled;
    auto key = run.Picked(c.ui, c.keys, w.number);
    if (!key) return Step::Stay;
    const char* serial = key->serial.c_str();

    cmd::AuthorizationKey issued;
    // The machine issues the key data for this number first; the UKey is written only after that
    // succeeds.
    uint32_t rv = cmd::IssueAuthorizationKey(c.s, static_cast<uint8_t>(w.number), &issued);
    if (rv != 0) {
        Say(c, Fmt("制作第[%d]授权UKEY-[%s]失败 - 【0X%08X】", w.number, serial, rv), UiIcon::Error);
        Gone(c, w, rv);
        return Step::Stay;
    }
    rv = run.Make(c.keys, *key, w.number, [&](UKeyListEntry&, uint8_t* record, UKeyBaseInfo&) {
        auto* rec = reinterpret_cast<AuthKeyRecord*>(record);
        rec->word = issued.first;
        std::memcpy(rec->tag, issued.eight, sizeof rec->tag);
        rec->dataLength = static_cast<uint32_t>(issued.data.size());  // at most 16: the builder checks
        std::memcpy(rec->data, issued.data.data(), issued.data.size());
        return 0u;
    });
    if (rv != 0) {
        Say(c,
            Fmt(factory ? "制作第[%d]个授权UKEY-[%s]失败 - 【0X%08X】" : "制作第[%d]授权UKEY-[%s]失败 - 【0X%08X】",
                w.number, serial, rv),
            UiIcon::Error);
        return Step::Stay;
    }
    Say(c, Fmt("制作第[%d]个授权UKEY-[%s]成功", w.number, serial), UiIcon::Information);
    ++w.number;
    // With 2 OF 3 (code 3), the third successful key makes number 4, which disables the page and
    // offers Finish.
    if (w.number > w.mechanism) {
        page->enabled = false;
        w.buttons = kBackFinish;
        return Step::Finished;
    }
    // Otherwise the texts are rebuilt for the next number and carry this key's serial.
    AuthKeyTexts(w, factory, key->serial, page);
    return Step::Done;
}

void EnterSyncPage(WizardState& w) { w.buttons = kBack; }

bool SynchronizeAuthorization(Context& c, WizardState& w) {
    // Closing the picker returns false with nothing said.
    if (!c.ui.PickUKey(RoleCode(UKeyRole::Authorization), PickMode::Use, false)) return false;
    AuthKeyRecord record{};
    UKeyBaseInfo info{};
    uint32_t rv = ReadChosenRecord(c, RoleCode(UKeyRole::Authorization), &record, &info, nullptr);
    const uint32_t roleNumber = info.roleNumber;
    if (rv != 0) {
        secret::Wipe(&record, sizeof record);
        Say(c, Fmt("同步授权信息失败 -[0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // The length is checked before the copy below, which reads dataLength bytes from the record's
    // data array.
    if (!AuthRecordSound(&record)) {
        secret::Wipe(&record, sizeof record);
        Say(c, "同步授权信息失败 - 授权UKEY中的授权数据长度非法", UiIcon::Error);
        return false;
    }
    // Only dataLength bytes are sent. The copy and the record are both wiped as soon as the
    // command returns, whatever its result.
    std::vector<uint8_t> data(record.data, record.data + record.dataLength);
    rv = cmd::SyncAuthorizationInfo(c.s, static_cast<uint8_t>(roleNumber & 0xFF),
                                    static_cast<uint8_t>(record.word & 0xFF), record.tag, data);
    secret::Wipe(data.data(), data.size());
    secret::Wipe(&record, sizeof record);
    if (rv != 0) {
        Say(c, Fmt("同步授权信息失败 - [0X%08X]", rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    Say(c, "同步授权信息成功", UiIcon::Information);
    // After a successful sync the page offers Back and Finish.
    w.buttons = kBackFinish;
    return true;
}

bool FactoryInitializeStep(Context& c, WizardState& w) {
    uint32_t rv = cmd::FactoryInitialize(c.s);
    if (rv != 0) {
        // On failure the status is said and passed to Gone. On success nothing is said here,
        // because EndInitialization logs the completion of the factory ceremony.
        Say(c, Fmt("出厂初始化，失败 - [0X%08X]", rv), UiIcon::Error);
        Gone(c, w, rv);
        return false;
    }
    // The machine holds the test DMK from now on, whatever becomes of the wizard.
    c.s.dmkPresent = 1;
    return true;
}

}  // namespace keldor::dmk
