/*
 * Carries out the dialog's ZMK export and import of one symmetric key. Each flow writes its inputs
 * to the output view, checks the key and the ZMK, then sends one device command and copies the
 * returned ciphertext and check value into the result. The exported key and the ZMK may each be
 * named by a stored index, which cmd::StoredKey turns into a reference, or typed as a ciphertext
 * under the LMK that CheckTypedCipher vets first. An imported key may instead be stored at an
 * index. Every failure goes through Fail, which shows and logs the message and returns false.
 */
#include "console/keys/zmk_flows.h"

#include <array>
#include <cstdio>

#include "console/commands/device_commands.h"
#include "console/session/printf.h"
#include "console/keys/key_tables.h"

namespace keldor::keys {
namespace {

// The dialog's scheme texts in the dialog's order. SchemeLetter sends only the first character of
// the chosen entry, so that leading ASCII letter is what reaches the device.
constexpr std::array<std::string_view, 10> kSchemes{
    "Z - 8-字节 DES", "X - 16字节 DES2", "Y - 24字节 DES", "P - 16字节 SM1",       "R - 16字节 SM4",
    "L - 16字节 AES", "U - 16字节 DES2 变种", "T - 24字节 DES3 变种", "M - 24字节 AES", "N - 32字节 AES",
};


// Every step of both flows is logged through this as a detail line.
void Detail(UiPort& ui, const std::string& text) { ui.OutputLine(text, OutputKind::Detail); }

// An error of the exchange: shown, written, and the attempt ends.
bool Fail(UiPort& ui, const std::string& text) {
    // The text appears both in a message box and as a detail line. Returning false lets a caller
    // end its flow with return Fail(...).
    ui.ShowMessage(text, UiIcon::Error);
    Detail(ui, text);
    return false;
}

// Stored-key indexes run from 1 to kMaxSymmetricIndex inclusive, so 0 and negatives are rejected.
bool InRange(int index) { return index >= 1 && index <= kMaxSymmetricIndex; }

// The ZMK of the exchange as the command names it: a stored key of type "000", or its ciphertext.
bool ResolveZmk(SessionState& s, UiPort& ui, const ZmkForm& form, std::string* zmk) {
    // A typed ZMK is checked as a ciphertext and passed on unchanged; no device lookup happens on
    // this path.
    if (!form.useStoredZmk) {
        if (auto bad = CheckTypedCipher(form.zmkUnderLmk, "ZMK在LMK下加密的密文"); !bad.empty()) return Fail(ui, bad);
        Detail(ui, Printf("LMK加密的ZMK密文[%s]", form.zmkUnderLmk.c_str()));
        *zmk = form.zmkUnderLmk;
        return true;
    }
    const int i = form.zmkIndex;
    // A stored ZMK must be in range, must exist (the lookup returns 0) and must carry type code
    // "000". Each of these failures has its own message.
    if (!InRange(i)) return Fail(ui, Printf("输入的ZMK密钥索引[%d]-超出了范围[%d-%d]", i, 1, kMaxSymmetricIndex));
    cmd::SymmetricKeyInfo info;
    if (cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(i), &info) != 0) {
        return Fail(ui, Printf("输入的ZMK密钥索引[%d]，密钥不存在", i));
    }
    if (info.typeCode != "000") return Fail(ui, Printf("输入的ZMK密钥索引[%d],不是ZMK类型密钥", i));
    Detail(ui, Printf("ZMK密钥索引[%d]", i));
    *zmk = cmd::StoredKey(i);
    return true;
}

// The byte sent as the scheme is the text's first character, e.g. 'Z' for "Z - 8-字节 DES". An empty
// text, meaning no choice was made, sends 0.
uint8_t SchemeLetter(const std::string& text) { return text.empty() ? 0 : static_cast<uint8_t>(text[0]); }

}  // namespace

// Hands out the table as a pointer with *count set to 10. The views refer to static literals, so
// they stay valid for the life of the program.
const std::string_view* ZmkSchemeChoices(std::size_t* count) {
    *count = kSchemes.size();
    return kSchemes.data();
}

std::string CheckTypedCipher(std::string_view text, std::string_view what) {
    const std::string name(what);
    if (text.empty()) return name + "不能为空！";
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::size_t start = 0;
    // A leading K names a key stored in the machine: a typed text must never become one.
    if (text[0] == 'K') return name + "不能以K开头！";
    // An uppercase letter that is not a hex digit is taken as a scheme prefix and skipped. For
    // example, "X0A1B" has "0A1B" checked. "A0A1B" has no prefix because 'A' is hex, so all of it
    // is checked. "x12" gets no prefix and fails the hex loop.
    if (!hex(text[0]) && text[0] >= 'A' && text[0] <= 'Z') start = 1;  // the scheme letter
    // A text that is only a scheme letter, e.g. "G", has no digits left and gets the format
    // message.
    if (start == text.size()) return name + "格式非法，应为16进制字符！";
    for (std::size_t i = start; i < text.size(); ++i) {
        if (!hex(text[i])) return name + "格式非法，应为16进制字符！";
    }
    return {};
}

