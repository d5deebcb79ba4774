// The two password sessions: each side contributes half of a two-key triple-DES key, protected by
// a key both sides derive from the default password.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "console/session/des.h"
#include "console/commands/device_commands.h"
#include "console/login/login.h"
#include "console/session/secure_exchange.h"

namespace keldor {

namespace {

// Wipes a secret when it goes out of scope, whichever way the function ends.
template <std::size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
    uint8_t* data() { return bytes; }
};

constexpr uint32_t kStatusNoRandom = 0xFFFFFFFF;  // -1
constexpr std::size_t kPasswordDigits = sizeof kDefaultPassword - 1;

// The console's half-key. The system's random source, never a time-seeded generator: the half
// key is what keeps the DES session secret from someone who saw the exchange.
bool RandomHalfKey(uint8_t out[8]) { return RAND_bytes(out, 8) == 1; }

// Two-key triple DES over whole blocks.
void Des3(const uint8_t key[16], const uint8_t* in, int len, uint8_t* out, bool encrypt) {
    int outLen = 0;
    if (encrypt) {
        Crypto_DesEncryptDataECB_Raw(key, 16, in, len, out, &outLen);
    } else {
        Crypto_DesDecryptDataECB_Raw(key, 16, in, len, out, &outLen);
    }
}

// Completes the session key from the device's half and checks it against the device's check
// value; the key reaches the session only when both sides agree on it.
uint32_t FinishSessionKey(SessionState& s, const uint8_t consoleHalf[8], const uint8_t deviceHalf[8],
                          const uint8_t check[4]) {
    Secret<16> key;
    std::memcpy(key.data(), consoleHalf, 8);
    std::memcpy(key.data() + 8, deviceHalf, 8);
    uint8_t zeros[8] = {};
    uint8_t kcv[8];
    Des3(key.data(), zeros, 8, kcv, true);
    if (CRYPTO_memcmp(kcv, check, 4) != 0) return kStatusKeyCheckFailed;
    std::memcpy(s.desKey, key.data(), 16);
    s.desKeyLength = 16;
    return 0;
}

uint32_t Remaining(uint32_t rv, const cmd::PasswordSessionReply& reply, uint32_t* remainingTries) {
    if (rv == kStatusWrongLoginPassword && remainingTries) *remainingTries = reply.remainingTries;
    return rv;
}

}  // namespace

uint32_t OpenPasswordSession(SessionState& s, const char* localAddress, uint32_t* remainingTries) {
    Secret<20> k1;  // only the first 16 bytes key the password block
    Sha1(reinterpret_cast<const uint8_t*>(localAddress), std::strlen(localAddress), k1.data());

    Secret<16> block;
    block.bytes[0] = static_cast<uint8_t>(kPasswordDigits);
    std::memcpy(block.bytes + 1, kDefaultPassword, kPasswordDigits);
    std::memset(block.bytes + 1 + kPasswordDigits, 0xFF, 16 - 1 - kPasswordDigits);

    Secret<8> consoleHalf;
    if (!RandomHalfKey(consoleHalf.data())) return kStatusNoRandom;
    uint8_t encryptedBlock[16];
    uint8_t encryptedHalf[8];
    Des3(k1.data(), block.data(), 16, encryptedBlock, true);
    Des3(block.data(), consoleHalf.data(), 8, encryptedHalf, true);

    cmd::PasswordSessionReply reply;
    uint32_t rv = cmd::OpenPasswordSession(s, encryptedBlock, encryptedHalf, &reply);
    if (rv != 0) return Remaining(rv, reply, remainingTries);

    Secret<8> deviceHalf;
    Des3(block.data(), reply.deviceHalfKey, 8, deviceHalf.data(), false);
    return FinishSessionKey(s, consoleHalf.data(), deviceHalf.data(), reply.keyCheck);
}

uint32_t OpenDefaultSession(SessionState& s, uint32_t* remainingTries) {
    Secret<20> k2;  // the first 8 bytes are a single-DES key
    Sha1(reinterpret_cast<const uint8_t*>(kDefaultPassword), kPasswordDigits, k2.data());

    Secret<8> consoleHalf;
    if (!RandomHalfKey(consoleHalf.data())) return kStatusNoRandom;
    uint8_t encryptedHalf[8];
    int outLen = 0;
    Crypto_DesEncryptDataECB_Raw(k2.data(), 8, consoleHalf.data(), 8, encryptedHalf, &outLen);
    uint8_t halfDigest[20];
    Sha1(consoleHalf.data(), 8, halfDigest);

    cmd::PasswordSessionReply reply;
    uint32_t rv = cmd::OpenDefaultSession(s, encryptedHalf, halfDigest, &reply);
    if (rv != 0) return Remaining(rv, reply, remainingTries);

    Secret<8> deviceHalf;
    Crypto_DesDecryptDataECB_Raw(k2.data(), 8, reply.deviceHalfKey, 8, deviceHalf.data(), &outLen);
    return FinishSessionKey(s, consoleHalf.data(), deviceHalf.data(), reply.keyCheck);
}

uint32_t Sm3WithId(DEVHANDLE device, const ECCPUBLICKEYBLOB* publicKey, const uint8_t* data,
                   std::size_t len, uint8_t* digest, ULONG* digestLen) {
    HANDLE hash = nullptr;
    uint32_t rv = SKF_DigestInit(device, SGD_SM3, const_cast<ECCPUBLICKEYBLOB*>(publicKey),
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(kSm2DefaultId)),
                                 sizeof kSm2DefaultId - 1, &hash);
    if (rv != SAR_OK) return rv;
    ULONG outLen = 32;
    rv = SKF_Digest(hash, const_cast<BYTE*>(data), static_cast<ULONG>(len), digest, &outLen);
    SKF_CloseHandle(hash);
    if (digestLen) *digestLen = outLen;
    return rv;
}

}  // namespace keldor
