/*
 * Runs the machine's request loop and its startup load. Open rebuilds every in-memory table from
 * the store. Handle decrypts a payload under the connection's protection and passes it to
 * Dispatch. Dispatch checks session and authorization rules and calls the handler from the static
 * command table. Handle then logs the outcome and encrypts the reply through Protect. Handlers
 * report failure by throwing Refusal, which Dispatch turns into a status with empty data. All
 * shared state is guarded by mu_, which Dispatch and the logging step each take separately.
 */
#include "sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/machine/cipher.h"

namespace qtxsim {
namespace {

// 1 << 20 is 1,048,576 bytes; a log past this size is cut to roughly its newest 524,288 bytes
// before the next line is appended.
constexpr std::uintmax_t kMaxLogBytes = 1 << 20;

}  // namespace

Machine::Machine() = default;
Machine::~Machine() = default;

int64_t Machine::Now() const { return static_cast<int64_t>(std::time(nullptr)); }
int64_t Machine::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// The device clock is the host clock plus the stored offset; an offset of 3600 puts it one hour
// ahead of the host.
int64_t Machine::DeviceNow() const { return Now() + clockOffset_; }

std::string Machine::TimeText() const {
    std::time_t t = static_cast<std::time_t>(DeviceNow());
    std::tm tm{};
    // gmtime_r gives UTC, so the text is UTC shifted by clockOffset_; the 19-character result and
    // its NUL fit in buf.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A batch the store will not apply becomes a Refusal carrying kCryptoFailed, so the calling
// handler stops instead of replying success.
void Machine::Commit(const Batch& batch) {
    if (!store_.Apply(batch)) Refuse(status::kCryptoFailed);
}

bool Machine::Open(const Options& options, std::string& error) {
    std::lock_guard lock(mu_);
    options_ = options;
    featureCode_ = options.featureCode;
    // A store that fails to open leaves its own message in error and keeps nothing else loaded.
    if (!store_.Open(options.dataDir, error)) return false;
    logDir_ = options.dataDir;
    try {
        Batch batch;
        // Identity and platform keys that are missing get generated here and only queued in batch;
        // nothing reaches the store until the single Apply after every record has loaded.
        LoadIdentity(batch);
        LoadPlatformKeys(batch);
        for (const auto& [name, value] : store_.List("admin/")) {
            Administrator a = Administrator::Decode(value);
            admins_[a.id] = std::move(a);
        }
        // Without a password record the full try count applies and the lock time stays 0.
        passwordTriesLeft_ = options.maxTries;
        if (auto rec = store_.Get("password")) {
            RecordReader r(*rec);
            passwordTriesLeft_ = r.Be32();
            // The lock time is two BE32 halves, high first; hi is 64-bit so the 32-bit shift is
            // defined. For example, halves 1 and 2 give 4294967298.
            uint64_t hi = r.Be32();
            passwordLockedUntil_ = static_cast<int64_t>((hi << 32) | r.Be32());
        }
        if (auto rec = store_.Get("dmk")) {
            RecordReader r(*rec);
            dmk_ = ToSecret(r.Blob());
            dmkCheck_ = r.Str();
        }
        for (const auto& [name, value] : store_.List("dmksplit/")) {
            RecordReader r(value);
            std::vector<Secret> split;
            while (!r.AtEnd()) split.push_back(ToSecret(r.Blob()));
            // substr(9) drops the nine-character "dmksplit/" prefix, so "dmksplit/3" keys the
            // split for a count of 3; the blobs come back in the order they were stored.
            exportSplits_[static_cast<uint32_t>(std::stoul(name.substr(9)))] = std::move(split);
        }
        if (auto rec = store_.Get("auth")) auth_ = Authorization::Decode(*rec);
        for (const auto& [name, value] : store_.List("sym/")) {
            // substr(4) drops "sym/", so "sym/12" fills slot 12.
            symmetric_[static_cast<uint32_t>(std::stoul(name.substr(4)))] = SymmetricKey::Decode(value);
        }
        for (const auto& [name, value] : store_.List("asym/")) {
            AsymmetricKey k = AsymmetricKey::Decode(value);
            // The map key pairs the class from the decoded record with the number parsed from the
            // name at offset 7.
            asymmetric_[{k.cls, static_cast<uint32_t>(std::stoul(name.substr(7)))}] = std::move(k);
        }
        if (auto rec = store_.Get("host")) host_ = HostConfig::Decode(*rec);
        if (auto rec = store_.Get("clock")) {
            RecordReader r(*rec);
            uint64_t hi = r.Be32();
            clockOffset_ = static_cast<int64_t>((hi << 32) | r.Be32());
        }
        // This runs only after every read succeeds, so freshly generated identity values are never
        // persisted alongside a half-loaded state.
        if (!store_.Apply(batch)) {
            error = "cannot write the initial state";
            return false;
        }
    } catch (const Refusal&) {
        error = "the state in " + options.dataDir + " is damaged";
        return false;
    } catch (const std::exception& e) {
        error = std::string("cannot load the state: ") + e.what();
        return false;
    }
    return true;
}

void Machine::LoadIdentity(Batch& batch) {
    // The field order read here (blob, string, BE32) must match the order written at the end of
    // this method.
    if (auto rec = store_.Get("identity")) {
        RecordReader r(*rec);
        deviceSecret_ = ToSecret(r.Blob());
        identifier_ = r.Str();
        deviceNumber_ = r.Be32();
        return;
    }
    Secret secret = Random(16);
    deviceSecret_ = ToSecret(secret);
    // OPENSSL_cleanse overwrites the local random buffer so it does not linger after deviceSecret_
    // is set.
    OPENSSL_cleanse(secret.data(), secret.size());
    Secret n = Random(4);
    // The four random bytes are joined big-endian; 12 34 AB CD gives 0x1234ABCD, whose identifier
    // is "QTX1234ABCD".
    deviceNumber_ = (uint32_t{n[0]} << 24) | (uint32_t{n[1]} << 16) | (uint32_t{n[2]} << 8) | n[3];
    // Eleven characters and the NUL fill the 12-byte identifier field of the login exchanges.
    char id[16];
    // %08X always yields eight uppercase hex digits, keeping the identifier at a fixed 11
    // characters.
    std::snprintf(id, sizeof id, "QTX%08X", deviceNumber_);
    identifier_ = id;
    Writer w;
    w.Blob(View(deviceSecret_)).Str(identifier_).Be32(deviceNumber_);
    batch.Put("identity", w.Take());
}

// Runs under mu_ taken by Handle. snprintf truncates the line to 127 characters if the peer text
// is long.
void Machine::Log(const Connection& conn, uint32_t code, uint32_t result) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %s command %08X status %08X\n", TimeText().c_str(), conn.peer.c_str(),
                  code, result);
    // Category 1 is the error log, category 2 every command. Each keeps its newest half once it
    // passes kMaxLogBytes.
    for (int category : {1, 2}) {
        // Successful commands go only to the operation log.
        if (category == 1 && result == status::kOk) continue;
        std::string path = logDir_ + (category == 1 ? "/error.log" : "/operation.log");
        std::error_code ec;
        // A missing file sets ec and skips trimming; the append below then creates the file.
        auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxLogBytes) {
            std::ifstream in(path, std::ios::binary);
            // For a 1,100,000-byte file, reading starts at 1,100,000 − 524,288 = 575,712.
            in.seekg(static_cast<std::streamoff>(size - kMaxLogBytes / 2));
            std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::size_t nl = tail.find('\n');
            // The partial first line of the tail is dropped. If the tail holds no newline at all,
            // it is kept whole.
            tail.erase(0, nl == std::string::npos ? 0 : nl + 1);
            std::ofstream(path, std::ios::trunc | std::ios::binary) << tail;
        }
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << line;
    }
}

