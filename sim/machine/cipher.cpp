/*
 * Wraps OpenSSL's EVP interface for the machine's symmetric work: ECB block encryption without
 * padding, SM3 and SHA-1 digests, random bytes, a 0x80 padding scheme, key check values and
 * constant-time comparison. CipherFor picks an EVP cipher from the algorithm and key length, and
 * Ecb runs one whole pass through it for both EcbEncrypt and EcbDecrypt. Ecb reports every failure
 * as an empty result, while Digest and Random throw.
 */
#include "sim/machine/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qtxsim {
namespace {

// Any key length not listed gives null, which Ecb turns into an empty result; AES with a 20-byte
// key is one such case.
const EVP_CIPHER* CipherFor(BlockCipher c, std::size_t keyLen) {
    switch (c) {
        // Single DES needs OpenSSL's legacy provider; three-key DES with K|K|K is the same cipher.
        case BlockCipher::kDes:
            // An 8-byte key gets the three-key cipher because Ecb repeats it to 24 bytes before
            // use.
            if (keyLen == 8 || keyLen == 24) return EVP_des_ede3_ecb();
            if (keyLen == 16) return EVP_des_ede_ecb();
            return nullptr;
        case BlockCipher::kSm4:
            return keyLen == 16 ? EVP_sm4_ecb() : nullptr;
        case BlockCipher::kAes:
            if (keyLen == 16) return EVP_aes_128_ecb();
            if (keyLen == 24) return EVP_aes_192_ecb();
            if (keyLen == 32) return EVP_aes_256_ecb();
            return nullptr;
    }
    return nullptr;
}

// enc is 1 to encrypt and 0 to decrypt, as EVP_CipherInit_ex expects.
Secret Ecb(BlockCipher c, ByteView key, ByteView data, int enc) {
    const EVP_CIPHER* cipher = CipherFor(c, key.size());
    if (cipher == nullptr || data.size() % BlockSize(c) != 0) return {};
    Secret k = ToSecret(key);
    if (c == BlockCipher::kDes && key.size() == 8) {
        k.insert(k.end(), key.begin(), key.end());
        k.insert(k.end(), key.begin(), key.end());
    }
    // One spare block covers what EVP may write before the final call; with padding off the output
    // is exactly the input length after the resize below.
    Secret out(data.size() + BlockSize(c));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int fin = 0;
    // The chain stops at the first failed call, and the context is freed on every path.
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

Secret Digest(const EVP_MD* md, ByteView data) {
    Secret out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(len);
    return out;
}

}  // namespace

std::size_t BlockSize(BlockCipher c) { return c == BlockCipher::kDes ? 8 : 16; }

Secret EcbEncrypt(BlockCipher c, ByteView key, ByteView data) { return Ecb(c, key, data, 1); }
Secret EcbDecrypt(BlockCipher c, ByteView key, ByteView data) { return Ecb(c, key, data, 0); }

Secret Sm3(ByteView data) { return Digest(EVP_sm3(), data); }
Secret Sha1(ByteView data) { return Digest(EVP_sha1(), data); }

Secret Random(std::size_t n) {
    Secret out(n);
    // A request for zero bytes skips RAND_bytes and returns an empty buffer.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no randomness");
    return out;
}

// At least one byte is always added: 15 bytes with block 16 become 16, and 16 bytes become 32.
Secret Pad(ByteView data, std::size_t block) {
    Secret out = ToSecret(data);
    out.push_back(0x80);
    while (out.size() % block != 0) out.push_back(0);
    return out;
}

std::optional<Secret> Unpad(ByteView data, std::size_t block) {
    if (data.empty() || data.size() % block != 0) return std::nullopt;
    std::size_t i = data.size();
    // Only the last block is searched: with block 8 and a last block ending 41 80 00 00, i stops
    // just after the 0x80. An all-zero last block runs i down to stop and is refused.
    std::size_t stop = data.size() - block;
    while (i > stop && data[i - 1] == 0) --i;
    if (i == stop || data[i - 1] != 0x80) return std::nullopt;
    return ToSecret(data.first(i - 1));
}

Bytes CheckValue(BlockCipher c, ByteView key) {
    Bytes zero(BlockSize(c), 0);
    Secret enc = EcbEncrypt(c, key, zero);
    // A bad key makes the encryption empty, so the check value is empty too.
    if (enc.size() < 8) return {};
    return Bytes(enc.begin(), enc.begin() + 8);
}

bool SameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qtxsim
