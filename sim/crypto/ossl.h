// Internal to the kit: owning handles for OpenSSL objects and the curve groups.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "sim/crypto/sm2.h"

namespace simcrypto::detail {

struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Bn NewBn() { return Bn(BN_new()); }
inline Bn BnFrom(ByteView bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The group of a curve, built once and then only read (OpenSSL's read-only use of a group is safe
// from several threads). Null only if OpenSSL could not build it.
const EC_GROUP* GroupOf(Curve curve);

// The order n of a curve (owned by the group).
inline const BIGNUM* OrderOf(Curve curve) { return EC_GROUP_get0_order(GroupOf(curve)); }

// Decodes x||y (32 bytes each) into a point of the curve; null unless it lies on the curve and is
// not the point at infinity.
Point DecodePoint(Curve curve, ByteView x, ByteView y, BN_CTX* ctx);

// Writes the affine coordinates of p as 32 bytes each.
bool EncodePoint(Curve curve, const EC_POINT* p, uint8_t x[32], uint8_t y[32], BN_CTX* ctx);

// A secret integer as a BIGNUM that is wiped when freed and used in constant time.
Bn SecretBn(ByteView d);

// The private half as a BIGNUM (wiped when freed); null for a public-only key.
Bn PrivateBn(const Sm2Key& key);

// The OpenSSL key of a recommended-curve key; null on the test curve.
EVP_PKEY* PkeyOf(const Sm2Key& key);

}  // namespace simcrypto::detail