const std::map<uint32_t, Machine::Command>& Machine::Commands() {
    using A = Access;
    // A function-local static is built once on first use, and C++ makes that initialization
    // thread-safe. kOpen entries run without a session; every kSession entry needs one.
    static const std::map<uint32_t, Command> table = {
        {0xC0000001, {&Machine::OpenPasswordSession, A::kOpen}},
        {0xC0000005, {&Machine::OpenDefaultSession, A::kOpen}},
        {0xC0000002, {&Machine::GetDmkCheckValue, A::kSession}},
        {0xC6000007, {&Machine::LoginLookup, A::kOpen}},
        {0xC6000001, {&Machine::LoginRequest, A::kOpen}},
        {0xC6000002, {&Machine::LoginConfirm, A::kOpen}},
        {0xC6000003, {&Machine::RegisterRequest, A::kSession}},
        {0xC6000004, {&Machine::RegisterConfirm, A::kSession}},
        {0xC6000005, {&Machine::OpenAdministratorList, A::kSession}},
        {0xC6000009, {&Machine::GetAdministratorMap, A::kSession}},
        {0xC6000006, {&Machine::GetAdministratorEntry, A::kSession}},
        {0xC6000008, {&Machine::RemoveAdministrator, A::kSession}},
        {0xC3000008, {&Machine::UpdateAdministratorKey, A::kSession}},
        {0xC0001000, {&Machine::GetSymmetricKeyMap, A::kSession}},
        {0xC0001001, {&Machine::GetSymmetricKeyInfo, A::kSession}},
        {0xC0001002, {&Machine::ComposeSymmetricKey, A::kSession}},
        {0xC0001003, {&Machine::GenerateSymmetricKey, A::kSession}},
        {0xC0001004, {&Machine::DeleteSymmetricKey, A::kSession}},
        {0xC0001005, {&Machine::ClearSymmetricKeys, A::kSession}},
        {0xC0001006, {&Machine::ExportKeyUnderZmk, A::kSession}},
        {0xC0001007, {&Machine::ImportKeyUnderZmk, A::kSession}},
        {0xC0001012, {&Machine::GenerateRsaKeyPair, A::kSession}},
        {0xC0001013, {&Machine::GenerateEccKeyPair, A::kSession}},
        {0xC0001014, {&Machine::DeleteAsymmetricKey, A::kSession}},
        {0xC0001015, {&Machine::ClearAsymmetricKeys, A::kSession}},
        {0xC000101A, {&Machine::GetAsymmetricKeyMap, A::kSession}},
        {0xC000101B, {&Machine::GetAsymmetricKeyInfo, A::kSession}},
        {0xC000101C, {&Machine::GetAsymmetricKeyInfoEx, A::kSession}},
        {0xC000101D, {&Machine::SetAsymmetricKeyPin, A::kSession}},
        {0xC000A00B, {&Machine::ImportPrivateKey, A::kSession}},
        {0xC000A00D, {&Machine::GenerateCertificateRequest, A::kSession}},
        {0xC0001020, {&Machine::BeginKeyBackup, A::kSession}},
        {0xC0001022, {&Machine::ExportKeyForBackup, A::kSession}},
        {0xC0001023, {&Machine::EndKeyBackup, A::kSession}},
        {0xC0001030, {&Machine::BeginKeyRestore, A::kSession}},
        {0xC0001032, {&Machine::ImportBackupKey, A::kSession}},
        {0xC0001034, {&Machine::RestoreKeyFromUkey, A::kSession}},
        {0xC0001033, {&Machine::EndKeyRestore, A::kSession}},
        {0xC3000003, {&Machine::IssueBackupKeyShare, A::kSession}},
        {0xC3000004, {&Machine::LoadBackupKeyShare, A::kSession}},
        {0xC0005006, {&Machine::ClearDmk, A::kSession}},
        {0xC0005007, {&Machine::FactoryInitialize, A::kSession}},
        {0xC2000001, {&Machine::BeginDmkComponentImport, A::kSession}},
        {0xC2000002, {&Machine::ImportDmkComponent, A::kSession}},
        {0xC2000003, {&Machine::ComposeDmk, A::kSession}},
        {0xC3000002, {&Machine::LoadDmk, A::kSession}},
        {0xC3000001, {&Machine::ExportDmkComponent, A::kSession}},
        {0xC2000004, {&Machine::IssueAuthorizationKey, A::kSession}},
        {0xC2000005, {&Machine::SyncAuthorizationInfo, A::kSession}},
        {0xC0006007, {&Machine::GetAuthorizationMode, A::kSession}},
        {0xC0006008, {&Machine::SetAuthorizationMode, A::kSession}},
        {0xC0006000, {&Machine::BeginAuthorization, A::kSession}},
        {0xC8000001, {&Machine::VerifyAuthorizationKey, A::kSession}},
        {0xC0006004, {&Machine::AuthorizeCategories, A::kSession}},
        {0xC0006005, {&Machine::CancelAuthorization, A::kSession}},
        {0xC0006006, {&Machine::GetAuthorizationStatus, A::kSession}},
        {0xC0007001, {&Machine::LoadPrintFormat, A::kSession}},
        {0xC0007002, {&Machine::PrintComponent, A::kSession}},
        {0xC0002010, {&Machine::GetHostPortConfig, A::kSession}},
        {0xC0002011, {&Machine::SetHostPortConfig, A::kSession}},
        {0xC9000010, {&Machine::HostCipherMode, A::kSession}},
        {0xC00020F0, {&Machine::RestartHostService, A::kSession}},
        {0xC00020FF, {&Machine::RestartDevice, A::kSession}},
        {0xC0002020, {&Machine::GetDeviceTime, A::kSession}},
        {0xC0002021, {&Machine::SetDeviceTime, A::kSession}},
        {0xC0003003, {&Machine::GetDeviceBaseInfo, A::kSession}},
        {0xC0003007, {&Machine::GetDeviceBaseInfo2, A::kSession}},
        {0xC0003002, {&Machine::GetServiceStatus, A::kSession}},
        {0xC0003005, {&Machine::GetResourceUsage, A::kSession}},
        {0xC0003006, {&Machine::SelfTest, A::kSession}},
        {0xC0003012, {&Machine::ExportLog, A::kSession}},
        {0xC0003013, {&Machine::ClearLog, A::kSession}},
    };
    return table;
}

