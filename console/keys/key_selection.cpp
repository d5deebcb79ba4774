/*
 * Turns the key choices of a backup form into concrete indexes and reads the keys' info from the
 * machine. ResolveKeyChoice parses each checked class's index text and checks that some key and a
 * save mode were chosen. It then resolves the symmetric keys and passes RSA and SM2 to
 * ResolveAsymmetric, which either reads the whole map through ReadAsymmetricKeys or reads each
 * listed key. ResolveTargetIndex separately picks the destination index of one key being restored.
 */
#include "console/keys/key_selection.h"

#include <array>

#include "console/commands/device_commands.h"
#include "console/keys/index_list.h"
#include "console/keys/key_tables.h"
#include "console/keys/symmetric_flows.h"
#include "console/session/printf.h"
#include "console/session/secure_exchange.h"

namespace keldor::keys {
namespace {

struct ClassTexts {
    const char* suffix;     // after a parse failure
    const char* mapFailed;  // "all" and the map cannot be read
    const char* keyFailed;  // a listed key cannot be read
    const char* name;       // in the list of keys left out
};

// Indexed by keyClass in ResolveAsymmetric and by the loop counter c in ResolveKeyChoice, so each
// row must sit at its class's value in the order symmetric, RSA, SM2.
constexpr ClassTexts kTexts[3] = {
    {"-对称密钥", "获取对称密钥信息失败，[0X%08X]", "获取对称密钥[%d]失败，[0X%08X],请检查此密钥是否存在", "对称"},
    {"-RSA密钥", "获取RSA密钥信息失败，[0X%08X]", "获取RSA密钥[%d]失败，[0X%08X],请检查此密钥是否存在", "RSA"},
    {"-SM2密钥", "获取SM2密钥信息失败，[0X%08X]", "获取SM2密钥[%d]失败，[0X%08X],请检查此密钥是否存在", "SM2"},
};

uint32_t ReadInfo(SessionState& s, int keyClass, int index, cmd::AsymmetricKeyInfo* info) {
    // Devices reporting the wide-label feature code are queried with the extended info call; the
    // same test raises the class limit in ReadAsymmetricKeys and ResolveKeyChoice.
    const bool wide = s.deviceFeatureCode == kWideLabelFeature;
    const auto i = static_cast<uint32_t>(index);
    return wide ? cmd::GetAsymmetricKeyInfoEx(s, keyClass, i, info) : cmd::GetAsymmetricKeyInfo(s, keyClass, i, info);
}

// One asymmetric class of the choice: every key of the map, or the parsed list.
bool ResolveAsymmetric(SessionState& s, UiPort& ui, int keyClass, bool all, const std::vector<int>& listed,
                       KeySelection* out) {
    const ClassTexts& t = kTexts[keyClass];
    if (all) {
        std::vector<AsymmetricKeyEntry> keys;
        std::vector<UnreadKey> unread;
        const uint32_t rv = ReadAsymmetricKeys(s, keyClass, &keys, &unread);
        if (rv != 0) {
            ui.ShowMessage(Printf(t.mapFailed, rv), UiIcon::Error);
            return false;
        }
        // A key that is there but cannot be read must not drop out of a backup unnoticed.
        if (!unread.empty()) {
            std::string text = Printf("以下%s密钥的信息读取失败，将不会被备份：", t.name);
            for (const auto& u : unread) text += Printf("\n索引[%d] - [0X%08X]", u.index, u.status);
            text += "\n是否继续？";
            if (!ui.AskYesNo(text, UiIcon::Question)) return false;
        }
        out->asymmetric.insert(out->asymmetric.end(), keys.begin(), keys.end());
        return true;
    }
    // A listed key that cannot be read stops the whole choice, unlike the all-keys path, which
    // asks and carries on.
    for (int index : listed) {
        AsymmetricKeyEntry e{keyClass, index, {}};
        if (uint32_t rv = ReadInfo(s, keyClass, index, &e.info); rv != 0) {
            ui.ShowMessage(Printf(t.keyFailed, index, rv), UiIcon::Error);
            return false;
        }
        out->asymmetric.push_back(std::move(e));
    }
    return true;
}

}  // namespace

uint32_t ReadAsymmetricKeys(SessionState& s, int keyClass, std::vector<AsymmetricKeyEntry>* keys,
                            std::vector<UnreadKey>* unread) {
    // Both outputs are cleared first, so a failed map read leaves them empty.
    keys->clear();
    unread->clear();
    std::vector<uint8_t> map;
    if (uint32_t rv = cmd::GetAsymmetricKeyMap(s, keyClass, &map); rv != 0) return rv;
    const int limit = ClassLimit(keyClass, s.deviceFeatureCode == kWideLabelFeature);
    for (int index : MapIndexes(map.data(), map.size(), limit)) {
        AsymmetricKeyEntry e{keyClass, index, {}};
        const uint32_t rv = ReadInfo(s, keyClass, index, &e.info);
        if (rv == 0) {
            keys->push_back(std::move(e));
            continue;
        }
        // A gone session ends the scan with that status, leaving keys with what was already read;
        // any other failure is recorded for its index and the scan continues.
        if (SessionGone(s, rv)) return rv;
        unread->push_back({index, rv});
    }
    return 0;
}

bool ResolveKeyChoice(SessionState& s, UiPort& ui, const KeyChoice& choice, KeySelection* out) {
    *out = KeySelection{};
    const bool wide = s.deviceFeatureCode == kWideLabelFeature;
    const bool checked[3] = {choice.symmetric, choice.rsa, choice.sm2};
    const std::string* texts[3] = {&choice.symmetricText, &choice.rsaText, &choice.sm2Text};
    const bool all[3] = {choice.allSymmetric, choice.allRsa, choice.allSm2};
    std::vector<int> lists[3];
    for (int c = 0; c < 3; ++c) {
        if (!checked[c]) continue;
        IndexList parsed = ParseIndexList(*texts[c], c, wide);
        if (!parsed.ok()) {
            ui.ShowMessage(parsed.error + kTexts[c].suffix, UiIcon::Error);
            return false;
        }
        lists[c] = std::move(parsed.indexes);
    }
    // An all flag counts as a choice even with its class unchecked; parse errors are reported
    // before this check.
    if (!all[0] && !all[1] && !all[2] && lists[0].empty() && lists[1].empty() && lists[2].empty()) {
        ui.ShowMessage("您没有选择任何密钥！", UiIcon::Exclamation);
        return false;
    }
    // Bit 0 is the file and bit 1 the UKey, so choosing both gives 3.
    const int mode = (choice.toFile ? 1 : 0) | (choice.toUKey ? 2 : 0);
    if (mode == 0) {
        ui.ShowMessage("您没有选择任何保存方式！", UiIcon::Exclamation);
        return false;
    }
    out->saveMode = mode;

    if (all[0]) {
        std::array<uint8_t, 256> map{};
        if (uint32_t rv = cmd::GetSymmetricKeyMap(s, &map); rv != 0) {
            ui.ShowMessage(Printf(kTexts[0].mapFailed, rv), UiIcon::Error);
            return false;
        }
        out->symmetric = MapIndexes(map.data(), map.size(), kMaxSymmetricIndex);
    } else {
        // Each listed symmetric key is only checked to exist; its info is discarded and the parsed
        // list is kept as is.
        for (int index : lists[0]) {
            cmd::SymmetricKeyInfo info;
            if (uint32_t rv = cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(index), &info); rv != 0) {
                ui.ShowMessage(Printf(kTexts[0].keyFailed, index, rv), UiIcon::Error);
                return false;
            }
        }
        out->symmetric = lists[0];
    }
    return ResolveAsymmetric(s, ui, kClassRsa, all[1], lists[1], out) &&
           ResolveAsymmetric(s, ui, kClassSm2, all[2], lists[2], out);
}

