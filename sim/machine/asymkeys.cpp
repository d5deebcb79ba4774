// RSA and SM2/ECC key pairs: generation, the per-class maps, information and key PINs.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "sim/machine/asym.h"
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

// Raw reply codes passed to Refuse alongside the named status values.
constexpr uint32_t kKeyMissing = 45;
constexpr uint32_t kUnsupportedAlgorithm = 3;
constexpr uint32_t kBadModulus = 53;
constexpr uint32_t kBadExponent = 56;

// Deleter that lets Pkey free the EVP_PKEY on every exit, including the exits taken by Refuse.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Curve identifiers the console knows, mapped to the curves OpenSSL has. The others (the two old
// OSCCA curves and FRP256v1) are refused.
const char* CurveName(uint32_t curve) {
    // Several console codes share one OpenSSL curve: 2 and 409 both give prime192v1, and 4 and 415
    // give prime256v1. nullptr makes the caller refuse. Codes 7 and 1034 are handled by the
    // caller.
    switch (curve) {
        case 1: return "secp160r1";
        case 2: case 409: return "prime192v1";
        case 410: return "prime192v2";
        case 411: return "prime192v3";
        case 3: return "secp224r1";
        case 4: case 415: return "prime256v1";
        case 711: return "secp192k1";
        case 714: return "secp256k1";
        case 927: return "brainpoolP256r1";
        default: return nullptr;
    }
}

}  // namespace

// Private key as DER from i2d_PrivateKey. For class 1 the public key is i2d_PublicKey's DER. For
// other classes it is the encoded public key parameter, such as the octet-string point for EC or
// the raw key for X25519.
bool EncodeKeyPair(EVP_PKEY* pkey, AsymmetricKey& key) {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(pkey, &der);
    if (len <= 0) return false;
    key.privateKey.assign(der, der + len);
    // The DER copy OpenSSL allocated is wiped as well as freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    if (key.cls == 1) {
        unsigned char* pub = nullptr;
        int plen = i2d_PublicKey(pkey, &pub);
        if (plen <= 0) return false;
        key.publicKey.assign(pub, pub + plen);
        OPENSSL_free(pub);
        return true;
    }
    std::size_t plen = 0;
    // The first call, with a null buffer, only reports the size needed.
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &plen) != 1) {
        return false;
    }
    key.publicKey.resize(plen);
    return EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key.publicKey.data(), plen,
                                           &plen) == 1;
}

// The DER is padded to a multiple of 8 and then DES-ECB encrypted under the DMK.
Secret PrivateUnderLmk(const Secret& dmk, const Secret& der) {
    Secret padded = Pad(View(der), 8);
    return EcbEncrypt(BlockCipher::kDes, View(dmk), View(padded));
}

std::optional<Secret> PrivateFromLmk(const Secret& dmk, ByteView enc) {
    // The input must be a non-empty multiple of the 8-byte block. A padding that fails to check
    // gives nullopt through Unpad.
    if (enc.empty() || enc.size() % 8 != 0) return std::nullopt;
    Secret plain = EcbDecrypt(BlockCipher::kDes, View(dmk), enc);
    return Unpad(View(plain), 8);
}

uint8_t Machine::ReadAsymmetricClass(Reader& r) const {
    std::string_view t = r.Text(2);
    // "01" is class 1, which the RSA generator uses; "02" is class 2, which the SM2/ECC generator
    // uses.
    if (t == "01") return 1;
    if (t == "02") return 2;
    Refuse(status::kBadContent);
}

// Index 0 returns the pair without storing it. Otherwise the key goes to "asym/<cls>/<index>" and
// the map. The reply is the public key plus the private key under the DMK, with lengths as
// four-digit text or as blobs.
Reply Machine::StoreAsymmetric(uint32_t index, AsymmetricKey key, Writer& out, bool textLengths) {
    const Secret& dmk = RequireDmk();
    Secret wrapped = PrivateUnderLmk(dmk, key.privateKey);
    // Copied before key is moved into the map.
    Bytes pub = key.publicKey;
    if (index != 0) {
        key.updated = TimeText();
        Batch b;
        b.Put("asym/" + std::to_string(key.cls) + "/" + Decimal(index, 4), key.Encode());
        Commit(b);
        asymmetric_[{key.cls, index}] = std::move(key);
    }
    if (textLengths) {
        out.Text(Decimal(static_cast<uint32_t>(pub.size()), 4)).Put(pub);
        out.Text(Decimal(static_cast<uint32_t>(wrapped.size()), 4)).Put(View(wrapped));
    } else {
        out.Blob(pub).Blob(View(wrapped));
    }
    return {status::kOk, out.Take()};
}

Reply Machine::GenerateRsaKeyPair(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    uint32_t bits = r.Be32();
    uint32_t exponent = r.Be32();
    AsymmetricKey key;
    key.cls = 1;
    // The label is read only when the key is to be stored.
    if (index != 0) key.label = PaddedText(r.Text(LabelWidth()));
    r.End();
    if (index > AsymmetricLimit()) Refuse(status::kBadIndex);
    // The modulus must be 1024 to 4096 bits in whole bytes. For example, 2048 passes and 2047 is
    // refused.
    if (bits < 1024 || bits > 4096 || bits % 8 != 0) Refuse(kBadModulus);
    if (exponent != 3 && exponent != 65537) Refuse(kBadExponent);
    // Called before generation so a missing DMK is refused before any key is made. StoreAsymmetric
    // fetches it again.
    RequireDmk();
    Pkey pkey(GenerateRsa(bits, exponent));
    if (!pkey) Refuse(status::kCryptoFailed);
    key.bits = bits;
    key.exponent = exponent;
    if (!EncodeKeyPair(pkey.get(), key)) Refuse(status::kCryptoFailed);
    Writer w;
    return StoreAsymmetric(index, std::move(key), w, false);
}

