// SM2 signatures and encryption over OpenSSL's SM2 key type, with the raw layouts converted here.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "sim/crypto/ossl.h"
#include "sim/crypto/sm2.h"

namespace simcrypto {

using namespace detail;

namespace {

// Deleter that hands an ECDSA_SIG back to OpenSSL, so the structure `d2i_ECDSA_SIG` allocates in
// SignatureFromDer is freed on every return path.
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

// ---- a little DER, enough for SEQUENCE { INTEGER, INTEGER, OCTET STRING, OCTET STRING } ----

void PutLength(Bytes& out, std::size_t len) {
    // Short form: a length below 128 is written as one byte.
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
        return;
    }
    // Long form: the length's bytes are collected least significant first, then written most
    // significant first after a count byte with the high bit set. For example, 300 (0x012C)
    // becomes 82 01 2C.
    uint8_t buf[sizeof(std::size_t)];
    int n = 0;
    for (std::size_t v = len; v != 0; v >>= 8) buf[n++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(buf[--n]);
}

// Appends one complete element: tag, definite length, then the content. The caller builds nested
// content into a separate buffer first, because the outer length must be known before the outer
// tag is written.
void PutTlv(Bytes& out, uint8_t tag, ByteView value) {
    out.push_back(tag);
    PutLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// A non-negative INTEGER from 32 big-endian bytes: minimal, with a 00 before a high bit.
void PutUnsigned(Bytes& out, ByteView be) {
    // Leading zero bytes are skipped but at least one byte is always kept, so an all-zero input
    // still encodes as the single byte 00. The input must not be empty, since `be[skip]` is read
    // unconditionally.
    std::size_t skip = 0;
    while (skip + 1 < be.size() && be[skip] == 0) ++skip;
    Bytes v;
    // A set top bit would make the value read as negative, so a 00 byte is added in front. For
    // example, 00 00 85 … (32 bytes) becomes 00 85 … (31 bytes).
    if (be[skip] & 0x80) v.push_back(0);
    v.insert(v.end(), be.begin() + skip, be.end());
    PutTlv(out, 0x02, v);
}

// Forward-only cursor over one buffer. Each successful Next consumes one element, and a failed
// call may leave the position partly advanced, so callers give up on the whole input at the first
// false. AtEnd lets callers reject trailing bytes.
class DerReader {
public:
    explicit DerReader(ByteView in) : in_(in) {}
    bool AtEnd() const { return pos_ == in_.size(); }

    // The content of the next element if it carries tag, with a definite length inside the input.
    bool Next(uint8_t tag, ByteView& value) {
        // At least a tag byte and a length byte must remain. The subtraction cannot wrap because
        // pos_ never passes in_.size().
        if (in_.size() - pos_ < 2 || in_[pos_] != tag) return false;
        ++pos_;
        std::size_t len = in_[pos_++];
        // Long form allows 1 to 4 length bytes. A count of zero (indefinite length) is rejected,
        // and so is a long form that decodes below 128, since that value should have used the
        // short form.
        if (len & 0x80) {
            const std::size_t n = len & 0x7F;
            if (n == 0 || n > 4 || in_.size() - pos_ < n) return false;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in_[pos_++];
            if (len < 0x80) return false;
        }
        // The content must lie wholly inside the remaining input, so a declared length larger than
        // the data fails here instead of reading past the end.
        if (in_.size() - pos_ < len) return false;
        value = in_.subspan(pos_, len);
        pos_ += len;
        return true;
    }

    // A non-negative INTEGER that fits 32 bytes, left-padded to 32.
    bool Unsigned32(uint8_t out[32]) {
        // Rejects a missing or empty INTEGER, a negative one (top bit set), and a non-minimal one
        // (00 followed by a byte without its top bit). After dropping the 00 sign byte, at most 32
        // bytes may remain, and they are right-aligned with zero padding in front. For example, 00
        // 9A … (33 bytes) becomes the 32 bytes 9A ….
        ByteView v;
        if (!Next(0x02, v) || v.empty() || (v[0] & 0x80)) return false;
        if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // not minimal
        if (v[0] == 0) v = v.subspan(1);
        if (v.size() > kSm2CoordSize) return false;
        std::fill(out, out + kSm2CoordSize - v.size(), 0);
        std::copy(v.begin(), v.end(), out + kSm2CoordSize - v.size());
        return true;
    }

private:
    ByteView in_;
    std::size_t pos_ = 0;
};

// True only for 1 <= v <= n-1, where n is the recommended curve's order. A missing group also
// gives false.
bool InOrderRange(const BIGNUM* v) {
    const BIGNUM* n = OrderOf(Curve::kRecommended);
    return n != nullptr && !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0;
}

// Shared preconditions for digest signing and verification. It returns an empty Bytes as the
// success marker, and callers only test its truth.
Result<Bytes> CheckedDigestKey(const Sm2Key& key, ByteView digest) {
    if (key.empty()) return Error::kBadKey;
    if (key.curve() != Curve::kRecommended) return Error::kUnsupportedCurve;
    if (digest.size() != kSm3Size) return Error::kBadLength;
    return Bytes{};
}

}  // namespace

// The two 32-byte halves are range-checked as integers before anything is encoded, so a zero or
// oversized r or s is reported as kBadEncoding and never reaches OpenSSL.
Result<Bytes> SignatureToDer(ByteView signature) {
    if (signature.size() != kSm2SignatureSize) return Error::kBadLength;
    Bn r = BnFrom(signature.first(32)), s = BnFrom(signature.subspan(32));
    if (!r || !s) return Error::kInternal;
    if (!InOrderRange(r.get()) || !InOrderRange(s.get())) return Error::kBadEncoding;
    Bytes der;
    Bytes body;
    PutUnsigned(body, signature.first(32));
    PutUnsigned(body, signature.subspan(32));
    PutTlv(der, 0x30, body);
    return der;
}

// d2i advances p over the bytes it parsed, so comparing p with the end of the input rejects any
// trailing data after the SEQUENCE. The range check then repeats SignatureToDer's rule, and each
// half is left-padded to exactly 32 bytes.
Result<Bytes> SignatureFromDer(ByteView der) {
    const unsigned char* p = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) return Error::kBadEncoding;
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    if (!InOrderRange(r) || !InOrderRange(s)) return Error::kBadEncoding;
    Bytes out(kSm2SignatureSize);
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        return Error::kBadEncoding;
    }
    return out;
}

