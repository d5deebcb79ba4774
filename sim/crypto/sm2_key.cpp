// SM2 key pairs, the curves and the identity digest Z.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>

#include "sim/crypto/ossl.h"
#include "sim/crypto/sm2.h"

namespace simcrypto {

namespace detail {

namespace {

// Holds the six curve parameters as hex text for BuildTestGroup to parse.
struct CurveHex {
    const char *p, *a, *b, *n, *gx, *gy;
};

// The example curve of the standard's annexes. Only tests and the vectors that use it need it.
constexpr CurveHex kTestCurve = {
    "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3",
    "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498",
    "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A",
    "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7",
    "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D",
    "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2",
};

// BN_hex2bn allocates into b only on success, so a parse failure leaves a null Bn for the caller's
// check.
Bn HexBn(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

// Builds a prime-field group from the text parameters with cofactor 1. The generator is set
// together with its order, and any failing step yields a null group.
Group BuildTestGroup() {
    const CurveHex& c = kTestCurve;
    Bn p = HexBn(c.p), a = HexBn(c.a), b = HexBn(c.b), n = HexBn(c.n), gx = HexBn(c.gx),
       gy = HexBn(c.gy), h(BN_new());
    BnCtx ctx(BN_CTX_new());
    if (!p || !a || !b || !n || !gx || !gy || !h || !ctx || BN_one(h.get()) != 1) return nullptr;
    Group g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!g) return nullptr;
    Point gen(EC_POINT_new(g.get()));
    if (!gen ||
        EC_POINT_set_affine_coordinates(g.get(), gen.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
        EC_GROUP_set_generator(g.get(), gen.get(), n.get(), h.get()) != 1) {
        return nullptr;
    }
    return g;
}

// Fails unless the value fits exactly 32 bytes, left-padded with zeros.
bool BnTo32(const BIGNUM* bn, uint8_t* out) { return BN_bn2binpad(bn, out, kSm2CoordSize) == 32; }

}  // namespace

// Each group is built once on first use, through thread-safe static initialisation. If
// construction fails, that curve's group stays null for the whole process, and every caller checks
// for it.
const EC_GROUP* GroupOf(Curve curve) {
    static const Group recommended(EC_GROUP_new_by_curve_name(NID_sm2));
    static const Group test = BuildTestGroup();
    return curve == Curve::kTest ? test.get() : recommended.get();
}

// Requires 32-byte coordinates, each strictly below the field prime p, forming a point that lies
// on the curve and is not at infinity. Null stands for any failure.
Point DecodePoint(Curve curve, ByteView x, ByteView y, BN_CTX* ctx) {
    const EC_GROUP* g = GroupOf(curve);
    if (g == nullptr || x.size() != kSm2CoordSize || y.size() != kSm2CoordSize) return nullptr;
    Bn bx = BnFrom(x), by = BnFrom(y), p = NewBn();
    if (!bx || !by || !p || EC_GROUP_get_curve(g, p.get(), nullptr, nullptr, ctx) != 1) return nullptr;
    // Coordinates must be field elements as written, not merely congruent to one.
    if (BN_cmp(bx.get(), p.get()) >= 0 || BN_cmp(by.get(), p.get()) >= 0) return nullptr;
    Point pt(EC_POINT_new(g));
    if (!pt || EC_POINT_set_affine_coordinates(g, pt.get(), bx.get(), by.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(g, pt.get(), ctx) != 1 || EC_POINT_is_at_infinity(g, pt.get())) {
        return nullptr;
    }
    return pt;
}

// Infinity has no affine coordinates and fails. Otherwise x and y each receive exactly 32
// big-endian bytes.
bool EncodePoint(Curve curve, const EC_POINT* p, uint8_t x[32], uint8_t y[32], BN_CTX* ctx) {
    const EC_GROUP* g = GroupOf(curve);
    Bn bx = NewBn(), by = NewBn();
    return g != nullptr && bx && by && !EC_POINT_is_at_infinity(g, p) &&
           EC_POINT_get_affine_coordinates(g, p, bx.get(), by.get(), ctx) == 1 &&
           BnTo32(bx.get(), x) && BnTo32(by.get(), y);
}

// Null for a public-only key; callers report that as an internal or no-private-key failure.
Bn PrivateBn(const Sm2Key& key) {
    if (!key.HasPrivate()) return nullptr;
    return SecretBn(key.PrivateKey());
}

// The scalar lives in OpenSSL's secure heap and is marked constant-time before any use.
Bn SecretBn(ByteView d) {
    Bn bn(BN_secure_new());
    if (!bn || BN_bin2bn(d.data(), static_cast<int>(d.size()), bn.get()) == nullptr) return nullptr;
    BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// Null for test-curve keys, which never get an OpenSSL key object.
EVP_PKEY* PkeyOf(const Sm2Key& key) { return key.pkey_.get(); }

}  // namespace detail

using namespace detail;

namespace {

// An OpenSSL key for the recommended curve, from raw values. OSSL_PARAM integers are native-endian,
// hence the reversed copy of d.
std::shared_ptr<EVP_PKEY> MakePkey(const SecretBytes& d, const Bytes& point) {
    // The private scalar is copied in reversed order on little-endian hosts because OSSL_PARAM BN
    // values are read in native byte order. The copy is wiped before returning.
    uint8_t le[kSm2CoordSize];
    const bool priv = !d.empty();
    if (priv) {
        if constexpr (std::endian::native == std::endian::little) {
            std::reverse_copy(d.begin(), d.end(), le);
        } else {
            std::copy(d.begin(), d.end(), le);
        }
    }
    // For a public-only key, the third entry is already the end marker, so OpenSSL sees only the
    // group name and the public point.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                          point.size()),
        priv ? OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, le, sizeof le) : OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
        EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    }
    // Wipes the native-order copy of d whether or not OpenSSL accepted the data. A rejected import
    // leaves pkey null, which Build reports as kInternal.
    OPENSSL_cleanse(le, sizeof le);
    return std::shared_ptr<EVP_PKEY>(pkey, PkeyFree{});
}

}  // namespace

// The checks run in order: decode any supplied point (kBadPoint), then length-check and
// range-check d, then either compare d*G with the supplied point (kBadKey) or fill x and y from
// d*G. A key with neither a point nor d ends with kBadKey. Only recommended-curve keys get an
// OpenSSL key object.
Result<Sm2Key> Sm2Key::Build(Curve curve, SecretBytes d, Bytes x, Bytes y) {
    const EC_GROUP* g = GroupOf(curve);
    BnCtx ctx(BN_CTX_new());
    if (g == nullptr || !ctx) return Error::kInternal;

    Point pub;
    // A point is decoded if either coordinate is given. A lone x or y fails DecodePoint's size
    // check and returns kBadPoint.
    if (!x.empty() || !y.empty()) {
        pub = DecodePoint(curve, x, y, ctx.get());
        if (!pub) return Error::kBadPoint;
    }
    if (!d.empty()) {
        if (d.size() != kSm2CoordSize) return Error::kBadLength;
        Bn dn = SecretBn(d);
        Bn limit(BN_dup(EC_GROUP_get0_order(g)));
        if (!dn || !limit || BN_sub_word(limit.get(), 1) != 1) return Error::kInternal;
        // 1 <= d <= n-2: a signature divides by 1+d.
        if (BN_is_zero(dn.get()) || BN_cmp(dn.get(), limit.get()) >= 0) return Error::kBadKey;
        Point derived(EC_POINT_new(g));
        if (!derived || EC_POINT_mul(g, derived.get(), dn.get(), nullptr, nullptr, ctx.get()) != 1) {
            return Error::kInternal;
        }
        if (pub) {
            if (EC_POINT_cmp(g, pub.get(), derived.get(), ctx.get()) != 0) return Error::kBadKey;
        } else {
            x.assign(kSm2CoordSize, 0);
            y.assign(kSm2CoordSize, 0);
            if (!EncodePoint(curve, derived.get(), x.data(), y.data(), ctx.get())) return Error::kInternal;
        }
    }
    // Catches the case with neither a private value nor a public point.
    if (x.empty()) return Error::kBadKey;

    Sm2Key key;
    key.curve_ = curve;
    key.d_ = std::move(d);
    key.x_ = std::move(x);
    key.y_ = std::move(y);
    if (curve == Curve::kRecommended) {
        key.pkey_ = MakePkey(key.d_, key.PublicPoint());
        if (!key.pkey_) return Error::kInternal;
    }
    return key;
}

// Draws the private value and hands it to Build with no point, so the public point is derived
// there.
Result<Sm2Key> Sm2Key::Generate(Curve curve) {
    const EC_GROUP* g = GroupOf(curve);
    if (g == nullptr) return Error::kInternal;
    // d uniform in [1, n-2].
    Bn range(BN_dup(EC_GROUP_get0_order(g)));
    Bn d(BN_secure_new());
    // BN_priv_rand_range draws from [0, n-3], and adding 1 moves that to [1, n-2], the same range
    // Build accepts.
    if (!range || !d || BN_sub_word(range.get(), 2) != 1 || BN_priv_rand_range(d.get(), range.get()) != 1 ||
        BN_add_word(d.get(), 1) != 1) {
        return Error::kInternal;
    }
    SecretBytes raw(kSm2CoordSize);
    // The raw value is left-padded to 32 bytes so Build's length check passes even when the scalar
    // has leading zero bytes.
    if (BN_bn2binpad(d.get(), raw.data(), kSm2CoordSize) != 32) return Error::kInternal;
    return Build(curve, std::move(raw), {}, {});
}

Result<Sm2Key> Sm2Key::FromPrivate(ByteView d, Curve curve) {
    if (d.size() != kSm2CoordSize) return Error::kBadLength;
    return Build(curve, SecretBytes(d.begin(), d.end()), {}, {});
}

Result<Sm2Key> Sm2Key::FromKeyPair(ByteView d, ByteView x, ByteView y, Curve curve) {
    if (d.size() != kSm2CoordSize || x.size() != kSm2CoordSize || y.size() != kSm2CoordSize) {
        return Error::kBadLength;
    }
    return Build(curve, SecretBytes(d.begin(), d.end()), Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end()));
}

Result<Sm2Key> Sm2Key::FromPublic(ByteView x, ByteView y, Curve curve) {
    if (x.size() != kSm2CoordSize || y.size() != kSm2CoordSize) return Error::kBadLength;
    return Build(curve, {}, Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end()));
}

