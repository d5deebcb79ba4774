// The console's reading of what the cipher machine answers: a stand-in machine on loopback answers
// every request with the input's reply bytes, and one device command builder reads them.
//   byte 0      the protection: 0 plain (the reply goes straight to the builder's parser), 1 the
//               triple-DES of a password session, 2 the SM4 session key (on the fake token); under
//               1 and 2 the reply bytes are the ciphertext, so the unprotect step reads them first
//   byte 1      which builder
//   then        the reply payload as framed on the wire
// Every builder must give a status and never read past the reply.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "console/commands/device_commands.h"
#include "console/session/secure_exchange.h"
#include "console/session/transport.h"
#include "skf/interface/skf.h"
#include "tests/support/loopback.h"

using namespace keldor;
using namespace keldor::cmd;

namespace {

// The machine: every connection, every request gets the current reply.
class Machine {
public:
    // The listener's port is kept for the session to connect to. Serve runs on a detached thread
    // that is never joined, which relies on the Machine being a function-local static that
    // outlives every input.
    Machine() {
        listener_ = testsupport::ListenLoopback(4, &port_);
        std::thread([this] { Serve(); }).detach();
    }
    int port() const { return port_; }
    // Serve copies reply_ on its own thread, so the swap is done under the same mutex.
    void SetReply(std::vector<uint8_t> reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    // Serves one connection at a time. Each frame read gets a copy of the current reply, and the
    // request's content is never looked at. When a read or write fails, the connection is closed
    // and the next one is accepted.
    void Serve() {
        for (;;) {
            int c = ::accept(listener_, nullptr, nullptr);
            // A failed accept is retried rather than ending the thread, because nothing would
            // restart it.
            if (c < 0) continue;
            while (testsupport::ReadFrame(c)) {
                std::vector<uint8_t> reply;
                {
                    std::lock_guard lock(mutex_);
                    // The copy is taken under the lock and written outside it, so SetReply never
                    // waits on a slow socket write.
                    reply = reply_;
                }
                if (!testsupport::WriteFrame(c, reply)) break;
            }
            ::close(c);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<uint8_t> reply_;
};

// These are fixed arguments with the lengths the builders take. The machine ignores request bytes,
// so their contents never change what any builder parses.
const uint8_t k8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t k16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t k20[20] = {};
const uint8_t k32[32] = {};
const std::vector<uint8_t> kBlob(64, 0x5A);

using Builder = std::function<void(SessionState&)>;

// Each lambda calls one device command with fixed arguments and a local result, and it ignores the
// returned status. Only the reply bytes vary between inputs.
const std::vector<Builder>& Builders() {
    // The table is built once, on the first call, and the same vector is returned to every later
    // input.
    static const std::vector<Builder> all = {
        // Session, login and registration.
        [](SessionState& s) { PasswordSessionReply r; OpenPasswordSession(s, k16, k8, &r); },
        [](SessionState& s) { PasswordSessionReply r; OpenDefaultSession(s, k8, k20, &r); },
        [](SessionState& s) { DmkCheckValue v; GetDmkCheckValue(s, &v); },
        [](SessionState& s) { LoginLookupReply r; LoginLookup(s, "KLD0001", &r); },
        [](SessionState& s) { LoginRequestReply r; LoginRequest(s, k16, "holder", k16, &r); },
        [](SessionState& s) {
            // LoginConfirm's request carries c2, so it gets kBlob and is not left empty.
            LoginConfirmRequest q;
            q.c2 = kBlob;
            uint32_t tries = 0;
            LoginConfirm(s, q, &tries);
        },
        [](SessionState& s) { RegisterRequestReply r; RegisterRequest(s, "KLD0001", &r); },
        [](SessionState& s) { RegisterConfirmReply r; RegisterConfirm(s, 3, "KLD0001", kBlob, k32, k32, &r); },
        [](SessionState& s) { OpenAdministratorList(s); },
        [](SessionState& s) { std::vector<uint8_t> map; GetAdministratorMap(s, &map); },
        [](SessionState& s) { AdministratorEntry e; GetAdministratorEntry(s, 2, &e); },
        [](SessionState& s) { RemoveAdministrator(s, 7); },
        [](SessionState& s) { UpdateAdministratorKey(s, 7, kBlob); },
        // Device master key and authorization.
        [](SessionState& s) { ClearDmk(s); },
        [](SessionState& s) { FactoryInitialize(s); },
        [](SessionState& s) { BeginDmkComponentImport(s, 3); },
        [](SessionState& s) { bool ok; ImportDmkComponent(s, 1, k16, k8, &ok); },
        [](SessionState& s) { DmkBlock b; ComposeDmk(s, &b); },
        [](SessionState& s) {
            DmkBlock b;
            b.block.assign(kBlob.begin(), kBlob.end());
            LoadDmk(s, b);
        },
        [](SessionState& s) { DmkComponent c; ExportDmkComponent(s, 3, 1, &c); },
        [](SessionState& s) { AuthorizationKey k; IssueAuthorizationKey(s, 1, &k); },
        [](SessionState& s) { SyncAuthorizationInfo(s, 1, 2, k8, kBlob); },
        [](SessionState& s) { int mode = 0; GetAuthorizationMode(s, &mode); },
        [](SessionState& s) { SetAuthorizationMode(s, 1); },
        [](SessionState& s) { BeginAuthorization(s); },
        [](SessionState& s) { bool before; VerifyAuthorizationKey(s, 1, k16, &before); },
        [](SessionState& s) { AuthorizeCategories(s, AuthorizationWords{1, 2, 3}); },
        [](SessionState& s) { CancelAuthorization(s, AuthorizationWords{1}); },
        [](SessionState& s) { AuthorizationWords w; GetAuthorizationStatus(s, &w); },
        // Symmetric keys, components and ZMK exchange.
        [](SessionState& s) { std::array<uint8_t, 256> map; GetSymmetricKeyMap(s, &map); },
        [](SessionState& s) { SymmetricKeyInfo i; GetSymmetricKeyInfo(s, 5, &i); },
        [](SessionState& s) {
            KeyUnderLmk k;
            // Two component strings of 32 characters each form the parts list that
            // ComposeSymmetricKey combines under index 5.
            const std::string a = "0123456789ABCDEF0123456789ABCDEF", b = "FEDCBA9876543210FEDCBA9876543210";
            const std::vector<secret::Bytes> parts{secret::Bytes(a.begin(), a.end()), secret::Bytes(b.begin(), b.end())};
            ComposeSymmetricKey(s, 5, "000", 'X', "label", parts, &k);
        },
        [](SessionState& s) { KeyUnderLmk k; GenerateSymmetricKey(s, 5, "000", 'X', "label", &k); },
        [](SessionState& s) { DeleteSymmetricKey(s, 5); },
        [](SessionState& s) { ClearSymmetricKeys(s); },
        [](SessionState& s) { ZmkKeyResult r; ExportKeyUnderZmk(s, "000", "X0123456789ABCDEF0123456789ABCDEF", "X0123456789ABCDEF0123456789ABCDEF", 0, &r); },
        [](SessionState& s) { ZmkKeyResult r; ImportKeyUnderZmk(s, "000", "X0123456789ABCDEF0123456789ABCDEF", "X0123456789ABCDEF0123456789ABCDEF", 0, 5, "label", &r); },
        [](SessionState& s) { LoadPrintFormat(s, ">L>001^0"); },
        [](SessionState& s) { PrintedComponent c; PrintComponent(s, 1, 1, 32, &c); },
        // Asymmetric keys.
        [](SessionState& s) { KeyPairResult r; GenerateRsaKeyPair(s, 3, 2048, 65537, "label", &r); },
        [](SessionState& s) { KeyPairResult r; GenerateEccKeyPair(s, 3, 7, "label", &r); },
        [](SessionState& s) { DeleteAsymmetricKey(s, 1, 3); },
        [](SessionState& s) { ClearAsymmetricKeys(s); },
        [](SessionState& s) { std::vector<uint8_t> map; GetAsymmetricKeyMap(s, 1, &map); },
        [](SessionState& s) { AsymmetricKeyInfo i; GetAsymmetricKeyInfo(s, 1, 3, &i); },
        [](SessionState& s) { AsymmetricKeyInfo i; GetAsymmetricKeyInfoEx(s, 2, 3, &i); },
        [](SessionState& s) { SetAsymmetricKeyPin(s, 1, 3, "12345678"); },
        [](SessionState& s) {
            // The import needs password, file and label filled in. The other fields keep their
            // defaults.
            PrivateKeyImport k;
            const std::string password = "12345678";
            k.password.assign(password.begin(), password.end());
            k.file.assign(kBlob.begin(), kBlob.end());
            k.label = "label";
            KeyPairResult r;
            ImportPrivateKey(s, k, &r);
        },
        [](SessionState& s) { std::string req; GenerateCertificateRequest(s, 3, {}, "CN=test", &req); },
        // Backup and restore.
        [](SessionState& s) { BeginKeyBackup(s); },
        [](SessionState& s) { secret::Bytes key; ExportKeyForBackup(s, 1, 5, &key); },
        [](SessionState& s) { EndKeyBackup(s); },
        [](SessionState& s) { BeginKeyRestore(s); },
        [](SessionState& s) { ImportBackupKey(s, kBlob); },
        [](SessionState& s) { RestoreKeyFromUkey(s, 5, kBlob); },
        [](SessionState& s) { EndKeyRestore(s); },
        [](SessionState& s) { BackupKeyShare b; IssueBackupKeyShare(s, 1, &b); },
        [](SessionState& s) { bool ok; LoadBackupKeyShare(s, 1, k16, k8, 0, &ok); },
        // Device settings, diagnostics and log.
        [](SessionState& s) { HostPortConfig c; GetHostPortConfig(s, &c); },
        [](SessionState& s) {
            // Only the port and the mask are set. The remaining fields of HostPortConfig stay
            // default-constructed.
            HostPortConfig c;
            c.port = 8018;
            c.mask = "255.255.255.0";
            SetHostPortConfig(s, c);
        },
        [](SessionState& s) { int mode = 0; HostCipherMode(s, std::nullopt, &mode); },
        [](SessionState& s) { int mode = 0; HostCipherMode(s, 1, &mode); },
        [](SessionState& s) { RestartHostService(s); },
        [](SessionState& s) { RestartDevice(s); },
        [](SessionState& s) { DeviceTime t; GetDeviceTime(s, &t); },
        [](SessionState& s) { SetDeviceTime(s, DeviceTime{2026, 3, 4, 12, 5, 9}); },
        [](SessionState& s) { DeviceBaseInfo i; GetDeviceBaseInfo(s, &i); },
        [](SessionState& s) { GetDeviceBaseInfo2(s); },
        [](SessionState& s) { ServiceStatus st; GetServiceStatus(s, &st); },
        [](SessionState& s) { ResourceUsage u; GetResourceUsage(s, &u); },
        [](SessionState& s) { std::array<uint32_t, 5> r; SelfTest(s, &r); },
        [](SessionState& s) { LogChunk c; ExportLog(s, 1, 0, 4096, &c); },
        [](SessionState& s) { ClearLog(s); },
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both are static, so the machine, its listener and the session's TCP connection carry over
    // from one input to the next instead of being rebuilt for each one.
    static Machine machine;
    static SessionState s;
    // The SM4 key handle is made once through the fake token with a null device handle. Case 2
    // lends it to the session and never frees it.
    static void* sm4Key = [] {
        BYTE key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        HANDLE h = nullptr;
        SKF_SetSymmKey(nullptr, key, SGD_SM4_ECB, &h);
        return h;
    }();
    // An input needs the protection byte and the builder byte. Anything shorter is skipped.
    if (size < 2) return 0;
    // The reply is set before the builder sends anything, so even its first request is answered
    // with this input's bytes.
    machine.SetReply(std::vector<uint8_t>(data + 2, data + size));

    // This covers the first input, or a session left off TCP or without a socket. The session is
    // reset and reconnected to the machine, and if the connect fails the input is dropped.
    if (s.transportMode != kTransportTcp || s.socket < 0) {
        SessionReset(s);
        s.socket = TcpConnect("127.0.0.1", machine.port(), nullptr);
        if (s.socket < 0) return 0;
        s.transportMode = kTransportTcp;
        // This is the reply time limit kept in the session for this connection, set to five
        // seconds.
        s.limits.reply = std::chrono::milliseconds(5000);
    }
    // The session is static, so the protection left by the previous input is cleared here. That
    // way byte 0 alone decides how this input's reply is read.
    s.passwordSession = kPasswordSessionNone;
    s.desKeyLength = 0;
    s.secureSession = 0;
    s.sessionKey = nullptr;
    // For example, 0x04 gives 1 (the password session), 0x05 gives 2 (the SM4 key), and 0x03 or
    // 0x00 gives 0, which leaves the reply plain.
    switch (data[0] % 3) {
        case 1:
            // Any fixed value works for the key. The reply's ciphertext comes from the input, so
            // the unprotect step simply reads whatever it decrypts to.
            std::fill(std::begin(s.desKey), std::end(s.desKey), 0x3C);
            s.desKeyLength = 16;
            s.passwordSession = kPasswordSessionTestLogin;
            break;
        // Setting secureSession together with sessionKey is what routes the reply through the SM4
        // unprotect step.
        case 2:
            s.sessionKey = sm4Key;
            s.secureSession = 1;
            break;
    }
    const auto& builders = Builders();
    // There are 73 builders, and 256 byte values do not divide evenly among them. Indexes 0 to 36
    // are picked by four values each and 37 to 72 by three. For example, byte 255 gives 255 % 73 =
    // 36, which is ImportKeyUnderZmk.
    builders[data[1] % builders.size()](s);
    return 0;
}
