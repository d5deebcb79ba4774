// Naming sets of application keys: the walk over the asymmetric key maps, and what the backup's
// key choice ("选择导出密钥类型和索引") and the restore's target index ("请选择密钥索引") decide.
#pragma once

#include <string>
#include <vector>

#include "console/commands/commands_asymmetric.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

// One asymmetric key with its information record as the device gave it, tagged with its class.
struct AsymmetricKeyEntry {
    int keyClass = 0;  // kClassRsa or kClassSm2
    int index = 0;
    cmd::AsymmetricKeyInfo info;
};

// A key the map marks but whose information could not be read.
struct UnreadKey {
    int index = 0;
    uint32_t status = 0;
};

// Reads the map of a class and the information of every key it marks, in index order (the Ex form
// in wide-label mode). Only the bytes the machine returned are read, up to the class limit. Keys
// whose read fails go to *unread unless the failure means the session is gone, which ends the walk
// with that status. A failed map read returns its status.
uint32_t ReadAsymmetricKeys(SessionState& s, int keyClass, std::vector<AsymmetricKeyEntry>* keys,
                            std::vector<UnreadKey>* unread);

// The fields of the key choice as the administrator left them.
struct KeyChoice {
    bool symmetric = false, rsa = false, sm2 = false;  // the class check boxes
    std::string symmetricText, rsaText, sm2Text;       // their index fields
    bool allSymmetric = false, allRsa = false, allSm2 = false;
    bool toFile = false, toUKey = false;
};

// What the backup takes.
struct KeySelection {
    int saveMode = 0;  // 1 file, 2 UKeys, 3 both
    std::vector<int> symmetric;
    std::vector<AsymmetricKeyEntry> asymmetric;  // RSA keys, then SM2 keys
};

// "确认": parses the lists, resolves the sets against the device. False leaves the dialog open
// (every refusal has been shown); *out is rebuilt from empty on every call.
bool ResolveKeyChoice(SessionState& s, UiPort& ui, const KeyChoice& choice, KeySelection* out);

// The target-index dialog's "OK": returns 1 with *target set, or 0 for Cancel (the failure has
// been shown and written). sameAsSource is "目标和源索引相同", restSame the box that keeps the
// source index for all remaining keys (*useSourceForRest is set then).
int ResolveTargetIndex(UiPort& ui, int keyClass, bool wideLabel, int sourceIndex, bool sameAsSource,
                       long long typedTarget, bool restSame, int* target, bool* useSourceForRest);

}  // namespace keldor::keys
