// The cipher machine's management service: one object holding all state, serving requests of many
// connections (one at a time, under one lock). Handle() takes a framed payload as it came off the
// wire and gives the payload to send back, with the connection's protection applied both ways.
//
// Values this machine chooses where the protocol leaves them open (a console may rely on them):
// - A reply goes back under the protection its request came in; OpenPasswordSession,
//   OpenDefaultSession and LoginConfirm switch the connection only after their reply.
// - Undecryptable or badly padded requests get 0xE0000603 under the connection's protection;
//   unknown command codes 0xE0000602; commands without a session 0xE0000601.
// - Wrong passwords and failed login confirmations give 0xE0000605 with the tries left (BE32);
//   at none left the password sessions, or that administrator, are locked (0xE0000407) for
//   Options::lockSeconds. An unknown key serial at LoginLookup gives 0xFFFFFFEB (-21), a platform
//   key entry that is not this machine's at RegisterConfirm 0xFFFFFFEC (-20).
// - The identifier given to administrators is "QTX" and eight hex digits (11 characters and the
//   NUL); the LoginRequest flag byte is 0 and D is 64; registration time text is
//   "YYYYMMDDhhmmss"; the device value is this machine's 32-bit number. RegisterRequest bytes
//   3-66 carry the named platform public key (x, y).
// - Replies with a 1/0 flag: ImportDmkComponent and LoadBackupKeyShare answer 1 for accepted and 0
//   for a repeated component or a share that does not fit; VerifyAuthorizationKey 0 for counted
//   now and 1 for counted before.
// - ExportDmkComponent reads its first byte as the number of components n (2-8) and its second as
//   the component asked for (1-n); the trailing word of its reply is n. Component 1 starts a new
//   split; the split stays (across restarts too) until the next request for component 1 or a DMK
//   change, so a component whose write failed can be asked for again.
// - Authorization (category 0 in force, or the mechanism NONE) is checked on exactly these
//   commands, before anything else of the request: ExportDmkComponent, ComposeSymmetricKey,
//   ExportKeyUnderZmk, ImportKeyUnderZmk (kAuthorizedCommands). Without it they give 0xE0000017.
// - IssueAuthorizationKey's first reply byte is the mechanism code and its 8 bytes the set's
//   identifier, drawn when the mechanism is set; a key's 16 bytes of data are derived from the DMK,
//   the set identifier, the mechanism and the key number. SyncAuthorizationInfo takes one key's
//   record back and, holding the same DMK, learns every key of the set; data that does not derive
//   from the number it claims is refused (0xE0000C30). IssueAuthorizationKey needs a DMK. With the
//   mechanism NONE every category reads -2 (unrestricted).
// - Registration needs a session: a password session while no administrator exists, a logged-in
//   administrator's afterwards (else 0xE0000601).
// - LoadBackupKeyShare's flag byte is 0 for the first share (it starts the rebuild over) and 2 for
//   the others; other flags and a second share before a first give 0xE0000600. A share number
//   already loaded, and a share of another backup than the first one's, are answered 0.
// - Backup and restore commands outside their own run (after its begin, before its end) give
//   0xE0000C42, share numbers outside 1-3 0xE0000C40, and a backup record that is damaged or of
//   another backup key 0xE0000C43, with nothing restored. RestoreKeyFromUkey's index names a slot
//   of the record's class (1-2048 symmetric, 1 to the asymmetric limit).
// - Labels and key PINs in fixed-width fields are '*'-padded; a NUL in them gives 0xE0000600.
//   Holder IDs are NUL-padded and may hold '*'.
// - Backup, restore and the keys verified for an authorization belong to their connection; a
//   change of the authorization mechanism or keys voids every connection's verified keys.
// - Missing keys give status 45 (the host code "key does not exist"), indexes out of range
//   0xE0000609, no DMK 0xE0000608; RSA sizes outside 1024-4096 give 53, exponents other than 3
//   and 65537 give 56, curves without an OpenSSL curve (5, 6, 1062) give 3.
// - Keys under the LMK are triple DES under the DMK: symmetric keys as their letter and hex,
//   private keys as DER padded with 0x80. Public keys: RSA as PKCS#1 DER, curves as the encoded
//   point (04 x y). Certificate request subjects read "CN=a,O=b" or "/CN=a/O=b" (GBK); others get
//   0xFFFFFFFF (-1).
// - Key check values: the first 8 bytes of a zero block under the key in its own algorithm (DES,
//   AES, or SM4 for the national algorithms OpenSSL lacks).
// - ZMK texts: a key under a ZMK is its scheme letter and hex; ZMK and key references are "K" and
//   four digits or the letter-and-hex text under the LMK.
// - Update times read "YYYY-MM-DD hh:mm:ss" of the machine's clock (UTC plus the offset that
//   SetDeviceTime sets); GetResourceUsage gives "%06.2f" percentages.
// - Log categories 1 (commands that failed) and 2 (every command); the continuation field is the
//   number of bytes after the chunk.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sim/machine/state.h"
#include "sim/machine/store.h"
#include "sim/machine/wire.h"

