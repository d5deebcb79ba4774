// Key backup and restore. Each backup has its own backup key, split into three shares of which any
// two rebuild it; the key records are sealed with that key and this machine's own secret, so only
// this machine, given two shares, reads them back.
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

constexpr uint32_t kKeyMissing = 45;
constexpr uint32_t kNoBackupKey = 0xE0000C42;
// Four-character prefix that RestoreRecord checks first.
constexpr char kRecordMagic[] = "QKB1";

// Multiplication in GF(2^8), reducing by 0x1B on overflow. For example, 0x80·2: the shift
// overflows and gives 0x1B.
uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b != 0) {
        if (b & 1) p ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

uint8_t GfInv(uint8_t a) {
    uint8_t r = 1;
    // For non-zero a, a^255 = 1, so 254 multiplications give the inverse. Callers pass other ^ k
    // with other ≠ k, which is never zero.
    for (int i = 0; i < 254; ++i) r = GfMul(r, a);  // a^254 = a^-1
    return r;
}

Secret Concat(std::initializer_list<ByteView> parts) {
    Secret out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An 8-byte fingerprint of the backup key, used to check a rebuilt key and whether shares belong
// together without revealing the key.
Bytes ShareTag(const Secret& backupKey) {
    Secret d = Sm3(Concat({View(backupKey), View(std::string_view("share-tag"))}));
    return Bytes(d.begin(), d.begin() + 8);
}

// The line through the backup key: share k = key + a*k over GF(2^8), byte by byte.
Secret ShareOf(const Secret& backupKey, const Secret& deviceSecret, uint8_t k) {
    // The slope comes from the device secret and the backup key, so the same backup key always
    // yields the same three shares. The share at 0 would be the key itself, which is why k starts
    // at 1.
    Secret a = Sm3(Concat({View(deviceSecret), View(backupKey), View(std::string_view("share-line"))}));
    Secret s(16);
    for (std::size_t i = 0; i < 16; ++i) s[i] = static_cast<uint8_t>(backupKey[i] ^ GfMul(a[i], k));
    OPENSSL_cleanse(a.data(), a.size());
    return s;
}

Secret SealingKey(const Secret& backupKey, const Secret& deviceSecret) {
    // First 16 bytes of SM3(backup key ‖ device secret), so both the shares and this machine are
    // needed.
    Secret d = Sm3(Concat({View(backupKey), View(deviceSecret)}));
    Secret k(d.begin(), d.begin() + 16);
    OPENSSL_cleanse(d.data(), d.size());
    return k;
}

}  // namespace

Reply Machine::BeginKeyBackup(Connection& c, Reader& r) {
    r.End();
    // Each backup gets a new random key. Beginning a backup also closes any restore and drops
    // loaded shares.
    Secret k = Random(16);
    c.backupKey = ToSecret(k);
    OPENSSL_cleanse(k.data(), k.size());
    c.backupOpen = true;
    c.restoreOpen = false;
    c.loadedShares.clear();
    return {};
}

Reply Machine::IssueBackupKeyShare(Connection& c, Reader& r) {
    uint8_t k = r.U8();
    r.End();
    if (k < 1 || k > 3) Refuse(status::kBackupShareNumber);
    if (!c.backupOpen) Refuse(kNoBackupKey);
    Secret share = ShareOf(c.backupKey, deviceSecret_, k);
    Writer w;
    // Reply: the 16-byte share, the 8-byte tag, and the share's SM4 check value.
    w.Put(View(share)).Put(ShareTag(c.backupKey)).Put(CheckValue(BlockCipher::kSm4, View(share)));
    return {status::kOk, w.Take()};
}

Reply Machine::EndKeyBackup(Connection& c, Reader& r) {
    r.End();
    if (!c.backupOpen) Refuse(kNoBackupKey);
    c.backupKey.clear();
    c.backupOpen = false;
    return {};
}

Reply Machine::ExportKeyForBackup(Connection& c, Reader& r) {
    uint8_t cls = r.U8();
    uint32_t index = r.Be32();
    r.End();
    if (!c.backupOpen) Refuse(kNoBackupKey);
    Writer plain;
    // Plaintext: class, index, then the encoded key as a blob. Class 0 is a symmetric slot;
    // classes 1 and 2 are asymmetric.
    plain.U8(cls).Be32(index);
    if (cls == 0) {
        if (index < 1 || index > kSymmetricSlots) Refuse(status::kBadIndex);
        auto it = symmetric_.find(index);
        if (it == symmetric_.end()) Refuse(kKeyMissing);
        plain.Blob(it->second.Encode());
    } else if (cls == 1 || cls == 2) {
        if (index < 1 || index > AsymmetricLimit()) Refuse(status::kBadIndex);
        auto it = asymmetric_.find({cls, index});
        if (it == asymmetric_.end()) Refuse(kKeyMissing);
        plain.Blob(it->second.Encode());
    } else {
        Refuse(status::kBadContent);
    }
    Secret body = plain.Take();
    Secret padded = Pad(body, 16);
    OPENSSL_cleanse(body.data(), body.size());
    Secret key = SealingKey(c.backupKey, deviceSecret_);
    // The plaintext is padded to 16 bytes and sealed with SM4-ECB under the sealing key.
    Secret sealed = EcbEncrypt(BlockCipher::kSm4, View(key), View(padded));
    Writer rec;
    rec.Text(kRecordMagic).U8(cls).Be32(index).Blob(View(sealed));
    // MAC: the first 16 bytes of SM3 over the sealing key and the record so far, covering magic,
    // class, index and sealed body.
    Secret mac = Sm3(Concat({View(key), rec.bytes()}));
    rec.Put(ByteView(mac).first(16));
    Writer out;
    out.Blob(rec.bytes());
    return {status::kOk, out.Take()};
}

Reply Machine::BeginKeyRestore(Connection& c, Reader& r) {
    r.End();
    c.backupKey.clear();
    c.backupOpen = false;
    c.restoreOpen = true;
    c.loadedShares.clear();
    return {};
}

Reply Machine::LoadBackupKeyShare(Connection& c, Reader& r) {
    uint8_t k = r.U8();
    ByteView share = r.Take(16);
    ByteView tag = r.Take(8);
    uint8_t flag = r.U8();
    r.End();
    if (k < 1 || k > 3) Refuse(status::kBackupShareNumber);
    if (!c.restoreOpen) Refuse(kNoBackupKey);
    // The first share read opens the rebuild (flag 0), each later one joins it (flag 2).
    if (flag != 0 && flag != 2) Refuse(status::kBadContent);
    if (flag == 2 && c.loadedShares.empty()) Refuse(status::kBadContent);
    // Flag 0 discards any earlier shares and key, so a new rebuild always starts clean.
    if (flag == 0) {
        c.loadedShares.clear();
        c.backupKey.clear();
    }
    Writer w;
    // 1: the share is taken; 0: it is one already read, or it does not belong with the one before.
    if (c.loadedShares.count(k) != 0) {
        w.U8(0);
        return {status::kOk, w.Take()};
    }
    for (const auto& [other, value] : c.loadedShares) {
        // Lagrange interpolation at 0, where subtraction is XOR. For shares 1 and 2, s1 = K^a and
        // s2 = K^2a, denom = 3^-1, and s2·3^-1 ^ s1·2·3^-1 = 3^-1·(3K) = K.
        uint8_t denom = GfInv(static_cast<uint8_t>(other ^ k));
        uint8_t li = GfMul(other, denom);
        uint8_t lj = GfMul(k, denom);
        Secret key(16);
        for (std::size_t i = 0; i < 16; ++i) {
            key[i] = static_cast<uint8_t>(GfMul(share[i], li) ^ GfMul(value.first[i], lj));
        }
        // Both the rebuilt key's tag and the earlier share's tag must match this share's tag;
        // otherwise the share is not taken.
        if (!SameBytes(ShareTag(key), tag) || !SameBytes(value.second, tag)) {
            w.U8(0);
            return {status::kOk, w.Take()};
        }
        c.backupKey = std::move(key);
        // One earlier share is enough to rebuild. The loop uses the lowest-numbered share stored.
        break;
    }
    // A first share is only stored; backupKey is set once two shares agree.
    c.loadedShares[k] = {ToSecret(share), Bytes(tag.begin(), tag.end())};
    w.U8(1);
    return {status::kOk, w.Take()};
}

Reply Machine::RestoreRecord(Connection& c, ByteView record, std::optional<uint32_t> target) {
    if (!c.restoreOpen || c.backupKey.empty()) Refuse(kNoBackupKey);
    // The record is opaque to the console, so a damaged one is a record that fails its check, not
    // a malformed request, wherever the damage lies.
    uint8_t cls = 0;
    uint32_t index = 0;
    ByteView sealed, mac;
    // Parsing happens inside try so that any Refusal from the reader becomes kRestoreCheckFailed.
    try {
        Reader r(record);
        if (r.Text(4) != kRecordMagic) Refuse(status::kRestoreCheckFailed);
        cls = r.U8();
        index = r.Be32();
        sealed = r.Take(r.Be32());
        mac = r.Take(16);
        r.End();
    } catch (const Refusal&) {
        Refuse(status::kRestoreCheckFailed);
    }
    Secret key = SealingKey(c.backupKey, deviceSecret_);
    // The MAC covers everything except its own last 16 bytes; parsing has already shown the record
    // holds at least those.
    Secret expected = Sm3(Concat({View(key), record.first(record.size() - 16)}));
    if (!SameBytes(ByteView(expected).first(16), mac)) Refuse(status::kRestoreCheckFailed);
    // Decryption happens only after the MAC matches.
    Secret plain = EcbDecrypt(BlockCipher::kSm4, View(key), sealed);
    auto body = Unpad(View(plain), 16);
    if (!body) Refuse(status::kRestoreCheckFailed);
    RecordReader br(View(*body));
    // The sealed body must name the same class and index as the record header.
    if (br.U8() != cls || br.Be32() != index) Refuse(status::kRestoreCheckFailed);
    ByteView inner = br.Blob();
    // Without a target the key goes back to its original index; RestoreKeyFromUkey supplies its
    // own.
    uint32_t to = target.value_or(index);
    Batch b;
    // Class 0 restores a symmetric slot; any other class restores as an asymmetric key under that
    // class.
    if (cls == 0) {
        if (to < 1 || to > kSymmetricSlots) Refuse(status::kBadIndex);
        SymmetricKey k = SymmetricKey::Decode(inner);
        b.Put("sym/" + Decimal(to, 4), k.Encode());
        Commit(b);
        symmetric_[to] = std::move(k);
    } else {
        if (to < 1 || to > AsymmetricLimit()) Refuse(status::kBadIndex);
        AsymmetricKey k = AsymmetricKey::Decode(inner);
        b.Put("asym/" + std::to_string(cls) + "/" + Decimal(to, 4), k.Encode());
        Commit(b);
        asymmetric_[{cls, to}] = std::move(k);
    }
    return {};
}

Reply Machine::ImportBackupKey(Connection& c, Reader& r) {
    ByteView record = r.Take(r.Be32());
    r.End();
    return RestoreRecord(c, record, std::nullopt);
}

Reply Machine::RestoreKeyFromUkey(Connection& c, Reader& r) {
    uint32_t index = r.Digits(4);
    ByteView record = r.Take(r.Be32());
    r.End();
    return RestoreRecord(c, record, index);
}

Reply Machine::EndKeyRestore(Connection& c, Reader& r) {
    r.End();
    if (!c.restoreOpen) Refuse(kNoBackupKey);
    // Clears the rebuilt key and shares so that nothing restores after the restore ends.
    c.backupKey.clear();
    c.restoreOpen = false;
    c.loadedShares.clear();
    return {};
}

}  // namespace qtxsim
