/*
 * Expands any accepted key to 24 bytes and runs OpenSSL's DES-EDE3 ECB without padding behind both
 * C entry points. It also gives a SHA-1 helper over EVP_Digest.
 */
#include "console/session/des.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Every variant runs as three-key triple DES: K|K|K is single DES and K1|K2|K1 is two-key triple
// DES, so the legacy provider (the only home of single DES in OpenSSL 3) is never needed.
int DesEcb(bool encrypt, const unsigned char* key, int keyLen, const unsigned char* in, int inLen,
           unsigned char* out, int* outLen) {
    // *outLen is set before any check, even on failure. Only whole blocks count, so inLen 20
    // processes 16 bytes, and inLen 5 returns 0 at once without looking at the key.
    if (outLen != nullptr) *outLen = inLen;
    const int blocks = inLen > 0 ? inLen / 8 : 0;
    if (blocks == 0) return 0;
    if (key == nullptr || in == nullptr || out == nullptr) return -1;

    // An 8-byte key becomes K|K|K and a 16-byte key K1|K2|K1, matching the single and two-key
    // results.
    unsigned char k3[24];
    switch (keyLen) {
        case 8:
            std::memcpy(k3, key, 8);
            std::memcpy(k3 + 8, key, 8);
            std::memcpy(k3 + 16, key, 8);
            break;
        case 16:
            std::memcpy(k3, key, 16);
            std::memcpy(k3 + 16, key, 8);
            break;
        case 24:
            std::memcpy(k3, key, 24);
            break;
        default:
            return -1;
    }

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int rc = -1;
    int n = 0;
    // Padding is disabled so no extra block is produced or expected; any failed step, or a short
    // output count, leaves rc at -1.
    if (ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, k3, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out, &n, in, blocks * 8) == 1 && n == blocks * 8) {
        rc = 0;
    }
    // The expanded key is wiped on success and failure alike.
    OPENSSL_cleanse(k3, sizeof k3);
    return rc;
}

}  // namespace

extern "C" int Crypto_DesEncryptDataECB_Raw(const unsigned char* key, int keyLen, const unsigned char* in,
                                            int inLen, unsigned char* out, int* outLen) {
    return DesEcb(true, key, keyLen, in, inLen, out, outLen);
}

extern "C" int Crypto_DesDecryptDataECB_Raw(const unsigned char* key, int keyLen, const unsigned char* in,
                                            int inLen, unsigned char* out, int* outLen) {
    return DesEcb(false, key, keyLen, in, inLen, out, outLen);
}

namespace keldor {

uint8_t* Sha1(const uint8_t* data, std::size_t len, uint8_t* out) {
    // Without out, the digest lands here, and the next such call on the same thread overwrites it.
    thread_local uint8_t shared[20];
    uint8_t* dst = out != nullptr ? out : shared;
    static const uint8_t kEmpty = 0;
    unsigned int n = 0;
    // A null pointer is replaced by a valid one-byte address, so with len 0 the result is the
    // SHA-1 of the empty message.
    EVP_Digest(data != nullptr ? data : &kEmpty, len, dst, &n, EVP_sha1(), nullptr);
    return dst;
}

}  // namespace keldor