namespace qtxsim {

struct Reply {
    uint32_t status = status::kOk;
    Secret data;
};

// The commands that need operator authorization (category 0) in force.
inline constexpr std::array<uint32_t, 4> kAuthorizedCommands = {
    0xC3000001,  // ExportDmkComponent
    0xC0001002,  // ComposeSymmetricKey
    0xC0001006,  // ExportKeyUnderZmk
    0xC0001007,  // ImportKeyUnderZmk
};

// One management connection and its session.
struct Connection {
    enum class Protection { kPlain, kDes, kSm4 };

    std::string peer;  // the caller's dotted address: it keys the password session
    Protection protection = Protection::kPlain;
    Secret sessionKey;  // 16 bytes: two-key triple DES or SM4
    bool passwordSession = false;
    uint32_t admin = 0;  // registration id of the logged-in administrator

    // Administrator login in progress.
    uint32_t lookedUp = 0;
    bool loginRequested = false;
    Secret tempPrivate;  // the machine's temporary SM2 key of this login
    Bytes tempX, tempY;
    Secret rd;           // the machine's challenge
    std::string holder;  // the administrator's holder ID, its identity in the key agreement

    // Registration in progress.
    bool registering = false;
    uint32_t registerPlatform = 0;
    std::string registerSerial;

    // Key backup or restore in progress.
    Secret backupKey;
    bool backupOpen = false;
    bool restoreOpen = false;
    std::map<uint8_t, std::pair<Secret, Bytes>> loadedShares;  // share number -> value, tag

    // Authorization in progress: the keys verified since BeginAuthorization, valid while the
    // machine's authorization epoch is the one they were verified under.
    bool authorizationBegun = false;
    uint64_t authorizationEpoch = 0;
    std::set<uint8_t> verifiedKeys;

    // Set by a command after which the connection must drop without a reply.
    bool dropAfterReply = false;
    bool sendNoReply = false;
};

struct Options {
    std::string dataDir;
    uint8_t featureCode = 1;
    // Real milliseconds in one authorization minute (tests shorten it).
    int msPerMinute = 60000;
    // Failed logins or password sessions before the service locks, and for how long.
    uint32_t maxTries = 5;
    int lockSeconds = 300;
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    bool Open(const Options& options, std::string& error);

    // One request in, one reply out (both as framed payloads).
    Bytes Handle(Connection& conn, ByteView payload);
    // Plaintext dispatch, for the parser's fuzz target: no protection, no log.
    Reply Dispatch(Connection& conn, ByteView request);

    // The platform public keys (x, y) in index order.
    std::vector<std::pair<Bytes, Bytes>> PlatformPublicKeys() const;

    // Connection bookkeeping for the service status; the server owns the sockets.
    void ConnectionOpened() { ++connections_; }
    void ConnectionClosed() { --connections_; }
    // Called by a device restart: every connection is to drop.
    void SetRestartHook(std::function<void()> hook) { restartHook_ = std::move(hook); }

    int64_t Now() const;        // host clock, seconds
    int64_t NowMs() const;      // host clock, milliseconds
    int64_t DeviceNow() const;  // the machine's own clock

private:
    using Handler = Reply (Machine::*)(Connection&, Reader&);
    enum class Access { kOpen, kSession };
    struct Command {
        Handler handler;
        Access access;
    };
    static const std::map<uint32_t, Command>& Commands();

