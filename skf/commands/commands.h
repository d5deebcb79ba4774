// The token's command set as data (class, instruction, parameters, form, Le) and the one function
// that runs a command and applies the command-function contract to its answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skf/commands/apdu.h"

namespace ukeylink {

enum class Cmd {
    SetLabel, GetDevInfo, DevAuth, GetPinInfo, VerifyPin, ChangePin, UnblockPin, RemoteUnblockPin,
    ClearSecureState, CreateApplication, EnumApplication, DeleteApplication, OpenApplication,
    CloseApplication, CreateFile, DeleteFile, EnumFiles, GetFileInfo, ReadFile, WriteFile,
    CreateContainer, OpenContainer, CloseContainer, EnumContainers, DeleteContainer, GetContainerInfo,
    ImportCertificate, ExportCertificate, GenRandom, GenRSAKeyPair, ImportRSAKeyPair, RSASignData,
    RSAExportSessionKey, RSAExportSessionKeyEx, RSAVerify, ExRSAPubKeyOperation, ExRSAPubKeyEncrypt,
    GenECCKeyPair, ImportECCKeyPair, ECCSignData, ECCVerify, ECCExportSessionKey, ExECCEncrypt,
    ECCExportSessionKeyEx, GenerateAgreementDataWithECC, GenerateAgreementDataAndKeyWithECC,
    GenerateKeyWithECC, ExportPublicKey, ImportSessionKey, EncryptInit, EncryptUpdate, EncryptFinal,
    DecryptInit, DecryptUpdate, DecryptFinal, DigestInitPlain, DigestInitKey, Digest, DigestUpdate,
    DigestFinal, MacInit, MacUpdate, MacFinal, DestroySessionKey, GetFSMaxCap, SetSessionKeyPlain,
    SetSessionKeyWithKey, RSAPrivate, RSAEncrypt, RSADecrypt, RSASignEx, ImportExtRSAKeyPair,
    ECCPriDecrypt, ImportExtECCKeyPair, ChangeDevAuthKeyEx, SetmFSCursor, UpdateApplication,
    GenExtRSAKeyPair, ExportExtRSAPubKey, ImportExtRsaKeyPairToRam, ImportExtECCKeyPairToRam,
    RSAOperation, ECCOperation,
};

struct CommandInfo {
    const char* name;
    uint8_t cla, ins, p1, p2;
    int form;
    int le;  // kNoLe, or the value sent (0 = maximum)
};

const CommandInfo& command_info(Cmd command);

// Command-function results.
enum CommandResult : int {
    kCmdOk = 0,        // 9000 (and 6A9E for enumerations)
    kCmdExchange = 1,  // the exchange failed: the last status word holds a transport code
    kCmdStatus = 2,    // another status word
    kCmdTooLong = 3,   // the answer is longer than the receiving buffer
};

struct CommandArgs {
    int p1 = -1, p2 = -1;           // override the table's parameters when >= 0
    int le = -2;                    // override the table's Le when > -2
    std::size_t max_answer = 2048;  // receiving buffer
    bool enumeration = false;       // 6A9E counts as success (more names follow)
};

// Builds the command from the table, exchanges it and copies the answer on success.
int run_command(uint64_t device_id, Cmd command, const Bytes& data, Bytes* answer, const CommandArgs& args = {});

// Big-endian writers for command data.
inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

}  // namespace ukeylink
