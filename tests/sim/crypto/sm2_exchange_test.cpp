/*
 * Checks the SM2 key exchange. For each vector, both roles must reproduce its Z values, its shared
 * key and both confirmation values. Randomly generated keys must agree at several key lengths, and
 * a confirmation must fail when altered, shortened or sent back to its sender. A mismatch of
 * identifiers gives different keys, and each bad input must map to its own error code. Every
 * exchange takes the own side with private static and ephemeral keys and the peer side with public
 * ones, with identifiers optional.
 */
#include "sim/crypto/sm2_exchange.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace simcrypto {
namespace {

using testsupport::Hex;

// Turns a vector's hex text into bytes; HexOf does the reverse for the secret key buffer.
Bytes FromHex(std::string_view hex) { return testsupport::Bytes(hex); }
std::string HexOf(const SecretBytes& v) { return Hex(v.data(), v.size()); }

// One exchange's inputs and expected outputs as hex: the two identifiers, each side's static and
// ephemeral keys as a private scalar and point coordinates, each side's Z, the shared key and the
// two confirmation values.
struct Vector {
    const char* name;
    Curve curve;
    const char *idA, *idB;
    const char *dA, *xA, *yA, *dB, *xB, *yB;
    const char *rA, *xRA, *yRA, *rB, *xRB, *yRB;
    const char *zA, *zB, *k, *sB, *sA;
};

const Vector kVectors[] = {
    {"recommended curve", Curve::kRecommended,
     "31323334353637383132333435363738", "31323334353637383132333435363738",
     "81EB26E941BB5AF16DF116495F90695272AE2CD63D6C4AE1678418BE48230029",
     "160E12897DF4EDB61DD812FEB96748FBD3CCF4FFE26AA6F6DB9540AF49C94232",
     "4A7DAD08BB9A459531694BEB20AA489D6649975E1BFCF8C4741B78B4B223007F",
     "785129917D45A9EA5437A59356B82338EAADDA6CEB199088F14AE10DEFA229B5",
     "6AE848C57C53C7B1B5FA99EB2286AF078BA64C64591B8B566F7357D576F16DFB",
     "EE489D771621A27B36C5C7992062E9CD09A9264386F3FBEA54DFF69305621C4D",
     "D4DE15474DB74D06491C440D305E012400990F3E390C7E87153C12DB2EA60BB3",
     "64CED1BDBC99D590049B434D0FD73428CF608A5DB8FE5CE07F15026940BAE40E",
     "376629C7AB21E7DB260922499DDB118F07CE8EAAE3E7720AFEF6A5CC062070C0",
     "7E07124814B309489125EAED101113164EBF0F3458C5BD88335C1F9D596243D6",
     "ACC27688A6F7B706098BC91FF3AD1BFF7DC2802CDB14CCCCDB0A90471F9BD707",
     "2FEDAC0494B2FFC4D6853876C79B8F301C6573AD0AA50F39FC87181E1A1B46FE",
     "3B85A57179E11E7E513AA622991F2CA74D1807A0BD4D4B38F90987A17AC245B1",
     "79C988D63229D97EF19FE02CA1056E01E6A7411ED24694AA8F834F4A4AB022F7",
     "6C89347354DE2484C60B4AB1FDE4C6E5",
     "D3A0FE15DEE185CEAE907A6B595CC32A266ED7B3367E9983A896DC32FA20F8EB",
     "18C7894B3816DF16CF07B05C5EC0BEF5D655D58F779CC1B400A4F3884644DB88"},
    {"test curve", Curve::kTest,
     "414C494345313233405941484F4F2E434F4D", "42494C4C343536405941484F4F2E434F4D",
     "6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE",
     "3099093BF3C137D8FCBBCDF4A2AE50F3B0F216C3122D79425FE03A45DBFE1655",
     "3DF79E8DAC1CF0ECBAA2F2B49D51A4B387F2EFAF482339086A27A8E05BAED98B",
     "5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53",
     "245493D446C38D8CC0F118374690E7DF633A8A4BFB3329B5ECE604B2B4F37F43",
     "53C0869F4B9E17773DE68FEC45E14904E0DEA45BF6CECF9918C85EA047C60A4C",
     "83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563",
     "6CB5633816F4DD560B1DEC458310CBCC6856C09505324A6D23150C408F162BF0",
     "0D6FCF62F1036C0A1B6DACCF57399223A65F7D7BF2D9637E5BBBEB857961BF1A",
     "33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80",
     "1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5",
     "54C9288C82733EFDF7808AE7F27D0E732F7C73A7D9AC98B7D8740A91D0DB3CF4",
     "E4D1D0C3CA4C7F11BC8FF8CB3F4C02A78F108FA098E51A668487240F75E20F31",
     "6B4B6D0E276691BD4A11BF72F4FB501AE309FDACB72FA6CC336E6656119ABD67",
     "55B0AC62A6B927BA23703832C853DED4",
     "284C8F198F141B502E81250F1581C7E9EEB4CA6990F9E02DF388B45471F5BC5C",
     "23444DAF8ED7534366CB901C84B3BDBB63504F4065C1116C91A4C00697E6CF7A"},
};

// Builds a key pair from hex, reporting any failure with its error text through the expectation.
Sm2Key Key(const char* d, const char* x, const char* y, Curve curve) {
    auto k = Sm2Key::FromKeyPair(FromHex(d), FromHex(x), FromHex(y), curve);
    EXPECT_TRUE(k) << ErrorText(k.error());
    return *k;
}

TEST(Sm2Exchange, BothRolesReproduceThePublishedValues) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        // Building from (d, P) and (r, R) also checks P = dG and R = rG.
        const Sm2Key a = Key(v.dA, v.xA, v.yA, v.curve), b = Key(v.dB, v.xB, v.yB, v.curve);
        const Sm2Key ra = Key(v.rA, v.xRA, v.yRA, v.curve), rb = Key(v.rB, v.xRB, v.yRB, v.curve);
        const Bytes idA = FromHex(v.idA), idB = FromHex(v.idB);
        // ComputeZ takes only a key and an identifier, so each side's Z is checked before any
        // exchange.
        EXPECT_EQ(Hex(*ComputeZ(a, idA)), v.zA);
        EXPECT_EQ(Hex(*ComputeZ(b, idB)), v.zB);

