// Password sessions: a machine without administrators lets a console agree a two-key triple-DES
// session key by the default password.
#include <cstring>

#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

// Accepted only while no administrators exist.
constexpr char kDefaultPassword[] = "40917265";

// The block the console encrypts: the length, the digits, then 0xFF.
Secret PasswordBlock() {
    // 16 bytes: byte 0 holds the length 8, bytes 1 to 8 the password characters, and bytes 9 to 15
    // stay 0xFF.
    Secret block(16, 0xFF);
    block[0] = 8;
    std::memcpy(block.data() + 1, kDefaultPassword, 8);
    return block;
}

// Callers pass a 20-byte SHA-1 digest; only its first 16 bytes are kept, as a two-key triple-DES
// key.
Secret TripleDesKey(ByteView bytes16) { return ToSecret(bytes16.first(16)); }

}  // namespace

// Lowers the tries count without going below zero. On reaching zero it sets the lock end to Now()
// + lockSeconds. It stores a 12-byte record (tries, then the high and low halves of the lock end)
// and returns the tries left. For example, with maxTries 3 the failures leave 2, 1, then 0 and a
// lock.
Reply Machine::PasswordFailure() {
    if (passwordTriesLeft_ > 0) --passwordTriesLeft_;
    if (passwordTriesLeft_ == 0) {
        passwordLockedUntil_ = Now() + options_.lockSeconds;
    }
    Writer rec;
    rec.Be32(passwordTriesLeft_)
        .Be32(static_cast<uint32_t>(static_cast<uint64_t>(passwordLockedUntil_) >> 32))
        .Be32(static_cast<uint32_t>(passwordLockedUntil_));
    Batch b;
    b.Put("password", rec.Take());
    Commit(b);
    Writer w;
    w.Be32(passwordTriesLeft_);
    return {status::kWrongPassword, w.Take()};
}

// The session key is r1 from the console followed by a fresh r2, 16 bytes in all. r2 goes back
// encrypted under halfKeyKey so the console can build the same key, and the first 4 bytes of its
// check value let the console confirm it. The password record is rewritten only if the counter
// differs from maxTries, so a success after successes writes nothing.
Reply Machine::FinishPasswordSession(Connection& c, ByteView r1, const Secret& halfKeyKey) {
    Secret r2 = Random(8);
    Secret key = ToSecret(r1);
    key.insert(key.end(), r2.begin(), r2.end());
    Secret encR2 = EcbEncrypt(BlockCipher::kDes, View(halfKeyKey), r2);
    // The copy of r2 inside key remains.
    OPENSSL_cleanse(r2.data(), r2.size());
    Bytes check = CheckValue(BlockCipher::kDes, View(key));
    if (passwordTriesLeft_ != options_.maxTries) {
        passwordTriesLeft_ = options_.maxTries;
        passwordLockedUntil_ = 0;
        Writer rec;
        rec.Be32(passwordTriesLeft_).Be32(0).Be32(0);
        Batch b;
        b.Put("password", rec.Take());
        Commit(b);
    }
    c.sessionKey = std::move(key);
    c.protection = Connection::Protection::kDes;
    c.passwordSession = true;
    c.admin = 0;
    Writer w;
    w.Put(View(encR2)).Put(ByteView(check).first(4));
    return {status::kOk, w.Take()};
}

// The lock is tested before any decryption, so attempts made while locked use up no tries.
Reply Machine::OpenPasswordSession(Connection& c, Reader& r) {
    ByteView encBlock = r.Take(16);
    ByteView encR1 = r.Take(8);
    r.End();
    if (AdministratorsExist()) return {status::kUnsupported, {}};
    if (passwordLockedUntil_ > Now()) return {status::kLocked, {}};
    // Only a lock that has run out leaves the count at zero, so a new round of tries starts.
    if (passwordTriesLeft_ == 0) passwordTriesLeft_ = options_.maxTries;  // the lock has run out
    // The console keys its block with the first 16 bytes of SHA-1 of its own address text, which
    // is the address this connection comes from.
    Secret digest = Sha1(View(c.peer));
    Secret k1 = TripleDesKey(digest);
    // The decrypted block must equal the password block. It then serves as the key that decrypts
    // r1 and encrypts r2.
    Secret block = EcbDecrypt(BlockCipher::kDes, View(k1), encBlock);
    Secret expected = PasswordBlock();
    if (!SameBytes(View(block), View(expected))) return PasswordFailure();
    Secret r1 = EcbDecrypt(BlockCipher::kDes, View(block), encR1);
    return FinishPasswordSession(c, View(r1), block);
}

// Another way in: r1 arrives encrypted under the first 8 bytes of SHA-1 of the password, together
// with SHA-1 of r1. A matching digest shows the console decrypted correctly and so knows the
// password.
Reply Machine::OpenDefaultSession(Connection& c, Reader& r) {
    ByteView encR1 = r.Take(8);
    ByteView digest = r.Take(20);
    r.End();
    if (AdministratorsExist()) return {status::kUnsupported, {}};
    if (passwordLockedUntil_ > Now()) return {status::kLocked, {}};
    if (passwordTriesLeft_ == 0) passwordTriesLeft_ = options_.maxTries;
    Secret pwDigest = Sha1(View(std::string_view(kDefaultPassword)));
    Secret k2 = ToSecret(ByteView(pwDigest).first(8));
    Secret r1 = EcbDecrypt(BlockCipher::kDes, View(k2), encR1);
    if (!SameBytes(Sha1(View(r1)), digest)) return PasswordFailure();
    return FinishPasswordSession(c, View(r1), k2);
}

}  // namespace qtxsim
