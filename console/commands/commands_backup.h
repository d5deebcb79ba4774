// Device commands of application key backup and restore, and of the backup key shares.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"

namespace keldor::cmd {

// 0xC0001020.
uint32_t BeginKeyBackup(SessionState& s);
// 0xC0001022: one key in backup form (opaque, device-protected). A reply without data is
// malformed: a key is never backed up as an empty record.
uint32_t ExportKeyForBackup(SessionState& s, uint8_t keyClass, uint32_t index, secret::Bytes* key);
// 0xC0001023.
uint32_t EndKeyBackup(SessionState& s);

// 0xC0001030.
uint32_t BeginKeyRestore(SessionState& s);
// 0xC0001032: one key as read from the backup file.
uint32_t ImportBackupKey(SessionState& s, std::span<const uint8_t> key);
// 0xC0001034: a key kept on a UKey, to the index 0..9999.
uint32_t RestoreKeyFromUkey(SessionState& s, int index, std::span<const uint8_t> key);
// 0xC0001033.
uint32_t EndKeyRestore(SessionState& s);

// A backup key share as the device issues it (the UKey's share record). Wiped when it goes.
struct BackupKeyShare {
    std::array<uint8_t, 32> record{};
    BackupKeyShare() = default;
    BackupKeyShare(const BackupKeyShare&) = delete;
    BackupKeyShare& operator=(const BackupKeyShare&) = delete;
    ~BackupKeyShare();
};

// 0xC3000003.
uint32_t IssueBackupKeyShare(SessionState& s, uint8_t shareNumber, BackupKeyShare* out);

// 0xC3000004: the share's 16 and 8 bytes from its record, and the flag (0 for the first share,
// 2 otherwise). *accepted is false when the reply byte is 0: the share does not belong with the
// one loaded before it.
uint32_t LoadBackupKeyShare(SessionState& s, uint8_t shareNumber, const uint8_t sixteen[16],
                            const uint8_t eight[8], uint8_t flag, bool* accepted);

}  // namespace keldor::cmd
