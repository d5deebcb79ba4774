/*
 * Validates the fields of the private key file import and certificate request dialogs, builds the
 * device requests and shows each outcome. ImportKeyFile detects the file kind and fills a
 * PrivateKeyImport either from parsed RSA components or from the raw file with a GBK password. It
 * asks before overwriting a stored RSA index. RequestCertificate checks the subject and any typed
 * key, asks the machine for a request and maps the returned status to a message.
 */
#include "console/keys/key_file_flows.h"

#include "console/commands/device_commands.h"
#include "console/dmk/field_text.h"
#include "console/keys/key_tables.h"
#include "console/keys/private_key_file.h"
#include "console/session/printf.h"
#include "console/session/secure_exchange.h"

namespace keldor::keys {
namespace {

// Shows the text as a warning and returns false, so a check can refuse and return in one
// statement.
bool Refuse(UiPort& ui, const std::string& text) {
    ui.ShowMessage(text, UiIcon::Exclamation);
    return false;
}

}  // namespace

bool ImportKeyFile(SessionState& s, UiPort& ui, const KeyFileImport& form, ImportedKey* out) {
    if (form.path.empty()) return Refuse(ui, "请选择私钥文件");
    const int kind = PrivateKeyFileKind(form.path);
    if (kind == 0) return Refuse(ui, "文件格式非法,不是私钥证书文件");
    secret::Bytes bytes;
    if (auto message = ReadKeyFile(form.path, &bytes); !message.empty()) return Refuse(ui, message);

    cmd::PrivateKeyImport request;
    request.kind = kind;
    // The RSA1310 text is parsed into its components and only the numbers are sent; every other
    // kind sends the file bytes whole with a password.
    if (kind == kFileRsa1310) {
        Rsa1310Key key;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto message = ParseRsa1310(text, &key); !message.empty()) return Refuse(ui, message);
        request.modulusBits = key.bits;
        request.e = key.e;
        request.m = std::move(key.m);
        request.d = std::move(key.d);
        request.p = std::move(key.p);
        request.q = std::move(key.q);
        request.dp = std::move(key.dp);
        request.dq = std::move(key.dq);
        request.qinv = std::move(key.qinv);
    } else {
        if (form.password.empty()) return Refuse(ui, "导入PEM/PFX时,口令不能为空");
        // Texts leave the console in GBK, the password too.
        if (!dmk::SecretToGbk(form.password, &request.password)) return Refuse(ui, "证书口令中含有无法识别的字符");
        request.file = std::move(bytes);
    }
    if (form.store) {
        cmd::AsymmetricKeyInfo info;
        // Any nonzero status from the info query counts as a free index and the import goes on
        // without asking; only an existing key prompts, and a No ends the import with no message.
        if (cmd::GetAsymmetricKeyInfo(s, kClassRsa, static_cast<uint32_t>(form.index), &info) == 0 &&
            !ui.AskYesNo(Printf("密钥索引[%d]，密钥已经存在，是否覆盖？", form.index), UiIcon::Question)) {
            return false;
        }
        request.targetIndex = form.index;
        request.label = form.label;
    }
    cmd::KeyPairResult pair;
    const uint32_t rv = cmd::ImportPrivateKey(s, request, &pair);
    if (rv != 0) {
        ui.ShowMessage(Printf("私钥文件导入失败 - [0X%08X]", rv), UiIcon::Error);
        return false;
    }
    // out is written only on success.
    out->publicKey = pair.publicKey;
    out->privateKey = pair.privateKey;
    ui.ShowMessage("私钥文件导入成功", UiIcon::Information);
    return true;
}

bool RequestCertificate(SessionState& s, UiPort& ui, const CertRequestForm& form, std::string* request) {
    if (form.subject.size() <= 3) return Refuse(ui, "主题长度非法");
    std::vector<uint8_t> keyData;
    if (!form.useStored) {
        const std::string& k = form.keyUnderLmk;
        // Length is counted in hex characters and must be 628 to 4096 inclusive; the character
        // check follows, so a wrong length is reported first.
        if (k.size() < 628 || k.size() > 4096) return Refuse(ui, "私钥密文长度非法");
        for (char c : k) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                return Refuse(ui, "成份中包含了非法字符！");
            }
        }
        keyData.assign(k.begin(), k.end());
    }
    // An index of -1 selects the typed key in keyData, which carries the hex text's characters as
    // bytes, not decoded values.
    const uint32_t rv =
        cmd::GenerateCertificateRequest(s, form.useStored ? form.index : -1, keyData, form.subject, request);
    switch (rv) {
        case 0:
            return true;
        case 45:
            return Refuse(ui, "索引密钥不存在");
        case 0xE0000603:
            return Refuse(ui, "私钥长度非法");
        case 0xE0000609:
            return Refuse(ui, "索引范围错误");
        case 0xFFFFFFFE:
        case 0xFFFFFFFD:
            return Refuse(ui, "生成P10请求失败");
        case 0xFFFFFFFF:
            // The machine's -1 is a subject it could not read; the console's own -1 (the
            // administrator's key was pulled) has been said already.
            if (!SessionGone(s, rv)) return Refuse(ui, "主题格式非法");
            return false;
        default:
            return Refuse(ui, Printf("生成P10请求失败 - [0X%08X]", rv));
    }
}

}  // namespace keldor::keys
