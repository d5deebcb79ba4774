// SM2 over OpenSSL: key pairs, the identity digest Z, signatures, encryption and the conversions
// between the raw layouts tokens and machines exchange and the DER that OpenSSL speaks. The key
// exchange is in sm2_exchange.h.
//
// No exception leaves these functions: each failure is a Result with its Error, or false. Every
// function may run on several threads at once, and a key may be shared between them read-only.
#pragma once

#include <openssl/types.h>

#include <array>
#include <string_view>

#include "sim/crypto/sm.h"
#include "sim/crypto/types.h"

namespace simcrypto {

// kRecommended is sm2p256v1, the curve of every real token and machine. kTest is the example
// curve of the standard's annexes: it has key pairs, Z, the KDF and the key exchange, but no
// signature or encryption (OpenSSL accepts SM2 keys on its own curve only), which give
// kUnsupportedCurve there.
enum class Curve { kRecommended, kTest };

inline constexpr std::size_t kSm2CoordSize = 32;
inline constexpr std::size_t kSm2PointSize = 65;      // 04 || x || y
inline constexpr std::size_t kSm2SignatureSize = 64;  // r || s
inline constexpr std::size_t kSm2CipherOverhead = kSm2PointSize + kSm3Size;  // C1 and C3

// The identifier used when none is agreed: "1234567812345678".
inline constexpr std::array<uint8_t, 16> kDefaultIdBytes = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                            '1', '2', '3', '4', '5', '6', '7', '8'};
inline constexpr ByteView kDefaultId{kDefaultIdBytes};

// Identifier bytes of a text identifier.
inline ByteView IdOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class Sm2Key;
namespace detail {
EVP_PKEY* PkeyOf(const Sm2Key& key);
}

// A key pair, or the public half alone. Copies share the underlying OpenSSL key; the private
// value is wiped when the last copy goes. A default-constructed key is empty and every operation
// on it fails with kBadKey.
class Sm2Key {
public:
    Sm2Key() = default;

    static Result<Sm2Key> Generate(Curve curve = Curve::kRecommended);
    // d: 32 bytes, 1 <= d <= n-2 (the signature needs 1+d invertible). The public point is d*G.
    static Result<Sm2Key> FromPrivate(ByteView d, Curve curve = Curve::kRecommended);
    // d with its public point; kBadKey if the point is not d*G.
    static Result<Sm2Key> FromKeyPair(ByteView d, ByteView x, ByteView y,
                                      Curve curve = Curve::kRecommended);
    // x, y: 32 bytes each; kBadPoint unless on the curve.
    static Result<Sm2Key> FromPublic(ByteView x, ByteView y, Curve curve = Curve::kRecommended);
    // 04 || x || y (65 bytes) or x || y (64 bytes).
    static Result<Sm2Key> FromPublicPoint(ByteView point, Curve curve = Curve::kRecommended);

    bool empty() const { return x_.empty(); }
    bool HasPrivate() const { return !d_.empty(); }
    Curve curve() const { return curve_; }

    const Bytes& PublicX() const { return x_; }
    const Bytes& PublicY() const { return y_; }
    Bytes PublicPoint() const;  // 04 || x || y; empty for an empty key
    SecretBytes PrivateKey() const { return d_; }
    Sm2Key PublicOnly() const;

private:
    friend EVP_PKEY* detail::PkeyOf(const Sm2Key& key);
    static Result<Sm2Key> Build(Curve curve, SecretBytes d, Bytes x, Bytes y);

    Curve curve_ = Curve::kRecommended;
    SecretBytes d_;
    Bytes x_, y_;
    std::shared_ptr<EVP_PKEY> pkey_;  // recommended curve only
};

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of the key's public half. The identifier
// may be at most 8191 bytes (ENTL is its length in bits on two bytes).
Result<Bytes> ComputeZ(const Sm2Key& key, ByteView id = kDefaultId);
// e = SM3(Z || message).
Result<Bytes> ComputeE(const Sm2Key& key, ByteView message, ByteView id = kDefaultId);

// Signature r || s (32 bytes each) of message under the identifier: e = SM3(Z || message), then
// the signature of e.
Result<Bytes> Sign(const Sm2Key& key, ByteView message, ByteView id = kDefaultId);
// Signature of a 32-byte digest taken as e as it stands (no Z), as a token's "sign this hash".
Result<Bytes> SignDigest(const Sm2Key& key, ByteView digest);
// False for a wrong signature as for any bad input.
bool Verify(const Sm2Key& key, ByteView message, ByteView signature, ByteView id = kDefaultId);
bool VerifyDigest(const Sm2Key& key, ByteView digest, ByteView signature);

// r || s <-> DER ECDSA-Sig-Value. Both r and s must lie in [1, n-1].
Result<Bytes> SignatureToDer(ByteView signature);
Result<Bytes> SignatureFromDer(ByteView der);

// Encryption in the raw C1 || C3 || C2 layout: C1 = 04 || x || y (65 bytes), C3 the 32-byte
// SM3 check value, C2 as long as the plaintext. The plaintext must not be empty.
Result<Bytes> Encrypt(const Sm2Key& key, ByteView plaintext);
// kBadPoint for a C1 off the curve, kDecryptFailed when C3 does not match.
Result<SecretBytes> Decrypt(const Sm2Key& key, ByteView ciphertext);

// C1 || C3 || C2 <-> the DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
// that OpenSSL produces and takes.
Result<Bytes> CipherToDer(ByteView ciphertext);
Result<Bytes> CipherFromDer(ByteView der);

// The fields of a token's ECC cipher blob: x and y of C1 (32 bytes each; a blob left-pads them to
// 64), hash = C3, cipher = C2.
struct EccCipherFields {
    Bytes x, y, hash, cipher;
};
Result<EccCipherFields> ToEccCipherFields(ByteView ciphertext);
// Accepts x and y of 32 bytes, or of 64 with 32 leading zero bytes as a blob carries them.
Result<Bytes> FromEccCipherFields(const EccCipherFields& fields);

}  // namespace simcrypto
