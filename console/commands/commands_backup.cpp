/*
 * Builds the requests of key backup, key restore and backup key share commands and decodes their
 * short replies. Begin and End commands carry only their code. The export and share replies may
 * hold secrets, so they are read into the wiping buffer. The backup flows open a run with
 * BeginKeyBackup or BeginKeyRestore and close it with the matching End call.
 */
#include "console/commands/commands_backup.h"

#include <openssl/crypto.h>

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

uint32_t BeginKeyBackup(SessionState& s) { return Run(s, Request(0xC0001020)); }

uint32_t ExportKeyForBackup(SessionState& s, uint8_t keyClass, uint32_t index, secret::Bytes* key) {
    if (key == nullptr) return kStatusNoOutput;
    Request request(0xC0001022);
    request.Byte(keyClass).Be32(index);
    SecretBytes data;
    // The reply holds a key in backup form, so it lands in a wiping buffer.
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    uint32_t length = r.Length();
    secret::Bytes blob = r.Secret(length);
    // A zero length, including one with the top bit set, counts as malformed.
    if (!r.ok() || length == 0) return kStatusMalformedReply;
    *key = std::move(blob);
    return 0;
}

uint32_t EndKeyBackup(SessionState& s) { return Run(s, Request(0xC0001023)); }

uint32_t BeginKeyRestore(SessionState& s) { return Run(s, Request(0xC0001030)); }

uint32_t ImportBackupKey(SessionState& s, std::span<const uint8_t> key) {
    Request request(0xC0001032);
    // The key follows its BE32 byte count.
    request.Be32(static_cast<uint32_t>(key.size())).Raw(key);
    return Run(s, request);
}

uint32_t RestoreKeyFromUkey(SessionState& s, int index, std::span<const uint8_t> key) {
    Request request(0xC0001034);
    // index is sent as four digits, so outside 0..9999 the request fails unsent.
    request.Decimal(index, 4).Be32(static_cast<uint32_t>(key.size())).Raw(key);
    return Run(s, request);
}

uint32_t EndKeyRestore(SessionState& s) { return Run(s, Request(0xC0001033)); }

// The share record is wiped before the object goes.
BackupKeyShare::~BackupKeyShare() { OPENSSL_cleanse(record.data(), record.size()); }

uint32_t IssueBackupKeyShare(SessionState& s, uint8_t shareNumber, BackupKeyShare* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC3000003);
    request.Byte(shareNumber);
    SecretBytes data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    // At least 32 bytes are required; any bytes past the record are ignored.
    if (data.size() < out->record.size()) return kStatusMalformedReply;
    Reply r(data);
    r.Copy(out->record.data(), out->record.size());
    return 0;
}

uint32_t LoadBackupKeyShare(SessionState& s, uint8_t shareNumber, const uint8_t sixteen[16],
                            const uint8_t eight[8], uint8_t flag, bool* accepted) {
    if (accepted == nullptr) return kStatusNoOutput;
    Request request(0xC3000004);
    request.Byte(shareNumber).Raw(sixteen, 16).Raw(eight, 8).Byte(flag);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // Any nonzero byte counts as accepted.
    uint8_t verdict = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    *accepted = verdict != 0;
    return 0;
}

}  // namespace keldor::cmd