// Both signing calls go to OpenSSL with the digest used as e as it stands. The first call, with a
// null buffer, only asks for the maximum DER size.
Result<Bytes> SignDigest(const Sm2Key& key, ByteView digest) {
    if (auto c = CheckedDigestKey(key, digest); !c) return c;
    if (!key.HasPrivate()) return Error::kNoPrivateKey;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, PkeyOf(key), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
        return Error::kInternal;
    }
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
        return Error::kInternal;
    }
    // The second call reports the actual DER length, which can be shorter than the maximum.
    // Trimming here keeps the full-consumption check in SignatureFromDer from seeing padding
    // bytes.
    der.resize(len);
    auto raw = SignatureFromDer(der);
    // OpenSSL's own DER failing to convert to r || s is treated as an internal fault rather than
    // an encoding error from the caller.
    if (!raw) return Error::kInternal;
    return raw;
}

// Every failure collapses to false: a bad key, a wrong digest length, an out-of-range r or s, or a
// context error. This means a caller cannot tell a malformed input from a wrong signature.
bool VerifyDigest(const Sm2Key& key, ByteView digest, ByteView signature) {
    if (!CheckedDigestKey(key, digest)) return false;
    auto der = SignatureToDer(signature);
    if (!der) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, PkeyOf(key), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest.data(), digest.size()) == 1;
}

// The identifier is folded in here rather than given to OpenSSL, which would otherwise default to
// an empty one.
Result<Bytes> Sign(const Sm2Key& key, ByteView message, ByteView id) {
    // Key and curve are checked before ComputeE, so an empty or test-curve key fails without
    // hashing the message first.
    if (key.empty()) return Error::kBadKey;
    if (key.curve() != Curve::kRecommended) return Error::kUnsupportedCurve;
    auto e = ComputeE(key, message, id);
    if (!e) return e;
    return SignDigest(key, *e);
}

// A failed Z or e computation, such as an identifier longer than 8191 bytes, reads as an invalid
// signature.
bool Verify(const Sm2Key& key, ByteView message, ByteView signature, ByteView id) {
    auto e = ComputeE(key, message, id);
    return e && VerifyDigest(key, *e, signature);
}

// Layout is x at offset 1, y at 33, C3 at 65, and C2 from 97 onward. Requiring the length to
// exceed 97 keeps C2 non-empty. For example, a 100-byte ciphertext gives a 3-byte C2. C1 is not
// checked against the curve here; Decrypt does that first.
Result<Bytes> CipherToDer(ByteView ciphertext) {
    if (ciphertext.size() <= kSm2CipherOverhead) return Error::kBadLength;
    if (ciphertext[0] != 0x04) return Error::kBadEncoding;
    Bytes body;
    PutUnsigned(body, ciphertext.subspan(1, 32));
    PutUnsigned(body, ciphertext.subspan(33, 32));
    PutTlv(body, 0x04, ciphertext.subspan(kSm2PointSize, kSm3Size));
    PutTlv(body, 0x04, ciphertext.subspan(kSm2CipherOverhead));
    Bytes der;
    PutTlv(der, 0x30, body);
    return der;
}