    Bytes Protect(const Connection& conn, const Reply& reply) const;
    void Log(const Connection& conn, uint32_t code, uint32_t status);
    void Commit(const Batch& batch);  // throws Refusal when the store refuses
    std::string TimeText() const;     // "%Y-%m-%d %H:%M:%S" of the device clock
    bool AdministratorsExist() const { return !admins_.empty(); }

    void LoadIdentity(Batch& batch);
    void LoadPlatformKeys(Batch& batch);

    // session.cpp
    Reply OpenPasswordSession(Connection& c, Reader& r);
    Reply OpenDefaultSession(Connection& c, Reader& r);
    Reply PasswordFailure();
    Reply FinishPasswordSession(Connection& c, ByteView r1, const Secret& halfKeyKey);

    // admin.cpp
    Reply LoginLookup(Connection& c, Reader& r);
    Reply LoginRequest(Connection& c, Reader& r);
    Reply LoginConfirm(Connection& c, Reader& r);
    Reply LoginFailure(Administrator& a);
    Reply RegisterRequest(Connection& c, Reader& r);
    Reply RegisterConfirm(Connection& c, Reader& r);
    Reply OpenAdministratorList(Connection& c, Reader& r);
    Reply GetAdministratorMap(Connection& c, Reader& r);
    Reply GetAdministratorEntry(Connection& c, Reader& r);
    Reply RemoveAdministrator(Connection& c, Reader& r);
    Reply UpdateAdministratorKey(Connection& c, Reader& r);
    void SaveAdministrator(Batch& b, const Administrator& a) const;

    // dmk.cpp
    Reply GetDmkCheckValue(Connection& c, Reader& r);
    Reply ClearDmk(Connection& c, Reader& r);
    Reply FactoryInitialize(Connection& c, Reader& r);
    Reply BeginDmkComponentImport(Connection& c, Reader& r);
    Reply ImportDmkComponent(Connection& c, Reader& r);
    Reply ComposeDmk(Connection& c, Reader& r);
    Reply LoadDmk(Connection& c, Reader& r);
    Reply ExportDmkComponent(Connection& c, Reader& r);
    void SaveDmk(Batch& b) const;
    const Secret& RequireDmk() const;  // refuses with kDmkInvalid when none is loaded
    std::string DmkCheckText() const;

    // auth.cpp
    Reply IssueAuthorizationKey(Connection& c, Reader& r);
    Reply SyncAuthorizationInfo(Connection& c, Reader& r);
    Reply GetAuthorizationMode(Connection& c, Reader& r);
    Reply SetAuthorizationMode(Connection& c, Reader& r);
    Reply BeginAuthorization(Connection& c, Reader& r);
    Reply VerifyAuthorizationKey(Connection& c, Reader& r);
    Reply AuthorizeCategories(Connection& c, Reader& r);
    Reply CancelAuthorization(Connection& c, Reader& r);
    Reply GetAuthorizationStatus(Connection& c, Reader& r);
    int32_t CategoryStatus(int category) const;
    bool Authorized(int category) const;
    void SaveAuthorization(Batch& b) const;

    // symkeys.cpp
    Reply GetSymmetricKeyMap(Connection& c, Reader& r);
    Reply GetSymmetricKeyInfo(Connection& c, Reader& r);
    Reply ComposeSymmetricKey(Connection& c, Reader& r);
    Reply GenerateSymmetricKey(Connection& c, Reader& r);
    Reply DeleteSymmetricKey(Connection& c, Reader& r);
    Reply ClearSymmetricKeys(Connection& c, Reader& r);
    Reply ExportKeyUnderZmk(Connection& c, Reader& r);
    Reply ImportKeyUnderZmk(Connection& c, Reader& r);
    Reply LoadPrintFormat(Connection& c, Reader& r);
    Reply PrintComponent(Connection& c, Reader& r);
    Reply StoreSymmetric(uint32_t index, SymmetricKey key, Writer& out);
    std::size_t LabelWidth() const { return featureCode_ == 12 ? 32 : 16; }