bool ZmkExport(SessionState& s, UiPort& ui, const ZmkForm& form, ZmkResult* out) {
    Detail(ui, "");
    Detail(ui, "");
    Detail(ui, Printf("密钥类型[%s]", form.typeText.c_str()));
    Detail(ui, Printf("在ZMK下加密的密钥标识[%s]", form.schemeText.c_str()));
    // The type code chosen in the dialog is only kept for a typed key. Only the stored-key path
    // fills out->label.
    std::string typeCode(KeyTypeCode(form.typeText));
    std::string key;
    if (form.useStoredKey) {
        const int i = form.keyIndex;
        if (!InRange(i)) return Fail(ui, Printf("输入的密钥索引[%d]-超出了范围[%d-%d]", i, 1, kMaxSymmetricIndex));
        cmd::SymmetricKeyInfo info;
        if (cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(i), &info) != 0) {
            return Fail(ui, Printf("输入的密钥索引[%d]，密钥不存在", i));
        }
        // The stored key's own type goes out, whatever the choice shows.
        typeCode = info.typeCode;
        out->label = info.label;
        Detail(ui, Printf("被导出密钥索引[%d]", i));
        key = cmd::StoredKey(i);
    } else {
        if (auto bad = CheckTypedCipher(form.keyUnderLmk, "被导出密钥在LMK下加密的密文"); !bad.empty()) {
            return Fail(ui, bad);
        }
        Detail(ui, Printf("LMK加密的密钥密文[%s]", form.keyUnderLmk.c_str()));
        key = form.keyUnderLmk;
    }
    std::string zmk;
    // The ZMK is resolved only after the key has passed its checks, so a key error is reported
    // before any ZMK error.
    if (!ResolveZmk(s, ui, form, &zmk)) return false;
    cmd::ZmkKeyResult result;
    const uint32_t rv = cmd::ExportKeyUnderZmk(s, typeCode, zmk, key, SchemeLetter(form.schemeText), &result);
    // A nonzero status ends the attempt; the code is printed as at least two decimal digits.
    if (rv != 0) return Fail(ui, Printf("导出密钥失败，错误码【%02d】", static_cast<int>(rv)));
    Detail(ui, Printf("导出后ZMK加密的密钥密文[%s]", result.key.c_str()));
    Detail(ui, Printf("密钥校验值为[%s]", result.checkValue.c_str()));
    out->keyUnderZmk = result.key;
    out->checkValue = result.checkValue;
    return true;
}

bool ZmkImport(SessionState& s, UiPort& ui, const ZmkForm& form, ZmkResult* out) {
    Detail(ui, "");
    Detail(ui, "");
    Detail(ui, Printf("密钥类型[%s]", form.typeText.c_str()));
    Detail(ui, Printf("在LMK下加密的密钥标识[%s]", form.schemeText.c_str()));
    // This stays -1 unless the key is to be stored in the machine, and it is passed to the device
    // command as it is.
    int storeIndex = -1;
    if (form.useStoredKey) {
        const int i = form.keyIndex;
        if (!InRange(i)) return Fail(ui, Printf("输入的密钥索引[%d]-超出了范围[%d-%d]", i, 1, kMaxSymmetricIndex));
        cmd::SymmetricKeyInfo info;
        // An occupied index asks before overwriting. Answering No returns false with no message
        // and nothing sent. A failed lookup, meaning the index is free, goes on without asking.
        if (cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(i), &info) == 0 &&
            !ui.AskYesNo(Printf("输入的密钥索引[%d]，密钥已经存在，是否覆盖？", i), UiIcon::Question)) {
            return false;
        }
        Detail(ui, Printf("导入并存储到加密机内密钥索引[%d]", i));
        storeIndex = i;
    }
    // The ciphertext under the ZMK is checked only after the overwrite question, so that question
    // can be answered before a typed-text error appears.
    if (auto bad = CheckTypedCipher(form.keyUnderZmk, "被导入密钥在ZMK下加密的密文"); !bad.empty()) {
        return Fail(ui, bad);
    }
    std::string zmk;
    if (!ResolveZmk(s, ui, form, &zmk)) return false;
    Detail(ui, Printf("ZMK加密的密钥密文[%s]", form.keyUnderZmk.c_str()));
    Detail(ui, Printf("密钥标签为[%s]", form.label.c_str()));
    cmd::ZmkKeyResult result;
    // Here the type code always comes from the dialog's choice. The label is sent whether or not
    // the key is stored.
    const uint32_t rv = cmd::ImportKeyUnderZmk(s, std::string(KeyTypeCode(form.typeText)), zmk, form.keyUnderZmk,
                                               SchemeLetter(form.schemeText), storeIndex, form.label, &result);
    if (rv != 0) return Fail(ui, Printf("导入密钥失败，错误码【%02d】", static_cast<int>(rv)));
    Detail(ui, Printf("导入后LMK加密的密钥密文[%s]", result.key.c_str()));
    Detail(ui, Printf("密钥校验值为[%s]", result.checkValue.c_str()));
    // Only keyUnderLmk and checkValue are written; out->label is left untouched.
    out->keyUnderLmk = result.key;
    out->checkValue = result.checkValue;
    return true;
}

}  // namespace keldor::keys