        const Sm2Key aPub = a.PublicOnly(), raPub = ra.PublicOnly();
        const Sm2Key bPub = b.PublicOnly(), rbPub = rb.PublicOnly();
        // The key length 16 matches the 32 hex digits of each vector's shared key. Each side gets
        // its own private pair and only the peer's public keys.
        auto atA = Sm2Exchange(ExchangeRole::kInitiator, {a, ra, idA}, {bPub, rbPub, idB}, 16);
        auto atB = Sm2Exchange(ExchangeRole::kResponder, {b, rb, idB}, {aPub, raPub, idA}, 16);
        ASSERT_TRUE(atA) << ErrorText(atA.error());
        ASSERT_TRUE(atB) << ErrorText(atB.error());
        // Both sides must derive the same key and compute both confirmations, s_b and s_a alike.
        for (const ExchangeResult* r : {&*atA, &*atB}) {
            EXPECT_EQ(HexOf(r->key), v.k);
            EXPECT_EQ(Hex(r->s_b), v.sB);
            EXPECT_EQ(Hex(r->s_a), v.sA);
        }
        // The responder sends s_b and the initiator sends s_a, and each side accepts what the
        // other sent.
        EXPECT_EQ(Hex(atB->ToSend()), v.sB);
        EXPECT_EQ(Hex(atA->ToSend()), v.sA);
        EXPECT_TRUE(atA->CheckPeer(atB->ToSend()));
        EXPECT_TRUE(atB->CheckPeer(atA->ToSend()));
    }
}