    // asymkeys.cpp
    Reply GenerateRsaKeyPair(Connection& c, Reader& r);
    Reply GenerateEccKeyPair(Connection& c, Reader& r);
    Reply DeleteAsymmetricKey(Connection& c, Reader& r);
    Reply ClearAsymmetricKeys(Connection& c, Reader& r);
    Reply GetAsymmetricKeyMap(Connection& c, Reader& r);
    Reply GetAsymmetricKeyInfo(Connection& c, Reader& r);
    Reply GetAsymmetricKeyInfoEx(Connection& c, Reader& r);
    Reply SetAsymmetricKeyPin(Connection& c, Reader& r);
    Reply StoreAsymmetric(uint32_t index, AsymmetricKey key, Writer& out, bool textLengths);
    uint32_t AsymmetricLimit() const { return featureCode_ == 12 ? kAsymmetricSlotsWide : kAsymmetricSlotsNormal; }
    uint8_t ReadAsymmetricClass(Reader& r) const;

    // keyfile.cpp
    Reply ImportPrivateKey(Connection& c, Reader& r);
    Reply GenerateCertificateRequest(Connection& c, Reader& r);

    // backup.cpp
    Reply BeginKeyBackup(Connection& c, Reader& r);
    Reply ExportKeyForBackup(Connection& c, Reader& r);
    Reply EndKeyBackup(Connection& c, Reader& r);
    Reply BeginKeyRestore(Connection& c, Reader& r);
    Reply ImportBackupKey(Connection& c, Reader& r);
    Reply RestoreKeyFromUkey(Connection& c, Reader& r);
    Reply EndKeyRestore(Connection& c, Reader& r);
    Reply IssueBackupKeyShare(Connection& c, Reader& r);
    Reply LoadBackupKeyShare(Connection& c, Reader& r);
    Reply RestoreRecord(Connection& c, ByteView record, std::optional<uint32_t> target);

    // config.cpp
    bool Sm2SelfTest() const;  // admin.cpp: sign and verify with a platform key
    Reply GetHostPortConfig(Connection& c, Reader& r);
    Reply SetHostPortConfig(Connection& c, Reader& r);
    Reply HostCipherMode(Connection& c, Reader& r);
    Reply RestartHostService(Connection& c, Reader& r);
    Reply RestartDevice(Connection& c, Reader& r);
    Reply GetDeviceTime(Connection& c, Reader& r);
    Reply SetDeviceTime(Connection& c, Reader& r);
    Reply GetDeviceBaseInfo(Connection& c, Reader& r);
    Reply GetDeviceBaseInfo2(Connection& c, Reader& r);
    Reply GetServiceStatus(Connection& c, Reader& r);
    Reply GetResourceUsage(Connection& c, Reader& r);
    Reply SelfTest(Connection& c, Reader& r);
    Reply ExportLog(Connection& c, Reader& r);
    Reply ClearLog(Connection& c, Reader& r);

    mutable std::mutex mu_;
    Options options_;
    Store store_;
    uint8_t featureCode_ = 1;
    std::atomic<int> connections_{0};
    std::function<void()> restartHook_;

    // Identity: the secret this machine alone holds (it seals DMK blocks and backup records), the
    // identifier it gives administrators, and its device number.
    Secret deviceSecret_;
    std::string identifier_;
    uint32_t deviceNumber_ = 0;
    std::array<Secret, kPlatformKeyCount> platformPrivate_;
    std::array<std::pair<Bytes, Bytes>, kPlatformKeyCount> platformPublic_;

    std::map<uint32_t, Administrator> admins_;
    uint32_t passwordTriesLeft_ = 0;
    int64_t passwordLockedUntil_ = 0;

    Secret dmk_;  // empty: none loaded
    std::string dmkCheck_;
    uint32_t componentCount_ = 0;
    std::map<uint8_t, Secret> components_;  // role number -> component, of the import in progress
    std::map<uint32_t, std::vector<Secret>> exportSplits_;  // count -> components of the export

    Authorization auth_;
    uint64_t authEpoch_ = 0;  // moves on whenever the mechanism or its keys change

    std::map<uint32_t, SymmetricKey> symmetric_;
    std::map<std::pair<uint8_t, uint32_t>, AsymmetricKey> asymmetric_;
    std::string printFormat_;

    HostConfig host_;
    int64_t clockOffset_ = 0;
    std::string logDir_;
};

}  // namespace qtxsim