// A 65-byte input must start with 04, and the prefix is then dropped. Any input that is not 64
// bytes after that step gets kBadLength.
Result<Sm2Key> Sm2Key::FromPublicPoint(ByteView point, Curve curve) {
    if (point.size() == kSm2PointSize) {
        if (point[0] != 0x04) return Error::kBadPoint;
        point = point.subspan(1);
    }
    if (point.size() != 2 * kSm2CoordSize) return Error::kBadLength;
    return FromPublic(point.first(kSm2CoordSize), point.subspan(kSm2CoordSize), curve);
}

Bytes Sm2Key::PublicPoint() const {
    if (empty()) return {};
    Bytes out;
    out.reserve(kSm2PointSize);
    out.push_back(0x04);
    out.insert(out.end(), x_.begin(), x_.end());
    out.insert(out.end(), y_.begin(), y_.end());
    return out;
}

// Rebuilds from the coordinates so the copy gets its own public-only OpenSSL key. A failure yields
// an empty key rather than an error.
Sm2Key Sm2Key::PublicOnly() const {
    if (empty()) return {};
    auto pub = Build(curve_, {}, x_, y_);
    return pub ? std::move(*pub) : Sm2Key{};
}

Result<Bytes> ComputeZ(const Sm2Key& key, ByteView id) {
    if (key.empty()) return Error::kBadKey;
    // ENTL is the identifier's length in bits on 16 bits, so at most 8191 bytes are allowed (8191
    // * 8 = 65528).
    if (id.size() > 0xFFFF / 8) return Error::kBadLength;
    const EC_GROUP* g = GroupOf(key.curve());
    BnCtx ctx(BN_CTX_new());
    Bn a = NewBn(), b = NewBn();
    if (g == nullptr || !ctx || !a || !b || EC_GROUP_get_curve(g, nullptr, a.get(), b.get(), ctx.get()) != 1) {
        return Error::kInternal;
    }
    uint8_t params[4][kSm2CoordSize];
    // a, b and the generator coordinates each go into fixed 32-byte slots in the hashed input; a
    // value that does not fit fails as kInternal.
    if (BN_bn2binpad(a.get(), params[0], 32) != 32 || BN_bn2binpad(b.get(), params[1], 32) != 32 ||
        !EncodePoint(key.curve(), EC_GROUP_get0_generator(g), params[2], params[3], ctx.get())) {
        return Error::kInternal;
    }
    // For example, the default 16-byte identifier gives 128 bits, which is ENTL 00 80.
    const uint16_t bits = static_cast<uint16_t>(id.size() * 8);
    const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    return Sm3({entl, id, params[0], params[1], params[2], params[3], key.PublicX(), key.PublicY()});
}

// An error from ComputeZ is passed through unchanged; otherwise e is SM3 over Z followed by the
// message.
Result<Bytes> ComputeE(const Sm2Key& key, ByteView message, ByteView id) {
    auto z = ComputeZ(key, id);
    if (!z) return z;
    return Sm3({*z, message});
}

}  // namespace simcrypto