Reply Machine::GenerateEccKeyPair(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    uint32_t curve = r.Be32();
    AsymmetricKey key;
    key.cls = 2;
    if (index != 0) key.label = PaddedText(r.Text(LabelWidth()));
    r.End();
    if (index > AsymmetricLimit()) Refuse(status::kBadIndex);
    RequireDmk();
    Pkey pkey;
    // 7 selects SM2 and 1034 selects X25519; any other code goes through CurveName.
    if (curve == 7) {
        pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    } else if (curve == 1034) {
        pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    } else if (const char* name = CurveName(curve)) {
        pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name));
    } else {
        Refuse(kUnsupportedAlgorithm);
    }
    if (!pkey) Refuse(status::kCryptoFailed);
    key.curve = curve;
    if (!EncodeKeyPair(pkey.get(), key)) Refuse(status::kCryptoFailed);
    Writer w;
    return StoreAsymmetric(index, std::move(key), w, false);
}

Reply Machine::DeleteAsymmetricKey(Connection&, Reader& r) {
    uint8_t cls = ReadAsymmetricClass(r);
    uint32_t index = r.Be32();
    r.End();
    if (index < 1 || index > AsymmetricLimit()) Refuse(status::kBadIndex);
    if (asymmetric_.count({cls, index}) == 0) Refuse(kKeyMissing);
    Batch b;
    b.Erase("asym/" + std::to_string(cls) + "/" + Decimal(index, 4));
    Commit(b);
    asymmetric_.erase({cls, index});
    return {};
}

Reply Machine::ClearAsymmetricKeys(Connection&, Reader& r) {
    r.End();
    Batch b;
    // Removes both classes from the store and then from memory.
    b.ErasePrefix("asym/");
    Commit(b);
    asymmetric_.clear();
    return {};
}

Reply Machine::GetAsymmetricKeyMap(Connection&, Reader& r) {
    uint8_t cls = ReadAsymmetricClass(r);
    r.End();
    // One bit per index, most significant bit first. Index 1 sets 0x80 in byte 0.
    Secret map(kAsymmetricSlotsWide / 8, 0);
    for (const auto& [id, key] : asymmetric_) {
        if (id.first != cls) continue;
        uint32_t bit = id.second - 1;
        map[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return {status::kOk, map};
}

namespace {

// Checks the range first and presence second, so an out-of-range index reports kBadIndex even when
// nothing is stored. The reference points into the map.
const AsymmetricKey& Find(const std::map<std::pair<uint8_t, uint32_t>, AsymmetricKey>& keys, uint8_t cls,
                          uint32_t index, uint32_t limit) {
    if (index < 1 || index > limit) Refuse(status::kBadIndex);
    auto it = keys.find({cls, index});
    if (it == keys.end()) Refuse(kKeyMissing);
    return it->second;
}

// Class 1 is described by bits and exponent, other classes by curve code.
void Describe(Writer& w, const AsymmetricKey& k) {
    if (k.cls == 1) {
        w.Be32(k.bits).Be32(k.exponent);
    } else {
        w.Be32(k.curve);
    }
}

}  // namespace

Reply Machine::GetAsymmetricKeyInfo(Connection&, Reader& r) {
    uint8_t cls = ReadAsymmetricClass(r);
    uint32_t index = r.Be32();
    r.End();
    const AsymmetricKey& k = Find(asymmetric_, cls, index, AsymmetricLimit());
    Writer w;
    Describe(w, k);
    // Label in a 16-wide field filled with '*', then the update time in a 20-wide field.
    w.Field(k.label, 16, '*').Field(k.updated, 20);
    return {status::kOk, w.Take()};
}

Reply Machine::GetAsymmetricKeyInfoEx(Connection&, Reader& r) {
    uint8_t cls = ReadAsymmetricClass(r);
    uint32_t index = r.Be32();
    r.End();
    const AsymmetricKey& k = Find(asymmetric_, cls, index, AsymmetricLimit());
    Writer w;
    Describe(w, k);
    // The extended form widens the label to 32 and adds 1 when a PIN is set or 2 when none is.
    w.Field(k.label, 32, '*').Field(k.updated, 20).Be32(k.pin.empty() ? 2 : 1);
    return {status::kOk, w.Take()};
}

Reply Machine::SetAsymmetricKeyPin(Connection&, Reader& r) {
    uint8_t cls = ReadAsymmetricClass(r);
    uint32_t index = r.Be32();
    std::string_view field = r.Text(16);  // sixteen '*': no PIN
    // The field's padding is trimmed, so sixteen '*' leaves an empty PIN, which clears it.
    Secret pin = ToSecret(View(field.substr(0, PaddedLength(field))));
    r.End();
    // A copy is changed and stored, then placed in the map.
    AsymmetricKey next = Find(asymmetric_, cls, index, AsymmetricLimit());
    next.pin = pin;
    Batch b;
    b.Put("asym/" + std::to_string(cls) + "/" + Decimal(index, 4), next.Encode());
    Commit(b);
    asymmetric_[{cls, index}] = std::move(next);
    return {};
}

}  // namespace qtxsim
