/*
 * Computes the SM2 key-exchange result for either role from one side's static and ephemeral keys
 * and the peer's public halves. Depending on the role, the inputs are arranged so that Z_A, Z_B,
 * R_A and R_B always mean initiator and responder. The private scalar t and the peer's combined
 * public point give the shared point U. U with Z_A and Z_B feeds the KDF for the agreed key, and
 * U's y coordinate with the inner hash gives both confirmation values, which ExchangeResult then
 * sends and checks.
 */
#include "sim/crypto/sm2_exchange.h"

#include "sim/crypto/ossl.h"

namespace simcrypto {

using namespace detail;

namespace {

// xbar = 2^w + (x mod 2^w), w = ceil(ceil(log2 n) / 2) - 1.
Bn XBar(ByteView x, const BIGNUM* n) {
    // BN_mask_bits keeps the low w bits and BN_set_bit adds 2^w. For a 256-bit order, w =
    // (256+1)/2 - 1 = 127, so xbar = 2^127 + (x mod 2^127).
    Bn v = BnFrom(x);
    const int w = (BN_num_bits(n) + 1) / 2 - 1;
    if (!v || BN_mask_bits(v.get(), w) != 1 || BN_set_bit(v.get(), w) != 1) return nullptr;
    return v;
}

}  // namespace

// Compares against the value the other role sends: the initiator expects s_b and the responder
// expects s_a. An empty expected value never matches, and the comparison time does not depend on
// where the bytes differ.
bool ExchangeResult::CheckPeer(ByteView received) const {
    const Bytes& expected = role == ExchangeRole::kInitiator ? s_b : s_a;
    return received.size() == expected.size() && !expected.empty() &&
           CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

Result<ExchangeResult> Sm2Exchange(ExchangeRole role, const ExchangeParty& own, const ExchangeParty& peer,
                                   std::size_t key_len) {
    // All four keys must be non-empty before any curve or length check, and only own's keys need
    // their private halves.
    if (own.key.empty() || own.ephemeral.empty() || peer.key.empty() || peer.ephemeral.empty()) {
        return Error::kBadKey;
    }
    if (!own.key.HasPrivate() || !own.ephemeral.HasPrivate()) return Error::kNoPrivateKey;
    const Curve curve = own.key.curve();
    if (own.ephemeral.curve() != curve || peer.key.curve() != curve || peer.ephemeral.curve() != curve) {
        return Error::kUnsupportedCurve;
    }
    if (key_len == 0 || key_len > kMaxExchangeKeyLen) return Error::kBadLength;

    auto ownZ = ComputeZ(own.key, own.id);
    auto peerZ = ComputeZ(peer.key, peer.id);
    if (!ownZ) return ownZ.error();
    if (!peerZ) return peerZ.error();
    // ra and rb are chosen by role, so both sides hash the same ordered inner input.
    const bool initiator = role == ExchangeRole::kInitiator;
    const Bytes& za = initiator ? *ownZ : *peerZ;
    const Bytes& zb = initiator ? *peerZ : *ownZ;
    const Sm2Key& ra = initiator ? own.ephemeral : peer.ephemeral;
    const Sm2Key& rb = initiator ? peer.ephemeral : own.ephemeral;

    const EC_GROUP* g = GroupOf(curve);
    BnCtx ctx(BN_CTX_new());
    if (g == nullptr || !ctx) return Error::kInternal;
    const BIGNUM* n = EC_GROUP_get0_order(g);

    // t = (d + xbar * r) mod n
    Bn d = PrivateBn(own.key), r = PrivateBn(own.ephemeral);
    Bn ownXBar = XBar(own.ephemeral.PublicX(), n), peerXBar = XBar(peer.ephemeral.PublicX(), n);
    Bn t(BN_secure_new());
    if (!d || !r || !ownXBar || !peerXBar || !t) return Error::kInternal;
    // t is the secret product, so it sits in the secure heap with the constant-time flag set
    // before any arithmetic runs on it.
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    // The cofactor multiply comes after the mod-n reduction, so t already holds h*t and the later
    // point multiplication needs no separate cofactor step.
    if (BN_mod_mul(t.get(), ownXBar.get(), r.get(), n, ctx.get()) != 1 ||
        BN_mod_add(t.get(), d.get(), t.get(), n, ctx.get()) != 1 ||
        BN_mul(t.get(), t.get(), EC_GROUP_get0_cofactor(g), ctx.get()) != 1) {
        return Error::kInternal;
    }

    // U = [h*t](P_peer + [xbar_peer] R_peer)
    Point p = DecodePoint(curve, peer.key.PublicX(), peer.key.PublicY(), ctx.get());
    // The peer's points are re-decoded rather than trusted, so an off-curve or infinite point ends
    // the exchange with kBadPoint.
    Point rp = DecodePoint(curve, peer.ephemeral.PublicX(), peer.ephemeral.PublicY(), ctx.get());
    if (!p || !rp) return Error::kBadPoint;
    Point q(EC_POINT_new(g)), u(EC_POINT_new(g));
    if (!q || !u || EC_POINT_mul(g, q.get(), nullptr, rp.get(), peerXBar.get(), ctx.get()) != 1 ||
        EC_POINT_add(g, q.get(), q.get(), p.get(), ctx.get()) != 1 ||
        EC_POINT_mul(g, u.get(), nullptr, q.get(), t.get(), ctx.get()) != 1) {
        return Error::kInternal;
    }
    // A shared point at infinity has no coordinates to derive a key from and is refused.
    if (EC_POINT_is_at_infinity(g, u.get())) return Error::kBadPoint;

    SecretBytes shared(2 * kSm2CoordSize);  // xU || yU
    if (!EncodePoint(curve, u.get(), shared.data(), shared.data() + kSm2CoordSize, ctx.get())) {
        return Error::kInternal;
    }
    const ByteView xu = ByteView(shared).first(kSm2CoordSize);
    const ByteView yu = ByteView(shared).subspan(kSm2CoordSize);

    // The KDF input is xU || yU || Z_A || Z_B, in that order regardless of role.
    SecretBytes kdfIn(shared.begin(), shared.end());
    kdfIn.insert(kdfIn.end(), za.begin(), za.end());
    kdfIn.insert(kdfIn.end(), zb.begin(), zb.end());
    auto key = Kdf(kdfIn, key_len);
    if (!key) return key.error();

    // inner binds xU, both Z values and both ephemeral points. The two confirmations differ only
    // by the leading tag, 02 for S_B and 03 for S_A.
    const Bytes inner = Sm3({xu, za, zb, ra.PublicX(), ra.PublicY(), rb.PublicX(), rb.PublicY()});
    static constexpr uint8_t kTagB = 0x02, kTagA = 0x03;
    ExchangeResult out;
    out.role = role;
    out.key = std::move(*key);
    out.s_b = Sm3({ByteView(&kTagB, 1), yu, inner});
    out.s_a = Sm3({ByteView(&kTagA, 1), yu, inner});
    return out;
}

}  // namespace simcrypto
