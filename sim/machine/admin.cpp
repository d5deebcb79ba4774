// Administrators: registration of a USB key's SM2 key pair, and the login in which the machine
// proves itself with a platform key, agrees an SM4 session key with the administrator's key as
// the sponsor of the SM2 key exchange, and checks the administrator's confirmation.
#include "sim/crypto/sm2.h"
#include "sim/crypto/sm2_exchange.h"
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

using simcrypto::Sm2Key;

// Width of the machine identifier field, both in replies and in the login request that must echo
// it.
constexpr std::size_t kIdentifierField = 12;
// Plaintext layout by offset: bytes 0–15 are Rd, 16–47 the temporary x, 48–79 the temporary y, and
// 80–95 the check, for 96 bytes in all.
constexpr std::size_t kConfirmPlain = 96;  // Rd, the administrator's temporary key, SM4(Rd)

// Only rewraps the same pointer and size for the simcrypto calls, without copying, so the result
// must not outlive the buffer it points into.
simcrypto::ByteView Kv(ByteView v) { return {v.data(), v.size()}; }

// Store key of an administrator's record: the id formatted by Decimal with width 4, after the
// "admin/" prefix.
std::string AdminKeyName(uint32_t id) { return "admin/" + Decimal(id, 4); }

// Formats the device clock as UTC in YYYYMMDDHHMMSS, which is 14 characters and fits the 32-byte
// buffer. Replies carry it in a 16-wide field.
std::string RegistrationTime(int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Rebuilds the stored public key. A record whose point fails the curve check becomes a kBadContent
// refusal, and Refuse does not return here, so *k is only reached on success.
Sm2Key PublicKeyOf(const Administrator& a) {
    auto k = Sm2Key::FromPublic(Kv(a.x), Kv(a.y));
    if (!k) Refuse(status::kBadContent);
    return *k;
}

}  // namespace

// For each of the kPlatformKeyCount slots, loads the private key stored under "platform/NN" or
// makes a new one. Only new keys are queued in the caller's batch, which the caller commits.
void Machine::LoadPlatformKeys(Batch& batch) {
    for (int i = 0; i < kPlatformKeyCount; ++i) {
        std::string name = "platform/" + Decimal(static_cast<uint32_t>(i), 2);
        Secret d;
        if (auto rec = store_.Get(name)) {
            d = ToSecret(*rec);
            // The raw record copy is wiped once its bytes are held in the Secret.
            OPENSSL_cleanse(rec->data(), rec->size());
        }
        // An absent or empty record means no key yet, so a fresh pair is generated. A stored key
        // is reloaded and its public half is recomputed.
        simcrypto::Result<Sm2Key> key = d.empty() ? Sm2Key::Generate() : Sm2Key::FromPrivate(Kv(View(d)));
        // Failing to produce a platform key is fatal at load time and throws, rather than being a
        // command refusal.
        if (!key) throw std::runtime_error("platform key " + std::to_string(i) + " cannot be made");
        simcrypto::SecretBytes priv = key->PrivateKey();
        platformPrivate_[static_cast<std::size_t>(i)] = Secret(priv.begin(), priv.end());
        platformPublic_[static_cast<std::size_t>(i)] = {key->PublicX(), key->PublicY()};
        if (d.empty()) batch.Put(name, Secret(priv.begin(), priv.end()));
    }
}

std::vector<std::pair<Bytes, Bytes>> Machine::PlatformPublicKeys() const {
    // The pairs are copied under mu_ and returned as (x, y) by index.
    std::lock_guard lock(mu_);
    return {platformPublic_.begin(), platformPublic_.end()};
}

