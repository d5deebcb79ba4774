/*
 * Describes every token command as one constant row and builds each outgoing APDU from that row
 * plus per-call overrides. kCommands is indexed directly by the Cmd value, so its rows must stay
 * in the enum's order; the static_assert checks only the count. run_command fills an apdu_command
 * from the row and CommandArgs and passes it to exchange_apdu. It then maps the transport result
 * and status word to a CommandResult, copying the answer out only when it fits the caller's limit.
 */
#include "skf/commands/commands.h"

#include <iterator>

#include "skf/crypto/soft_crypto.h"
#include "skf/device/registry.h"

namespace ukeylink {

namespace {

using F = ApduForm;
// N marks rows that send no Le; rows with 0 ask for the maximum, and others ask for a fixed count.
constexpr int N = kNoLe;

// Parameters the caller supplies (type, application id, flags) are 0 here and set per call.
constexpr CommandInfo kCommands[] = {
    {"SetLabel", 0x80, 0x02, 0, 0, F::kFormExtData, N},
    {"GetDevInfo", 0x80, 0x04, 0, 0, F::kFormExtLe, 0},
    {"DevAuth", 0x80, 0x10, 0, 0, F::kFormExtData, N},
    {"GetPinInfo", 0x80, 0x14, 0, 0, F::kFormExtDataLe, 3},
    {"VerifyPin", 0x80, 0x18, 0, 0, F::kFormExtData, N},
    {"ChangePin", 0x84, 0x16, 0, 0, F::kFormExtData, N},
    {"UnblockPin", 0x84, 0x1A, 0, 0, F::kFormExtData, N},
    {"RemoteUnblockPin", 0x84, 0x1A, 1, 0, F::kFormExtData, N},
    {"ClearSecureState", 0x80, 0x1C, 0, 0, F::kFormExtData, N},
    {"CreateApplication", 0x80, 0x20, 0, 0, F::kFormExtData, N},
    {"EnumApplication", 0x80, 0x22, 0, 0, F::kFormExtLe, 0},
    {"DeleteApplication", 0x80, 0x24, 0, 0, F::kFormExtData, N},
    {"OpenApplication", 0x80, 0x26, 0, 0, F::kFormExtDataLe, 10},
    {"CloseApplication", 0x80, 0x28, 0, 0, F::kFormExtData, N},
    {"CreateFile", 0x80, 0x30, 0, 0, F::kFormExtData, N},
    {"DeleteFile", 0x80, 0x32, 0, 0, F::kFormExtData, N},
    {"EnumFiles", 0x80, 0x34, 0, 0, F::kFormExtLe, 0},
    {"GetFileInfo", 0x80, 0x36, 0, 0, F::kFormExtDataLe, 12},
    {"ReadFile", 0x80, 0x38, 0, 0, F::kFormExtDataLe, 0},
    {"WriteFile", 0x80, 0x3A, 0, 0, F::kFormExtData, N},
    {"CreateContainer", 0x80, 0x40, 0, 0, F::kFormExtDataLe, 2},
    {"OpenContainer", 0x80, 0x42, 0, 0, F::kFormExtDataLe, 2},
    {"CloseContainer", 0x80, 0x44, 0, 0, F::kFormExtData, N},
    {"EnumContainers", 0x80, 0x46, 0, 0, F::kFormExtData, N},
    {"DeleteContainer", 0x80, 0x48, 0, 0, F::kFormExtData, N},
    {"GetContainerInfo", 0x80, 0x4A, 0, 0, F::kFormExtDataLe, 11},
    {"ImportCertificate", 0x80, 0x4C, 0, 0, F::kFormExtData, N},
    {"ExportCertificate", 0x80, 0x4E, 0, 0, F::kFormExtDataLe, 0},
    {"GenRandom", 0x80, 0x50, 0, 0, F::kFormExtLe, 0},
    {"GenRSAKeyPair", 0x80, 0x54, 0, 0, F::kFormExtDataLe, 0},
    {"ImportRSAKeyPair", 0x80, 0x56, 0, 0, F::kFormExtData, N},
    {"RSASignData", 0x80, 0x58, 2, 0x80, F::kFormExtData, N},
    {"RSAExportSessionKey", 0x80, 0x5A, 0, 0, F::kFormExtDataLe, 0},
    {"RSAExportSessionKeyEx", 0x80, 0x5C, 0, 0, F::kFormExtDataLe, 0},
    {"RSAVerify", 0x80, 0x5E, 2, 0, F::kFormExtData, N},
    {"ExRSAPubKeyOperation", 0x80, 0x60, 0, 0, F::kFormExtDataLe, 0},
    {"ExRSAPubKeyEncrypt", 0x80, 0x60, 1, 0, F::kFormExtDataLe, 0},
    {"GenECCKeyPair", 0x80, 0x70, 0, 0, F::kFormExtDataLe, 0},
    {"ImportECCKeyPair", 0x80, 0x72, 0, 0, F::kFormExtData, N},
    {"ECCSignData", 0x80, 0x74, 2, 0, F::kFormExtData, N},
    {"ECCVerify", 0x80, 0x76, 0, 0, F::kFormExtData, N},
    {"ECCExportSessionKey", 0x80, 0x78, 0, 0, F::kFormExtDataLe, 0},
    {"ExECCEncrypt", 0x80, 0x7A, 0, 0, F::kFormExtDataLe, 0},
    {"ECCExportSessionKeyEx", 0x80, 0x80, 0, 0, F::kFormExtDataLe, 0},
    {"GenerateAgreementDataWithECC", 0x80, 0x82, 0, 0, F::kFormExtDataLe, 0},
    {"GenerateAgreementDataAndKeyWithECC", 0x80, 0x84, 0, 0, F::kFormExtDataLe, 0},
    {"GenerateKeyWithECC", 0x80, 0x86, 0, 0, F::kFormExtDataLe, 0},
    {"ExportPublicKey", 0x80, 0x88, 0, 0, F::kFormExtDataLe, 0},
    {"ImportSessionKey", 0x80, 0xA0, 0, 0, F::kFormExtDataLe, 0},
    {"EncryptInit", 0x80, 0xA4, 0, 0, F::kFormExtData, N},
    {"EncryptUpdate", 0x80, 0xA8, 0, 0, F::kFormExtDataLe, 0},
    {"EncryptFinal", 0x80, 0xAA, 0, 0, F::kFormExtDataLe, 0},
    {"DecryptInit", 0x80, 0xAC, 0, 0, F::kFormExtDataLe, 0},
    {"DecryptUpdate", 0x80, 0xB0, 0, 0, F::kFormExtDataLe, 0},
    {"DecryptFinal", 0x80, 0xB2, 0, 0, F::kFormExtDataLe, 0},
    {"DigestInit", 0x80, 0xB4, 0, 0, F::kFormHeader, N},
    {"DigestInit", 0x80, 0xB4, 0, 0, F::kFormExtData, N},
    {"Digest", 0x80, 0xB6, 0, 0, F::kFormExtDataLe, 0},
    {"DigestUpdate", 0x80, 0xB8, 0, 0, F::kFormExtData, N},
    {"DigestFinal", 0x80, 0xBA, 0, 0, F::kFormExtLe, 0},
    {"MacInit", 0x80, 0xBC, 0, 0, F::kFormExtData, N},
    {"MacUpdate", 0x80, 0xC0, 0, 0, F::kFormExtData, N},
    {"MacFinal", 0x80, 0xC2, 0, 0, F::kFormExtDataLe, 0},
    {"DestroySessionKey", 0x80, 0xC4, 0, 0, F::kFormExtData, N},
    {"GetFSMaxCap", 0xC0, 0x02, 0, 0, F::kFormExtLe, 4},
    {"SetSessionKey", 0xC0, 0x10, 0, 0, F::kFormExtDataLe, 0},
    {"SetSessionKey", 0xC0, 0x12, 0, 0, F::kFormExtDataLe, 0},
    {"RSAPrivate", 0xC0, 0x16, 0, 0, F::kFormExtDataLe, 0},
    {"RSAEncrypt", 0xC0, 0x18, 0, 0, F::kFormExtDataLe, 0},
    {"RSADecrypt", 0xC0, 0x1A, 0, 0, F::kFormExtDataLe, 0},
    {"RSASignEx", 0xC0, 0x1C, 0, 0, F::kFormExtDataLe, 0},
    {"ImportExtRSAKeyPair", 0xC0, 0x20, 0, 0, F::kFormExtData, N},
    {"ECCPriDecrypt", 0xC0, 0x28, 0, 0, F::kFormExtDataLe, 0},
    {"ImportExtECCKeyPair", 0xC0, 0x2C, 0, 0, F::kFormExtData, N},
    {"ChangeDevAuthKeyEx", 0xC0, 0x36, 0, 0, F::kFormExtData, N},
    {"SetmFSCursor", 0xC0, 0x52, 0, 0, F::kFormHeader, N},
    {"UpdateApplication", 0xC0, 0x62, 0, 0, F::kFormExtData, N},
    {"GenExtRSAKeyPair", 0xC0, 0x80, 1, 1, F::kFormExtDataLe, 0},
    {"ExportExtRSAPubKey", 0xC0, 0x82, 1, 0, F::kFormExtLe, 0},
    {"ImportExtRsaKeyPairToRam", 0xC0, 0x84, 1, 0, F::kFormExtData, N},
    {"ImportExtECCKeyPairToRam", 0xC0, 0x84, 2, 0, F::kFormExtData, N},
    {"RSAOperation", 0xC0, 0x86, 1, 0, F::kFormExtDataLe, 0},
    {"ECCOperation", 0xC0, 0x88, 0, 0, F::kFormExtDataLe, 0},
};

// Compares the row count with the last enumerator plus one, so an inserted or dropped row fails to
// compile; keeping each row at its enumerator's position is up to whoever edits the table.
static_assert(std::size(kCommands) == static_cast<std::size_t>(Cmd::ECCOperation) + 1, "one row per command");

}  // namespace

// No range check: the Cmd value is the array index, which is in range for every enumerator given
// the assertion above.
const CommandInfo& command_info(Cmd command) { return kCommands[static_cast<std::size_t>(command)]; }

int run_command(uint64_t device_id, Cmd which, const Bytes& data, Bytes* answer, const CommandArgs& args) {
    const CommandInfo& info = command_info(which);
    apdu_command command;
    command.form = info.form;
    command.cla = info.cla;
    command.ins = info.ins;
    // Negative overrides fall back to the table, so -1 keeps the row's P1 or P2; the cast keeps
    // only the low byte of a larger value.
    command.p1 = static_cast<uint8_t>(args.p1 >= 0 ? args.p1 : info.p1);
    command.p2 = static_cast<uint8_t>(args.p2 >= 0 ? args.p2 : info.p2);
    // -2 is the no-override sentinel because -1 is kNoLe, so le = -1 sends the command without Le.
    // For example, args.le 8 turns GenRandom's maximum request into an 8-byte one.
    command.le = args.le > -2 ? args.le : info.le;
    command.data.assign(data.begin(), data.end());
    // Lc always follows the data, so an empty vector gives lc 0, which the ExtData and ExtDataLe
    // forms reject in encode_form.
    command.lc = static_cast<int>(data.size());
    command.name = info.name;
    // Every exchange failure becomes kCmdExchange; the specific cause stays in the last status
    // word.
    if (exchange_apdu(device_id, command) != 0) return kCmdExchange;
    const int sw = command.sw1 * 256 + command.sw2;
    // Any other status word, including 6A9E outside an enumeration, gives kCmdStatus and leaves
    // *answer untouched.
    if (sw != 0x9000 && !(args.enumeration && sw == 0x6A9E)) return kCmdStatus;
    // An oversized answer is refused whole, not truncated: with the default limit of 2048, a
    // 2049-byte answer returns kCmdTooLong and *answer keeps its old contents.
    if (command.answer.size() > args.max_answer) return kCmdTooLong;
    if (answer) {
        // The previous contents are wiped before assign, since assign may reuse or release that
        // storage and would otherwise leave old bytes behind.
        Wipe(answer->data(), answer->size());
        answer->assign(command.answer.begin(), command.answer.end());
    }
    return kCmdOk;
}

}  // namespace ukeylink