// Returns 1 with *target set, or 0 after showing and logging the refusal.
int ResolveTargetIndex(UiPort& ui, int keyClass, bool wideLabel, int sourceIndex, bool sameAsSource,
                       long long typedTarget, bool restSame, int* target, bool* useSourceForRest) {
    auto refuse = [&ui](const std::string& text) {
        ui.ShowMessage(text, UiIcon::Error);
        ui.OutputLine(text, OutputKind::Detail);
        return 0;
    };
    // Set before any check, so even a refused call switches the remaining keys to their source
    // index.
    if (restSame) {
        *useSourceForRest = true;
        ui.OutputLine("余下所有密钥，目标索引和源密钥相同", OutputKind::Detail);
    }
    if (keyClass < kClassSymmetric || keyClass > kClassSm2) return refuse("恢复密钥出错，发现未知密钥类型");
    if (sameAsSource) {
        *target = sourceIndex;
    } else {
        const int limit = ClassLimit(keyClass, wideLabel);
        // typedTarget stays a long long through the comparison, so a huge typed number is refused
        // rather than truncated; 0 and limit + 1 both fail.
        if (typedTarget < 1 || typedTarget > limit) return refuse(Printf("输入目标密钥索引超出范围[%d-%d]", 1, limit));
        *target = static_cast<int>(typedTarget);
    }
    ui.OutputLine(Printf("源密钥索引[%d] - 目标密钥索引[%d]", sourceIndex, *target), OutputKind::Detail);
    return 1;
}

}  // namespace keldor::keys