// Signs 32 random bytes with platform key 0 and checks that the signature verifies. Any failing
// step returns false.
bool Machine::Sm2SelfTest() const {
    auto key = Sm2Key::FromPrivate(Kv(View(platformPrivate_[0])));
    if (!key) return false;
    Secret message = Random(32);
    auto sig = simcrypto::Sign(*key, Kv(message));
    if (!sig || !simcrypto::Verify(*key, Kv(message), Kv(*sig))) return false;
    // Flipping one bit must make the same signature fail, so a verifier that accepts anything does
    // not pass.
    message[0] ^= 1;
    return !simcrypto::Verify(*key, Kv(message), Kv(*sig));
}

void Machine::SaveAdministrator(Batch& b, const Administrator& a) const { b.Put(AdminKeyName(a.id), a.Encode()); }

// Reads a two-digit length and then the serial. The already and closed flags are only reported;
// RegisterConfirm makes its own checks.
Reply Machine::RegisterRequest(Connection& c, Reader& r) {
    uint32_t n = r.Digits(2);
    std::string serial(r.Text(n));
    r.End();
    bool already = false;
    // An empty serial never counts as already registered.
    for (const auto& [id, a] : admins_) already = already || (!serial.empty() && a.serial == serial);
    bool closed = (c.admin == 0 && AdministratorsExist()) || admins_.size() >= kMaxAdministrators;
    // Administrators are spread over the platform key pairs by their key's serial number (a key
    // that is not yet an administrator's comes without one: any pair will do).
    uint32_t platform = (serial.empty() ? Random(1)[0] : Sm3(View(serial))[0]) % kPlatformKeyCount;
    // Connection state that RegisterConfirm relies on: the platform pair that was offered and the
    // serial that was asked for.
    c.registering = true;
    c.registerPlatform = platform;
    c.registerSerial = serial;
    const auto& pub = platformPublic_[platform];
    Writer w;
    // Reply: platform index byte, already flag, closed flag, then the platform public x and y.
    w.U8(static_cast<uint8_t>(platform)).U8(already ? 1 : 0).U8(closed ? 1 : 0).Put(pub.first).Put(pub.second);
    return {status::kOk, w.Take()};
}

Reply Machine::RegisterConfirm(Connection& c, Reader& r) {
    uint32_t slot = r.Digits(2);
    std::string serial(r.Text(r.Digits(2)));
    uint32_t entryLen = r.Be32();
    ByteView entry = r.Take(entryLen);
    ByteView x = r.Take(32);
    ByteView y = r.Take(32);
    r.End();
    // Requires a RegisterRequest on this connection, a container slot from 0 to 15 and a non-empty
    // serial.
    if (!c.registering || slot > 15 || serial.empty()) Refuse(status::kBadContent);
    // When the request named a serial, the confirmation must repeat it; when the request had none,
    // any serial is accepted.
    if (!c.registerSerial.empty() && c.registerSerial != serial) Refuse(status::kBadContent);
    const auto& pub = platformPublic_[c.registerPlatform];
    // The entry must be 64 to 128 bytes and begin with the x and y of the platform key offered in
    // the request. Bytes after 64 are not examined.
    if (entryLen < 64 || entryLen > 128 || !SameBytes(entry.first(32), pub.first) ||
        !SameBytes(entry.subspan(32, 32), pub.second)) {
        Refuse(status::kPlatformKeyMismatch);
    }
    if (!Sm2Key::FromPublic(Kv(x), Kv(y))) Refuse(status::kBadContent);
    for (const auto& [id, a] : admins_) {
        if (a.serial == serial) Refuse(status::kBadContent);
    }
    // The first administrator registers without a login; once any exist, only a logged-in
    // administrator may add another.
    if (c.admin == 0 && AdministratorsExist()) Refuse(status::kNotLoggedIn);
    // Takes the lowest free id starting at 1. For example, with ids {1, 2, 4} the new id is 3.
    uint32_t id = 1;
    while (admins_.count(id) != 0) ++id;
    if (id > kMaxAdministrators) Refuse(status::kBadContent);
    Administrator a;
    a.id = id;
    a.serial = serial;
    a.containerSlot = slot;
    a.x.assign(x.begin(), x.end());
    a.y.assign(y.begin(), y.end());
    a.platformIndex = c.registerPlatform;
    a.registered = RegistrationTime(DeviceNow());
    a.triesLeft = options_.maxTries;
    Batch b;
    SaveAdministrator(b, a);
    // The store is written before admins_ and the connection state change.
    Commit(b);
    admins_[id] = a;
    c.registering = false;
    Writer w;
    // Reply: identifier in a 12-wide field, the new id, the registration time in a 16-wide field,
    // and the device number.
    w.Field(identifier_, kIdentifierField).Be32(id).Field(a.registered, 16).Be32(deviceNumber_);
    return {status::kOk, w.Take()};
}

