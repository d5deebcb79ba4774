// SM2 key pairs in containers: generation, import, signatures, encryption and the responder's side
// of the key agreement.
#include <openssl/crypto.h>

#include <cstring>

#include "sim/crypto/sm2_exchange.h"
#include "sim/token/card.h"
#include "sim/token/card_internal.h"

namespace ukeysim {

using simcrypto::Sm2Key;

simcrypto::Result<Sm2Key> KeyOf(const EccKeyPair& pair) {
    return Sm2Key::FromKeyPair({pair.d.data(), pair.d.size()}, pair.x, pair.y);
}

EccKeyPair PairOf(const Sm2Key& key) {
    return EccKeyPair{key.PrivateKey(), key.PublicX(), key.PublicY()};
}

namespace {

// Public key in token form: bit length (256), X, Y.
simcrypto::Result<Sm2Key> ReadPublic(FieldReader& r) {
    const uint32_t bits = r.U32();
    ByteView x = r.Take(32);
    ByteView y = r.Take(32);
    if (!r.ok() || bits != 256) return simcrypto::Error::kBadLength;
    return Sm2Key::FromPublic(x, y);
}

template <class Buffer>
void PutPublic(Buffer& out, const Bytes& x, const Bytes& y) {
    Put32(out, 256);
    Append(out, x);
    Append(out, y);
}

// C1 || C3 || C2 as the token answers it: bit length, 04, X, Y, HASH, cipher length, cipher.
Bytes TokenCipher(const Bytes& raw) {
    Bytes out;
    Put32(out, 256);
    Append(out, ByteView(raw).subspan(0, 65));
    Append(out, ByteView(raw).subspan(65, 32));
    Put32(out, static_cast<uint32_t>(raw.size() - 97));
    Append(out, ByteView(raw).subspan(97));
    return out;
}

// The reverse; false unless the layout is exact.
bool RawCipher(ByteView token, Bytes& raw) {
    FieldReader r(token);
    const uint32_t bits = r.U32();
    ByteView point = r.Take(65);
    ByteView hash = r.Take(32);
    ByteView cipher = r.Take(r.U32());
    if (!r.done() || bits != 256 || point[0] != 0x04 || cipher.empty()) return false;
    raw.clear();
    Append(raw, point);
    Append(raw, hash);
    Append(raw, cipher);
    return true;
}

uint16_t SwOf(simcrypto::Error e) {
    switch (e) {
        case simcrypto::Error::kBadLength: return sw::kWrongLength;
        case simcrypto::Error::kBadPoint:
        case simcrypto::Error::kBadKey:
        case simcrypto::Error::kBadEncoding: return sw::kBadData;
        case simcrypto::Error::kDecryptFailed: return sw::kDataInvalid;
        default: return sw::kMemoryFailure;
    }
}

// An ECCCIPHERBLOB as SKF callers hold it: X and Y right-aligned in 64 bytes each, HASH (32),
// CipherLen (4, little-endian as the host stores it), the cipher.
bool RawCipherFromBlob(ByteView blob, Bytes& raw) {
    if (blob.size() < 64 + 64 + 32 + 4) return false;
    const ByteView x = blob.subspan(0, 64), y = blob.subspan(64, 64);
    for (std::size_t i = 0; i < 32; ++i)
        if (x[i] || y[i]) return false;
    const uint32_t len = static_cast<uint32_t>(blob[160]) | static_cast<uint32_t>(blob[161]) << 8 |
                         static_cast<uint32_t>(blob[162]) << 16 | static_cast<uint32_t>(blob[163]) << 24;
    if (len == 0 || len > blob.size() - 164) return false;
    raw = {0x04};
    Append(raw, x.subspan(32));
    Append(raw, y.subspan(32));
    Append(raw, blob.subspan(128, 32));
    Append(raw, blob.subspan(164, len));
    return true;
}

}  // namespace

// Resolves APP and CON at the head of a command.
#define RESOLVE_CONTAINER(r, app, con)                                           \
    const uint16_t app##_id = (r).U16();                                         \
    const uint16_t con##_id = (r).U16();                                         \
    if (!(r).ok()) return Answer{sw::kWrongLength, {}};                          \
    Application* app = FindApp(app##_id);                                       \
    if (!app) return Answer{sw::kAppNotFound, {}};                               \
    Container* con = FindContainer(*app, con##_id);                              \
    if (!con) return Answer{sw::kContainerNotFound, {}};

Card::Answer Card::GenEccKeyPair(const CommandApdu& c) {
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    const uint32_t bits = r.U32();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (bits != 256) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    auto key = Sm2Key::Generate();
    if (!key) return Answer{sw::kMemoryFailure, {}};
    con->sign = PairOf(*key);
    Changed();
    Answer a;
    Append(a.data, key->PublicX());
    Append(a.data, key->PublicY());
    return a;
}

// The enveloped pair: version, symmetric algorithm, bit length, the private key (64 bytes, the
// value right-aligned) encrypted under a symmetric key, the public key, and the symmetric key
// encrypted to the container's signing key. It becomes the container's exchange pair.
Card::Answer Card::ImportEnvelopedKeyPair(const CommandApdu& c) {
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    r.U32();  // version
    const uint32_t algorithm = r.U32();
    const uint32_t bits = r.U32();
    ByteView encrypted = r.Take(64);
    auto pub = ReadPublic(r);
    ByteView wrapped = r.Rest();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!pub) return Answer{SwOf(pub.error()), {}};
    if (bits != 256 || (algorithm != 0x401 && algorithm != 0x402)) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    if (!con->sign) return Answer{sw::kKeyNotFound, {}};
    Bytes raw;
    if (!RawCipher(wrapped, raw)) return Answer{sw::kBadData, {}};
    auto signer = KeyOf(*con->sign);
    if (!signer) return Answer{SwOf(signer.error()), {}};
    auto sym = simcrypto::Decrypt(*signer, raw);
    if (!sym) return Answer{SwOf(sym.error()), {}};
    if (sym->size() != 16) return Answer{sw::kDataInvalid, {}};
    // Both ECB and CBC envelopes are taken with a zero IV: one block chain per 64-byte field.
    auto plain = algorithm == 0x401 ? simcrypto::Sm4EcbDecrypt({sym->data(), 16}, encrypted)
                                    : simcrypto::Sm4CbcDecrypt({sym->data(), 16}, Bytes(16, 0), encrypted);
    if (!plain) return Answer{SwOf(plain.error()), {}};
    auto pair = Sm2Key::FromKeyPair({plain->data() + 32, 32}, pub->PublicX(), pub->PublicY());
    if (!pair) return Answer{sw::kDataInvalid, {}};
    con->exchange = PairOf(*pair);
    Changed();
    return {};
}

// A pair in clear: bit length, X (64), Y (64), d (64), each value right-aligned. P1 1 makes it the
// signing pair, 0 the exchange pair.
Card::Answer Card::ImportExtEccKeyPair(const CommandApdu& c) {
    if (c.p1 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    const uint32_t bits = r.U32();
    ByteView x = r.Take(64), y = r.Take(64), d = r.Take(64);
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (bits != 256) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    auto pair = Sm2Key::FromKeyPair(d.subspan(32), x.subspan(32), y.subspan(32));
    if (!pair) return Answer{sw::kBadData, {}};
    (c.p1 ? con->sign : con->exchange) = PairOf(*pair);
    Changed();
    return {};
}

Card::Answer Card::ExportPublicKey(const CommandApdu& c) {
    if (c.p1 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    const auto& pair = c.p1 ? con->sign : con->exchange;
    if (!pair) return Answer{sw::kKeyNotFound, {}};
    Answer a;
    PutPublic(a.data, pair->x, pair->y);
    return a;
}

Card::Answer Card::EccSign(const CommandApdu& c) {
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    ByteView digest = r.Take(32);
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    if (!con->sign) return Answer{sw::kKeyNotFound, {}};
    auto key = KeyOf(*con->sign);
    if (!key) return Answer{SwOf(key.error()), {}};
    auto sig = simcrypto::SignDigest(*key, digest);
    if (!sig) return Answer{SwOf(sig.error()), {}};
    Answer a;
    Put32(a.data, 256);
    Append(a.data, *sig);
    return a;
}

// The data is the 32-byte digest the signature was made over, as ECCSignData takes it.
Card::Answer Card::EccVerify(const CommandApdu& c) {
    FieldReader r(c.data);
    auto key = ReadPublic(r);
    ByteView data = r.Take(r.U32());
    ByteView sig = r.Take(64);
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!key) return Answer{SwOf(key.error()), {}};
    if (data.size() != 32) return Answer{sw::kWrongLength, {}};
    if (!simcrypto::VerifyDigest(*key, data, sig)) return Answer{sw::kVerifyFailed, {}};
    return {};
}

Card::Answer Card::EccEncrypt(const CommandApdu& c) {
    FieldReader r(c.data);
    auto key = ReadPublic(r);
    ByteView plain = r.Take(r.U32());
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!key) return Answer{SwOf(key.error()), {}};
    // The host's cipher blob holds at most 1024 cipher bytes.
    if (plain.empty() || plain.size() > 1024) return Answer{sw::kWrongLength, {}};
    auto cipher = simcrypto::Encrypt(*key, plain);
    if (!cipher) return Answer{SwOf(cipher.error()), {}};
    return Answer{sw::kOk, AnswerData(TokenCipher(*cipher))};
}

// P1 1 decrypts with the signing pair, 0 with the exchange pair.
Card::Answer Card::EccDecrypt(const CommandApdu& c) {
    if (c.p1 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    ByteView token = r.Take(r.U32());
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    Bytes raw;
    if (!RawCipher(token, raw)) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    const auto& pair = c.p1 ? con->sign : con->exchange;
    if (!pair) return Answer{sw::kKeyNotFound, {}};
    auto key = KeyOf(*pair);
    if (!key) return Answer{SwOf(key.error()), {}};
    auto plain = simcrypto::Decrypt(*key, raw);
    if (!plain) return Answer{SwOf(plain.error()), {}};
    return Answer{sw::kOk, std::move(*plain)};
}

// ECCExportSessionKey: a fresh key of the container, answered as its identifier (2 bytes) and the
// key encrypted to the given public key. ECCExportSessionKeyEx: an existing key, encrypted alone.
Card::Answer Card::ExportSessionKey(const CommandApdu& c, bool by_handle) {
    FieldReader r(c.data);
    uint16_t status = sw::kOk;
    SessionKey* existing = nullptr;
    uint16_t app_id = 0, con_id = 0;
    if (by_handle) {
        existing = FindKey(r, status);
        if (!existing) return Answer{status, {}};
    } else {
        app_id = r.U16();
        con_id = r.U16();
    }
    auto pub = ReadPublic(r);
    const uint32_t algorithm = by_handle ? existing->algorithm : r.U32();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!pub) return Answer{SwOf(pub.error()), {}};
    SecretBytes value;
    if (by_handle) {
        value = existing->key;
    } else {
        Application* app = FindApp(app_id);
        if (!app) return Answer{sw::kAppNotFound, {}};
        if (!FindContainer(*app, con_id)) return Answer{sw::kContainerNotFound, {}};
        const std::size_t n = SessionKeyBytes(algorithm);
        if (n == 0) return Answer{sw::kBadData, {}};
        value.resize(n);
        if (!simcrypto::FillRandom(value)) return Answer{sw::kMemoryFailure, {}};
    }
    auto cipher = simcrypto::Encrypt(*pub, {value.data(), value.size()});
    if (!cipher) return Answer{SwOf(cipher.error()), {}};
    Answer a;
    if (!by_handle) {
        const uint16_t id = AddSessionKey(app_id, con_id, algorithm, std::move(value), status);
        if (status != sw::kOk) return Answer{status, {}};
        Put16(a.data, id);
    }
    Append(a.data, TokenCipher(*cipher));
    return a;
}

// The responder's side of the SM2 key agreement. The container's static pair is its exchange pair,
// or its signing pair when it has none: a cipher machine knows an administrator only by the public
// key it registered, which is the signing key.
Card::Answer Card::AgreeKey(const CommandApdu& c) {
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    const uint32_t algorithm = r.U32();
    auto sponsor = ReadPublic(r);
    auto sponsor_temp = ReadPublic(r);
    ByteView sponsor_id = r.Take(r.U32());
    ByteView own_id = r.Take(r.U32());
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!sponsor) return Answer{SwOf(sponsor.error()), {}};
    if (!sponsor_temp) return Answer{SwOf(sponsor_temp.error()), {}};
    if (sponsor_id.size() > 8191 || own_id.size() > 8191) return Answer{sw::kBadData, {}};
    const std::size_t key_len = SessionKeyBytes(algorithm);
    if (key_len == 0) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    const auto& pair = con->exchange ? con->exchange : con->sign;
    if (!pair) return Answer{sw::kKeyNotFound, {}};
    auto own = KeyOf(*pair);
    if (!own) return Answer{SwOf(own.error()), {}};
    auto temp = Sm2Key::Generate();
    if (!temp) return Answer{sw::kMemoryFailure, {}};
    auto agreed = simcrypto::Sm2Exchange(simcrypto::ExchangeRole::kResponder, {*own, *temp, own_id},
                                         {*sponsor, *sponsor_temp, sponsor_id}, key_len);
    if (!agreed) return Answer{SwOf(agreed.error()), {}};
    uint16_t status = sw::kOk;
    const uint16_t id = AddSessionKey(app_id, con_id, algorithm, std::move(agreed->key), status);
    if (status != sw::kOk) return Answer{status, {}};
    Answer a;
    PutPublic(a.data, temp->PublicX(), temp->PublicY());
    Put32(a.data, id);
    return a;
}

// A session key sent encrypted to one of the container's pairs (P1 1 signing, 0 exchange), as a
// cipher in token form or as the caller's ECCCIPHERBLOB (the library passes the caller's bytes
// unchanged). Answers the key's identifier.
Card::Answer Card::ImportSessionKey(const CommandApdu& c) {
    if (c.p1 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    RESOLVE_CONTAINER(r, app, con)
    const uint32_t algorithm = r.U32();
    ByteView wrapped = r.Take(r.U32());
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    const std::size_t key_len = SessionKeyBytes(algorithm);
    if (key_len == 0) return Answer{sw::kBadData, {}};
    Bytes raw;
    if (!RawCipher(wrapped, raw) && !RawCipherFromBlob(wrapped, raw)) return Answer{sw::kBadData, {}};
    if (!UserLoggedIn(*app)) return Answer{sw::kNotLoggedIn, {}};
    const auto& pair = c.p1 ? con->sign : con->exchange;
    if (!pair) return Answer{sw::kKeyNotFound, {}};
    auto key = KeyOf(*pair);
    if (!key) return Answer{SwOf(key.error()), {}};
    auto value = simcrypto::Decrypt(*key, raw);
    if (!value) return Answer{SwOf(value.error()), {}};
    if (value->size() != key_len) return Answer{sw::kDataInvalid, {}};
    uint16_t status = sw::kOk;
    const uint16_t id = AddSessionKey(app_id, con_id, algorithm, std::move(*value), status);
    if (status != sw::kOk) return Answer{status, {}};
    Answer a;
    Put16(a.data, id);
    return a;
}

}  // namespace ukeysim