// Exactly one SEQUENCE with nothing after it, holding exactly four elements in order. x and y are
// written straight into the 97-byte prefix, C3 must be 32 bytes and goes at offset 65, and the
// non-empty C2 is appended.
Result<Bytes> CipherFromDer(ByteView der) {
    DerReader outer(der);
    ByteView body;
    if (!outer.Next(0x30, body) || !outer.AtEnd()) return Error::kBadEncoding;
    DerReader in(body);
    Bytes out(kSm2CipherOverhead);
    out[0] = 0x04;
    ByteView c3, c2;
    if (!in.Unsigned32(&out[1]) || !in.Unsigned32(&out[33]) || !in.Next(0x04, c3) ||
        c3.size() != kSm3Size || !in.Next(0x04, c2) || c2.empty() || !in.AtEnd()) {
        return Error::kBadEncoding;
    }
    std::copy(c3.begin(), c3.end(), out.begin() + kSm2PointSize);
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}

// An empty plaintext is refused before OpenSSL is reached. The size query, encrypt and trim steps
// follow SignDigest, and OpenSSL's DER is converted into raw C1 || C3 || C2.
Result<Bytes> Encrypt(const Sm2Key& key, ByteView plaintext) {
    if (key.empty()) return Error::kBadKey;
    if (key.curve() != Curve::kRecommended) return Error::kUnsupportedCurve;
    if (plaintext.empty()) return Error::kBadLength;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, PkeyOf(key), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) != 1) {
        return Error::kInternal;
    }
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plaintext.data(), plaintext.size()) != 1) {
        return Error::kInternal;
    }
    der.resize(len);
    auto raw = CipherFromDer(der);
    if (!raw) return Error::kInternal;
    return raw;
}

// C1 is validated here, before conversion, so an off-curve point is reported as kBadPoint. Only a
// failure of the final decrypt call is reported as kDecryptFailed.
Result<SecretBytes> Decrypt(const Sm2Key& key, ByteView ciphertext) {
    if (key.empty()) return Error::kBadKey;
    if (key.curve() != Curve::kRecommended) return Error::kUnsupportedCurve;
    if (!key.HasPrivate()) return Error::kNoPrivateKey;
    if (ciphertext.size() <= kSm2CipherOverhead) return Error::kBadLength;
    if (ciphertext[0] != 0x04) return Error::kBadPoint;
    BnCtx bctx(BN_CTX_new());
    if (!bctx) return Error::kInternal;
    // The decoded point is used only as a validity test and is discarded at once.
    if (!DecodePoint(key.curve(), ciphertext.subspan(1, 32), ciphertext.subspan(33, 32), bctx.get())) {
        return Error::kBadPoint;
    }
    auto der = CipherToDer(ciphertext);
    if (!der) return der.error();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, PkeyOf(key), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der->data(), der->size()) != 1) {
        return Error::kInternal;
    }
    // The plaintext buffer is SecretBytes; the size query gives an upper bound, and the buffer is
    // trimmed after the real length is known.
    SecretBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der->data(), der->size()) != 1) {
        return Error::kDecryptFailed;
    }
    out.resize(len);
    return out;
}

// Splits a raw ciphertext into owned copies, with x and y at 32 bytes each (not padded to 64). The
// same length and 04 checks as CipherToDer apply, but the point is not checked against the curve.
Result<EccCipherFields> ToEccCipherFields(ByteView ciphertext) {
    if (ciphertext.size() <= kSm2CipherOverhead) return Error::kBadLength;
    if (ciphertext[0] != 0x04) return Error::kBadEncoding;
    auto part = [&](std::size_t at, std::size_t len) {
        ByteView v = ciphertext.subspan(at, len);
        return Bytes(v.begin(), v.end());
    };
    return EccCipherFields{part(1, 32), part(33, 32), part(kSm2PointSize, kSm3Size),
                           part(kSm2CipherOverhead, ciphertext.size() - kSm2CipherOverhead)};
}

Result<Bytes> FromEccCipherFields(const EccCipherFields& fields) {
    // Each coordinate may be exactly 32 bytes, or 64 bytes whose first 32 are zero, in which case
    // only the last 32 are kept. For example, a 64-byte field with a non-zero byte at offset 5 is
    // rejected.
    auto coord = [](const Bytes& v, ByteView& out) {
        if (v.size() == 2 * kSm2CoordSize) {
            for (std::size_t i = 0; i < kSm2CoordSize; ++i) {
                if (v[i] != 0) return false;
            }
            out = ByteView(v).subspan(kSm2CoordSize);
            return true;
        }
        out = v;
        return v.size() == kSm2CoordSize;
    };
    ByteView x, y;
    // Every shape error, including an empty C2, is reported as kBadLength. The point is not
    // checked against the curve here.
    if (!coord(fields.x, x) || !coord(fields.y, y) || fields.hash.size() != kSm3Size ||
        fields.cipher.empty()) {
        return Error::kBadLength;
    }
    Bytes out;
    out.reserve(kSm2CipherOverhead + fields.cipher.size());
    out.push_back(0x04);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), fields.hash.begin(), fields.hash.end());
    out.insert(out.end(), fields.cipher.begin(), fields.cipher.end());
    return out;
}

}  // namespace simcrypto