Reply Machine::LoginLookup(Connection& c, Reader& r) {
    std::string serial(r.Text(r.Digits(2)));
    r.End();
    // Reset first, so a failed lookup leaves no administrator selected and no challenge pending
    // for LoginRequest or LoginConfirm.
    c.lookedUp = 0;
    c.loginRequested = false;
    for (const auto& [id, a] : admins_) {
        if (a.serial != serial) continue;
        c.lookedUp = id;
        Writer w;
        // The container slot goes out as two digits, so the console knows which container on the
        // key to use.
        w.Text(Decimal(a.containerSlot, 2)).Field(identifier_, kIdentifierField);
        return {status::kOk, w.Take()};
    }
    // Refuse does not return, which is why no value follows the loop.
    Refuse(status::kNoSuchAdministrator);
}

namespace {

// A lock that has run out gives the administrator a fresh set of tries.
bool StillLocked(Administrator& a, int64_t now, uint32_t maxTries) {
    // A lockedUntil of 0 means the administrator is not locked.
    if (a.lockedUntil == 0) return false;
    if (a.lockedUntil > now) return true;
    // The lock has expired. The reset is made in memory only; the next save of this administrator
    // persists it.
    a.lockedUntil = 0;
    a.triesLeft = maxTries;
    return false;
}

}  // namespace

Reply Machine::LoginRequest(Connection& c, Reader& r) {
    std::string_view ident = r.Text(kIdentifierField);
    // The holder name arrives as a 32-byte NUL-padded field and later serves as the peer's ID in
    // the key exchange.
    std::string holder = NulPaddedText(r.Text(32));
    ByteView rc = r.Take(16);
    r.End();
    auto it = admins_.find(c.lookedUp);
    if (it == admins_.end()) Refuse(status::kNoSuchAdministrator);
    if (NulPaddedText(ident) != identifier_) Refuse(status::kBadContent);
    // Called on the mutable map entry so that an expired lock is cleared before the challenge is
    // issued.
    if (StillLocked(it->second, Now(), options_.maxTries)) Refuse(status::kLocked);
    const Administrator& a = it->second;
    auto temp = Sm2Key::Generate();
    if (!temp) Refuse(status::kCryptoFailed);
    Secret rd = Random(16);
    Writer w;
    // Challenge: a zero byte, the console's 16-byte rc, a fresh 16-byte rd, the length 64, and the
    // temporary public x and y.
    w.U8(0).Put(rc).Put(rd).Be32(64).Put(temp->PublicX()).Put(temp->PublicY());
    auto platform = Sm2Key::FromPrivate(Kv(View(platformPrivate_[a.platformIndex])));
    if (!platform) Refuse(status::kCryptoFailed);
    // Signed with the platform key chosen at registration, over every byte written so far. The
    // signature is then appended.
    auto sig = simcrypto::Sign(*platform, Kv(w.bytes()));
    if (!sig) Refuse(status::kCryptoFailed);
    w.Put(*sig);
    simcrypto::SecretBytes tp = temp->PrivateKey();
    // The temporary private key, rd and holder are kept on the connection for LoginConfirm;
    // loginRequested marks the challenge as live.
    c.tempPrivate = Secret(tp.begin(), tp.end());
    c.tempX = temp->PublicX();
    c.tempY = temp->PublicY();
    c.rd = rd;
    c.holder = holder;
    c.loginRequested = true;
    return {status::kOk, w.Take()};
}

