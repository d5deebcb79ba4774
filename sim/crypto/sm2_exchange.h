// The SM2 key exchange (GB/T 32918.3) in both roles, with the optional confirmation values.
//
// Each side holds its static key pair and a fresh ephemeral pair (r, R = r*G): make the ephemeral
// with Sm2Key::Generate, or with Sm2Key::FromPrivate for a fixed r. The initiator (A, the sponsor)
// sends R_A; the responder (B) answers with R_B and, optionally, S_B; the initiator may answer S_A.
// Z_A always belongs to the initiator and Z_B to the responder, whichever side computes.
#pragma once

#include "sim/crypto/sm2.h"

namespace simcrypto {

enum class ExchangeRole { kInitiator, kResponder };

// One side of the exchange. For the calling side both keys must hold their private halves; for the
// peer the public halves are enough.
struct ExchangeParty {
    const Sm2Key& key;
    const Sm2Key& ephemeral;
    ByteView id = kDefaultId;
};

struct ExchangeResult {
    ExchangeRole role = ExchangeRole::kInitiator;
    SecretBytes key;
    Bytes s_b;  // S_B = S_1 = SM3(02 || yU || inner): sent by the responder
    Bytes s_a;  // S_A = S_2 = SM3(03 || yU || inner): sent by the initiator

    // The confirmation this side sends, and the check of the one the peer sent (constant time).
    const Bytes& ToSend() const { return role == ExchangeRole::kInitiator ? s_a : s_b; }
    bool CheckPeer(ByteView received) const;
};

inline constexpr std::size_t kMaxExchangeKeyLen = 1024;

// The agreed key of key_len bytes (16 for an SM4 key; 1 to kMaxExchangeKeyLen) and both
// confirmation values. kNoPrivateKey if own's keys lack their private halves, kUnsupportedCurve if
// the four keys are not on one curve, kBadPoint if the shared point is at infinity.
Result<ExchangeResult> Sm2Exchange(ExchangeRole role, const ExchangeParty& own, const ExchangeParty& peer,
                                   std::size_t key_len);

}  // namespace simcrypto