Reply Machine::Dispatch(Connection& conn, ByteView request) {
    std::lock_guard lock(mu_);
    // The first four bytes are the big-endian command code; the remaining bytes become the
    // handler's Reader.
    if (request.size() < 4) return {status::kBadLength, {}};
    uint32_t code = (uint32_t{request[0]} << 24) | (uint32_t{request[1]} << 16) | (uint32_t{request[2]} << 8) |
                    request[3];
    auto it = Commands().find(code);
    if (it == Commands().end()) return {status::kUnsupported, {}};
    const Command& cmd = it->second;
    // A password session ends its rights once an administrator exists, and a login ends with the
    // removal of its administrator.
    bool inSession = (conn.passwordSession && !AdministratorsExist()) || admins_.count(conn.admin) != 0;
    // Registration too: the password session adds the first administrator, a logged-in
    // administrator the others.
    if (cmd.access == Access::kSession && !inSession) return {status::kNotLoggedIn, {}};
    if (std::find(kAuthorizedCommands.begin(), kAuthorizedCommands.end(), code) != kAuthorizedCommands.end() &&
        !Authorized(0)) {
        return {status::kNotAuthorized, {}};
    }
    Reader reader(request.subspan(4));
    try {
        // Errors the handler raises on purpose return their own status. Any other exception,
        // including OpenSSL or parsing failures surfacing as std::exception, maps to
        // kCryptoFailed. Both give empty data.
        return (this->*cmd.handler)(conn, reader);
    } catch (const Refusal& r) {
        return {r.status, {}};
    } catch (const std::exception&) {
        return {status::kCryptoFailed, {}};
    }
}