// Each failure costs one try and is persisted. Reaching 0 locks the administrator for lockSeconds;
// for example, maxTries 3 gives 2, 1, 0 and then a lock. The reply carries the tries left.
Reply Machine::LoginFailure(Administrator& a) {
    if (a.triesLeft > 0) --a.triesLeft;
    if (a.triesLeft == 0) a.lockedUntil = Now() + options_.lockSeconds;
    Batch b;
    SaveAdministrator(b, a);
    Commit(b);
    Writer w;
    w.Be32(a.triesLeft);
    return {status::kWrongPassword, w.Take()};
}

Reply Machine::LoginConfirm(Connection& c, Reader& r) {
    uint32_t id = r.Be32();
    uint32_t len = r.Be32();
    ByteView cipher = r.Take(len);
    ByteView sig = r.Take(64);
    r.End();
    // The ciphertext must be longer than its 64-byte C1 by at least the C3 and C2 parts, so
    // anything up to 96 bytes is refused.
    if (len <= kConfirmPlain) Refuse(status::kBadLength);
    auto it = admins_.find(c.lookedUp);
    if (!c.loginRequested || it == admins_.end() || it->second.id != id) Refuse(status::kBadContent);
    Administrator& a = it->second;
    if (StillLocked(a, Now(), options_.maxTries)) Refuse(status::kLocked);
    // One confirmation per challenge.
    c.loginRequested = false;
    // Moved out so a second confirmation cannot reuse the key. clear() leaves the moved-from
    // vector in a known empty state.
    Secret tempPrivate = std::move(c.tempPrivate);
    c.tempPrivate.clear();

    // The administrator signs Be32(len) followed by the ciphertext. A bad signature counts as a
    // failed try.
    Writer signedPart;
    signedPart.Be32(len).Put(cipher);
    Sm2Key adminKey = PublicKeyOf(a);
    if (!simcrypto::Verify(adminKey, Kv(signedPart.bytes()), Kv(sig))) return LoginFailure(a);

    auto temp = Sm2Key::FromKeyPair(Kv(View(tempPrivate)), Kv(c.tempX), Kv(c.tempY));
    if (!temp) Refuse(status::kCryptoFailed);
    // C1 arrives as bare x‖y. The decryptor expects an uncompressed point, so the 0x04 prefix is
    // added and the C1, C3, C2 order is kept.
    Bytes raw{0x04};
    raw.insert(raw.end(), cipher.begin(), cipher.begin() + 64);  // C1
    raw.insert(raw.end(), cipher.begin() + 64, cipher.end());     // C3, C2
    auto plain = simcrypto::Decrypt(*temp, Kv(raw));
    // A wrong size or failed decryption costs a try, the same as a wrong signature.
    if (!plain || plain->size() != kConfirmPlain) return LoginFailure(a);
    ByteView p(plain->data(), plain->size());
    // The first 16 bytes must echo the rd from this challenge, which ties the answer to it.
    if (!SameBytes(p.first(16), c.rd)) return LoginFailure(a);
    auto adminTemp = Sm2Key::FromPublic(Kv(p.subspan(16, 32)), Kv(p.subspan(48, 32)));
    if (!adminTemp) return LoginFailure(a);

    auto platform = Sm2Key::FromPrivate(Kv(View(platformPrivate_[a.platformIndex])));
    if (!platform) Refuse(status::kCryptoFailed);
    // The machine is the initiator, using its platform key, the temporary key from the challenge
    // and an ID from its identifier. The peer uses the registered key, its own temporary key and
    // the holder name.
    simcrypto::ExchangeParty own{*platform, *temp, simcrypto::IdOf(identifier_)};
    simcrypto::ExchangeParty peer{adminKey, *adminTemp, simcrypto::IdOf(c.holder)};
    auto agreed = simcrypto::Sm2Exchange(simcrypto::ExchangeRole::kInitiator, own, peer, 16);
    if (!agreed) return LoginFailure(a);
    Secret key(agreed->key.begin(), agreed->key.end());
    // The last 16 plaintext bytes must equal SM4-ECB of rd under the agreed key, which proves both
    // sides derived the same session key.
    Secret check = EcbEncrypt(BlockCipher::kSm4, View(key), c.rd);
    if (!SameBytes(View(check), p.subspan(80, 16))) return LoginFailure(a);

    // The record is written only when tries or the lock actually changed.
    if (a.triesLeft != options_.maxTries || a.lockedUntil != 0) {
        Administrator next = a;
        next.triesLeft = options_.maxTries;
        next.lockedUntil = 0;
        Batch b;
        SaveAdministrator(b, next);
        Commit(b);
        a = next;
    }
    // From here on the connection is protected with SM4 under the agreed 16-byte key and is logged
    // in as this administrator.
    c.sessionKey = std::move(key);
    c.protection = Connection::Protection::kSm4;
    c.admin = a.id;
    c.passwordSession = false;
    c.rd.clear();
    return {};
}