TEST(Sm2Exchange, RandomKeysAgree) {
    // Key lengths 16 and 48 are tried; neither side is given any identifiers.
    for (std::size_t len : {16u, 48u}) {
        auto a = Sm2Key::Generate(), b = Sm2Key::Generate();
        auto ra = Sm2Key::Generate(), rb = Sm2Key::Generate();
        ASSERT_TRUE(a && b && ra && rb);
        auto atA = Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {b->PublicOnly(), rb->PublicOnly()}, len);
        auto atB = Sm2Exchange(ExchangeRole::kResponder, {*b, *rb}, {a->PublicOnly(), ra->PublicOnly()}, len);
        ASSERT_TRUE(atA && atB);
        EXPECT_EQ(atA->key.size(), len);
        EXPECT_EQ(atA->key, atB->key);
        EXPECT_TRUE(atA->CheckPeer(atB->ToSend()));
        EXPECT_TRUE(atB->CheckPeer(atA->ToSend()));
        // Each side's own confirmation is not what it expects back.
        EXPECT_FALSE(atA->CheckPeer(atA->ToSend()));
        Bytes tampered = atB->ToSend();
        // Flipping one bit of byte 5 must make the check fail.
        tampered[5] ^= 1;
        EXPECT_FALSE(atA->CheckPeer(tampered));
        // The confirmations are 32 bytes (64 hex digits in the vectors), so a 31-byte prefix is
        // refused too.
        EXPECT_FALSE(atA->CheckPeer(ByteView(atB->ToSend()).first(31)));
    }
}

TEST(Sm2Exchange, DisagreementAndBadInputs) {
    auto a = Sm2Key::Generate(), b = Sm2Key::Generate();
    auto ra = Sm2Key::Generate(), rb = Sm2Key::Generate();
    auto t = Sm2Key::Generate(Curve::kTest);
    ASSERT_TRUE(a && b && ra && rb && t);
    const Sm2Key bPub = b->PublicOnly(), rbPub = rb->PublicOnly();

    // A believes B uses another identifier: the keys and confirmations differ.
    auto atA = Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {bPub, rbPub, IdOf("someone else")}, 16);
    // A computes B's Z from a different identifier than the one B uses, so the two sides derive
    // different keys and A rejects B's confirmation.
    auto atB = Sm2Exchange(ExchangeRole::kResponder, {*b, *rb}, {a->PublicOnly(), ra->PublicOnly()}, 16);
    ASSERT_TRUE(atA && atB);
    EXPECT_NE(atA->key, atB->key);
    EXPECT_FALSE(atA->CheckPeer(atB->ToSend()));

    // Every exchange below runs when the array is built; the loop then checks that each result is
    // an error, and which error it is.
    struct {
        const char* what;
        Result<ExchangeResult> got;
        Error want;
    } const cases[] = {
        {"public ephemeral on own side",
         Sm2Exchange(ExchangeRole::kInitiator, {*a, ra->PublicOnly()}, {bPub, rbPub}, 16), Error::kNoPrivateKey},
        {"public static key on own side",
         Sm2Exchange(ExchangeRole::kResponder, {a->PublicOnly(), *ra}, {bPub, rbPub}, 16), Error::kNoPrivateKey},
        {"mixed curves", Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {bPub, t->PublicOnly()}, 16),
         Error::kUnsupportedCurve},
        {"empty peer key", Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {Sm2Key{}, rbPub}, 16), Error::kBadKey},
        {"key length 0", Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {bPub, rbPub}, 0), Error::kBadLength},
        {"key length too long",
         Sm2Exchange(ExchangeRole::kInitiator, {*a, *ra}, {bPub, rbPub}, kMaxExchangeKeyLen + 1), Error::kBadLength},
    };
    // Own-side public keys give kNoPrivateKey. A peer ephemeral on the test curve, with the other
    // keys on the default curve, gives kUnsupportedCurve. An empty peer key gives kBadKey, and
    // lengths 0 and kMaxExchangeKeyLen + 1 give kBadLength.
    for (const auto& c : cases) {
        EXPECT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error(), c.want) << c.what << ": " << ErrorText(c.got.error());
    }
}

}  // namespace
}  // namespace simcrypto