Bytes Machine::Protect(const Connection& conn, const Reply& reply) const {
    Writer w;
    // The plaintext reply is the status as BE32 followed by the handler's data.
    w.Be32(reply.status).Put(reply.data);
    Secret plain = w.Take();
    // A plain connection carries nothing secret (sessions are encrypted).
    if (conn.protection == Connection::Protection::kPlain) return Bytes(plain.begin(), plain.end());
    bool des = conn.protection == Connection::Protection::kDes;
    BlockCipher c = des ? BlockCipher::kDes : BlockCipher::kSm4;
    // Padding to the cipher's block size is what lets ECB encrypt a reply of any length.
    Secret padded = Pad(View(plain), BlockSize(c));
    Secret enc = EcbEncrypt(c, View(conn.sessionKey), View(padded));
    return Bytes(enc.begin(), enc.end());
}

Bytes Machine::Handle(Connection& conn, ByteView payload) {
    // The reply goes back under the protection the request came in: the commands that open a
    // session answer before it takes effect.
    Connection before;
    // Only protection and key are copied, so a command that switches the connection to a new
    // session still answers under the old one.
    before.protection = conn.protection;
    before.sessionKey = conn.sessionKey;
    Reply reply;
    uint32_t code = 0;
    std::optional<Secret> request;
    if (conn.protection == Connection::Protection::kPlain) {
        request = ToSecret(payload);
    } else {
        BlockCipher c = conn.protection == Connection::Protection::kDes ? BlockCipher::kDes : BlockCipher::kSm4;
        // An empty payload or one that is not a whole number of blocks is never decrypted; a
        // 20-byte payload, for example, fits neither an 8- nor a 16-byte block and gets
        // kBadLength.
        if (!payload.empty() && payload.size() % BlockSize(c) == 0) {
            Secret plain = EcbDecrypt(c, View(conn.sessionKey), payload);
            // Unpad yields no value on bad padding, which also leads to kBadLength.
            request = Unpad(View(plain), BlockSize(c));
        }
    }
    if (!request) {
        reply.status = status::kBadLength;
    } else {
        // code stays 0 for requests shorter than four bytes, so the log shows 00000000 while
        // Dispatch answers kBadLength.
        if (request->size() >= 4) {
            code = (uint32_t{(*request)[0]} << 24) | (uint32_t{(*request)[1]} << 16) | (uint32_t{(*request)[2]} << 8) |
                   (*request)[3];
        }
        reply = Dispatch(conn, View(*request));
    }
    {
        // Dispatch has already released mu_ on return, so taking it again here cannot deadlock;
        // logging needs it because logDir_ and the files are shared.
        std::lock_guard lock(mu_);
        Log(conn, code, reply.status);
    }
    return Protect(before, reply);
}

}  // namespace qtxsim