Reply Machine::OpenAdministratorList(Connection&, Reader& r) {
    r.End();
    return {};
}

Reply Machine::GetAdministratorMap(Connection&, Reader& r) {
    r.End();
    // Bitmap with one bit per id, most significant bit first. Id 1 sets 0x80 in byte 0; id 10 is
    // bit 9, giving 0x40 in byte 1.
    Secret map(8193, 0);
    for (const auto& [id, a] : admins_) {
        uint32_t bit = id - 1;
        map[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return {status::kOk, map};
}

Reply Machine::GetAdministratorEntry(Connection&, Reader& r) {
    uint32_t id = r.Digits(4);
    r.End();
    auto it = admins_.find(id);
    if (it == admins_.end()) Refuse(status::kBadIndex);
    const Administrator& a = it->second;
    Writer w;
    // Reply: serial length as two digits, the serial, the registration time in a 16-wide field,
    // and the device number.
    w.Text(Decimal(static_cast<uint32_t>(a.serial.size()), 2)).Text(a.serial).Field(a.registered, 16);
    w.Be32(deviceNumber_);
    return {status::kOk, w.Take()};
}

Reply Machine::RemoveAdministrator(Connection&, Reader& r) {
    uint32_t id = r.Be32();
    r.End();
    if (admins_.count(id) == 0) Refuse(status::kBadIndex);
    Batch b;
    // Erased from the store first, then from the map.
    b.Erase(AdminKeyName(id));
    Commit(b);
    admins_.erase(id);
    return {};
}

Reply Machine::UpdateAdministratorKey(Connection& c, Reader& r) {
    uint32_t id = r.Be32();
    ByteView data = r.Take(r.Be32());
    r.End();
    // An administrator replaces only the key it logged in with.
    if (c.admin == 0 || id != c.admin || admins_.count(id) == 0) Refuse(status::kBadContent);
    // 64 to 132 bytes are accepted; only the first 64, x then y, are used.
    if (data.size() < 64 || data.size() > 132) Refuse(status::kBadLength);
    // The new point must pass the curve check before it replaces the stored key.
    if (!Sm2Key::FromPublic(Kv(data.first(32)), Kv(data.subspan(32, 32)))) Refuse(status::kBadContent);
    Administrator next = admins_[id];
    next.x.assign(data.begin(), data.begin() + 32);
    next.y.assign(data.begin() + 32, data.begin() + 64);
    Batch b;
    SaveAdministrator(b, next);
    Commit(b);
    admins_[id] = std::move(next);
    return {};
}

}  // namespace qtxsim
