/*
 * Turns the device's asymmetric key data into list rows and carries out generation, deletion,
 * clearing and export for the key manager. Fixed tables drive the lookups: kCurves gives curve
 * names and bit sizes, kChoices the generation menu, and kModuli and kExponents the RSA options.
 * Wide-label mode, decided by the device feature code, shortens the choice list, adds 4096 and a
 * PIN column, reports unreadable RSA keys and sets an empty key PIN after storing a pair.
 * Headings, widths and cells keep one column order so each cell lines up with its heading.
 */
#include "console/keys/asymmetric_flows.h"

#include <array>
#include <ctime>

#include "console/commands/device_commands.h"
#include "console/keys/key_common.h"
#include "console/keys/key_selection.h"
#include "console/keys/key_tables.h"
#include "console/keys/keylist_file.h"
#include "console/session/printf.h"
#include "console/session/secure_exchange.h"

namespace keldor::keys {
namespace {

struct Curve {
    uint32_t id;
    std::string_view name;
    int bits;
};

// Identifiers are not contiguous, so CurveName and CurveBits search linearly.
constexpr std::array<Curve, 16> kCurves{{
    {1, "NIST_FP_160", 160},         {2, "NIST_FP_192", 192},       {3, "NIST_FP_224", 224},
    {4, "NIST_FP_256", 256},         {5, "OSCCA_FP_192", 192},      {6, "OSCCA_FP_256", 256},
    {7, "SM2_OSCCA_NEWFP_256", 256}, {409, "ECC_NISTP192v1", 192},  {410, "ECC_NISTP192v2", 192},
    {411, "ECC_NISTP192v3", 192},    {415, "ECC_NISTP256", 256},    {711, "ECC_SECP192K1", 192},
    {714, "ECC_SECP256K1", 256},     {927, "ECC_BRAINPOOLP256R1", 256}, {1034, "ECC_X25519_CURVE", 256},
    {1062, "ECC_FRP256V1", 256},
}};

// Order matters: wide mode keeps only the first five, request.choice indexes this order, and the
// generation dialog treats position 0 as RSA.
constexpr std::array<GenerationChoice, 11> kChoices{{
    {"RSA", kClassRsa, 0},
    {"SM2", kClassSm2, 7},
    {"ECC_NISTP256", kClassSm2, 415},
    {"ECC_FRP256V", kClassSm2, 1062},
    {"ECC_BRAINPOOLP256R1", kClassSm2, 927},
    {"ECC_NISTP192v1", kClassSm2, 409},
    {"ECC_NISTP192v2", kClassSm2, 410},
    {"ECC_NISTP192v3", kClassSm2, 411},
    {"ECC_SECP192K1", kClassSm2, 711},
    {"ECC_SECP256K1", kClassSm2, 714},
    {"ECC_X25519_CURVE", kClassSm2, 1034},
}};

// ModulusChoices drops the last entry outside wide mode, so 4096 must stay last.
constexpr std::array<int, 6> kModuli{1024, 1152, 1408, 1984, 2048, 4096};
constexpr std::array<int, 2> kExponents{3, 65537};

bool Wide(const SessionState& s) { return s.deviceFeatureCode == kWideLabelFeature; }

// An ECC row puts the curve's bits in the modulus column and leaves the exponent empty; pinState 1
// shows "***", any other value a blank.
AsymmetricRow RowOf(const AsymmetricKeyEntry& e) {
    AsymmetricRow row;
    row.index = e.index;
    row.keyClass = e.keyClass;
    if (e.keyClass == kClassRsa) {
        row.algorithm = "RSA";
        row.modulus = std::to_string(e.info.modulusBits);
        row.exponent = std::to_string(e.info.exponent);
    } else {
        row.algorithm = "ECC";
        row.modulus = std::to_string(CurveBits(e.info.curve));
        row.curve = std::string(CurveName(e.info.curve));
    }
    row.label = e.info.label;
    row.updateTime = e.info.updateTime;
    row.pin = e.info.pinState == 1 ? "***" : "";
    return row;
}

}  // namespace

// An unknown identifier, say 8, gives "OTHER" here and 256 from CurveBits.
std::string_view CurveName(uint32_t id) {
    for (const auto& c : kCurves) {
        if (c.id == id) return c.name;
    }
    return "OTHER";
}

int CurveBits(uint32_t id) {
    for (const auto& c : kCurves) {
        if (c.id == id) return c.bits;
    }
    return 256;
}

std::span<const GenerationChoice> GenerationChoices(bool wideLabel) {
    // Wide mode gives 5 choices (RSA to ECC_BRAINPOOLP256R1), otherwise all 11.
    return std::span<const GenerationChoice>(kChoices).first(wideLabel ? 5 : kChoices.size());
}

std::span<const int> ModulusChoices(bool wideLabel) {
    // Wide mode gives all 6 sizes, otherwise the first 5, ending at 2048.
    return std::span<const int>(kModuli).first(wideLabel ? kModuli.size() : kModuli.size() - 1);
}

std::span<const int> ExponentChoices() { return kExponents; }

std::vector<std::string> AsymmetricHeadings(bool wideLabel) {
    // The PIN heading is appended last, matching the cell AsymmetricCells appends in the same
    // mode.
    std::vector<std::string> h{"索引", "算法", "模长", "RSA幂指", "ECC曲线标识", "标签", "更新时间"};
    if (wideLabel) h.push_back("PIN码");
    return h;
}

std::vector<int> AsymmetricColumnWidths(bool wideLabel) {
    // Eight widths in wide mode and seven otherwise, one for each heading.
    if (wideLabel) return {40, 40, 40, 60, 120, 160, 120, 50};
    return {40, 40, 40, 60, 120, 140, 140};
}

std::vector<std::string> AsymmetricCells(const AsymmetricRow& row, bool wideLabel) {
    std::vector<std::string> cells{std::to_string(row.index), row.algorithm, row.modulus, row.exponent,
                                   row.curve, row.label, row.updateTime};
    if (wideLabel) cells.push_back(row.pin);
    return cells;
}

uint32_t RefreshAsymmetricKeys(SessionState& s, UiPort& ui, std::vector<AsymmetricRow>* rows) {
    std::vector<AsymmetricRow> read;
    for (int keyClass : {kClassRsa, kClassSm2}) {
        std::vector<AsymmetricKeyEntry> keys;
        std::vector<UnreadKey> unread;
        const uint32_t rv = ReadAsymmetricKeys(s, keyClass, &keys, &unread);
        // The list shows what was read before a failure of the second map.
        if (rv != 0) {
            // A failure on the RSA map leaves *rows untouched; only an SM2 failure publishes the
            // RSA rows already read.
            if (keyClass == kClassSm2) *rows = std::move(read);
            return rv;
        }
        // Unreadable keys are reported only for RSA in wide mode; in every other case they are
        // simply left out.
        if (keyClass == kClassRsa && Wide(s)) {
            for (const auto& u : unread) ui.OutputLine(Printf("获取非对称密钥失败 - [0X%08X]", u.status), OutputKind::Detail);
        }
        for (const auto& e : keys) read.push_back(RowOf(e));
    }
    *rows = std::move(read);
    return 0;
}

bool GenerateAsymmetric(SessionState& s, UiPort& ui, const AsymmetricGenerateRequest& request, GeneratedPair* out) {
    const auto choices = GenerationChoices(Wide(s));
    // An out-of-range position, such as 6 in wide mode where only 5 exist, returns false with no
    // message.
    if (request.choice >= choices.size()) return false;
    const GenerationChoice& c = choices[request.choice];
    const std::string subject = request.index != 0 ? Printf("索引号[%d]", request.index) : std::string("不存储的");
    // A failed existence probe counts as a free index, unless SessionGone says the session is
    // gone.
    if (request.index != 0) {
        cmd::AsymmetricKeyInfo info;
        const auto i = static_cast<uint32_t>(request.index);
        const uint32_t rv = Wide(s) ? cmd::GetAsymmetricKeyInfoEx(s, c.keyClass, i, &info)
                                    : cmd::GetAsymmetricKeyInfo(s, c.keyClass, i, &info);
        if (rv == 0 && !ui.AskYesNo(Printf("密钥索引[%d]，密钥已经存在，是否覆盖？", request.index), UiIcon::Question)) {
            return false;
        }
        if (rv != 0 && SessionGone(s, rv)) return false;
    }
    cmd::KeyPairResult pair;
    const auto index = static_cast<uint32_t>(request.index);
    // An unstored pair uses index 0 and an empty label, whatever label was typed.
    const std::string label = request.index != 0 ? request.label : std::string();
    std::string done;
    if (c.keyClass == kClassRsa) {
        const uint32_t rv = cmd::GenerateRsaKeyPair(s, index, static_cast<uint32_t>(request.modulusBits),
                                                    static_cast<uint32_t>(request.exponent), label, &pair);
        if (rv != 0) {
            Report(ui, Printf("【产生%sRSA密钥，失败】 - [0X%08X]。模长[%d], 指数[%d]", subject.c_str(), rv,
                              request.modulusBits, request.exponent),
                   UiIcon::Error);
            return false;
        }
        done = Printf("【产生%sRSA密钥，成功】 - 模长[%d], 指数[%d]", subject.c_str(), request.modulusBits, request.exponent);
    } else {
        // Curve 7 is the table's SM2 entry, so only it is named SM2 in the messages.
        const char* kind = c.curve == 7 ? "SM2" : "ECC";
        const uint32_t rv = cmd::GenerateEccKeyPair(s, index, c.curve, label, &pair);
        if (rv != 0) {
            Report(ui, Printf("【产生%s%s密钥，失败】 - [0X%08X]", subject.c_str(), kind, rv), UiIcon::Error);
            return false;
        }
        done = Printf("【产生%s%s密钥，成功】", subject.c_str(), kind);
    }
    Report(ui, done, UiIcon::Information);
    // Only a stored pair in wide mode gets the empty key PIN; on failure the pair is already
    // stored, the line goes to the output pane and *out is left as it was.
    if (Wide(s) && request.index != 0) {
        const uint32_t rv = cmd::SetAsymmetricKeyPin(s, c.keyClass, index, "");
        if (rv != 0) {
            const char* kind = c.keyClass == kClassRsa ? "RSA" : c.curve == 7 ? "SM2" : "ECC";
            ui.OutputLine(Printf("【密钥索引%d,密钥类型%s,权限设置失败】[0X%08X]", request.index, kind, rv), OutputKind::Entry);
            return false;
        }
    }
    out->publicKey = pair.publicKey;
    out->privateKey = pair.privateKey;
    return true;
}

bool DeleteAsymmetricKeys(SessionState& s, UiPort& ui, const std::vector<SelectedKey>& selected) {
    static constexpr DeleteTexts kTexts{"您确定要删除这些非对称密钥吗？", "【删除非对称密钥】", "\n删除非对称密钥操作完成！"};
    // The callback names each key as, for example, "RSA - 3"; any algorithm text other than "RSA"
    // maps to the SM2 class.
    return DeleteSelected(s, ui, selected.size(), kTexts, [&](std::size_t i, std::string* name) {
        const SelectedKey& k = selected[i];
        *name = Printf("%s - %d", k.algorithm.c_str(), k.index);
        return cmd::DeleteAsymmetricKey(s, k.algorithm == "RSA" ? kClassRsa : kClassSm2, static_cast<uint32_t>(k.index));
    });
}

bool ClearAllAsymmetricKeys(SessionState& s, UiPort& ui) {
    // False only when the administrator declines; a clear that was tried returns true whether it
    // succeeded or failed.
    if (!ui.AskYesNo("您确定要清除全部非对称密钥吗？", UiIcon::Question)) return false;
    const uint32_t rv = cmd::ClearAsymmetricKeys(s);
    if (rv == 0) {
        Report(ui, "【清除全部非对称密钥成功】", UiIcon::Information);
    } else {
        Report(ui, Printf("【清除全部非对称密钥失败】，[0X%08X]", rv), UiIcon::Error);
    }
    return true;
}

void ExportAsymmetricList(UiPort& ui, const std::vector<AsymmetricRow>& rows, bool wideLabel) {
    std::vector<std::vector<std::string>> cells;
    // Cells use the same wide flag as the headings, so their counts match.
    for (const auto& row : rows) cells.push_back(AsymmetricCells(row, wideLabel));
    ExportList(ui, "非对称密钥", AsymmetricHeadings(wideLabel), cells);
}

}  // namespace keldor::keys
