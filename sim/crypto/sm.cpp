/*
 * Implements the SM3, SM4 and KDF helpers declared in sm.h over OpenSSL's EVP interface. One
 * templated helper, Sm4, checks the lengths and runs a single unpadded cipher pass for every SM4
 * mode, and CBC-MAC reuses it by keeping only the last CBC block. The one-shot Sm3 overloads feed
 * an Sm3Hasher, which resets its digest context after each Final. Failures come back as Error
 * values in Result; SM3 signals a failure with an empty digest instead.
 */
#include "sim/crypto/sm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>

namespace simcrypto {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

template <class Out>
Result<Out> Sm4(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView data) {
    if (key.size() != kSm4KeySize) return Error::kBadLength;
    // Only CBC demands an IV; ECB passes an empty one, which becomes a null pointer below.
    if (cipher == EVP_sm4_cbc() && iv.size() != kSm4BlockSize) return Error::kBadLength;
    // EVP takes the length as int, so anything above INT_MAX is refused before the cast.
    if (data.size() % kSm4BlockSize != 0 || data.size() > INT_MAX) return Error::kBadLength;
    Out out(data.size());
    // Empty input returns an empty buffer without touching OpenSSL.
    if (data.empty()) return out;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // With padding off and block-aligned input, one update yields exactly the input length (32
    // bytes in, n is 32), so no final call is needed and any other n counts as a library failure.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        static_cast<std::size_t>(n) != data.size()) {
        return Error::kInternal;
    }
    return out;
}

}  // namespace

const char* ErrorText(Error e) {
    switch (e) {
        case Error::kNone: return "no error";
        case Error::kBadLength: return "input of the wrong length";
        case Error::kBadKey: return "invalid key";
        case Error::kBadPoint: return "point not on the curve";
        case Error::kNoPrivateKey: return "private key needed";
        case Error::kUnsupportedCurve: return "operation not available on this curve";
        case Error::kBadEncoding: return "malformed encoding";
        case Error::kDecryptFailed: return "ciphertext does not check";
        case Error::kInternal: return "cryptographic library failure";
    }
    return "unknown error";
}

Bytes Sm3(ByteView data) { return Sm3({data}); }

Bytes Sm3(std::initializer_list<ByteView> parts) {
    Sm3Hasher h;
    for (ByteView p : parts) h.Update(p);
    return h.Final();
}

struct Sm3Hasher::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sm3Hasher::Sm3Hasher() : ctx_(std::make_unique<Ctx>()) {
    if (ctx_->md != nullptr) EVP_DigestInit_ex(ctx_->md, EVP_sm3(), nullptr);
}

Sm3Hasher::~Sm3Hasher() = default;

void Sm3Hasher::Update(ByteView data) {
    if (ctx_->md != nullptr && !data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

Bytes Sm3Hasher::Final() {
    Bytes out(kSm3Size);
    unsigned int n = 0;
    // An empty digest is the only sign of failure that callers see.
    if (ctx_->md == nullptr || EVP_DigestFinal_ex(ctx_->md, out.data(), &n) != 1 || n != kSm3Size) {
        out.clear();
    }
    // Re-initialising here lets the same hasher start a new digest after Final.
    if (ctx_->md != nullptr) EVP_DigestInit_ex(ctx_->md, EVP_sm3(), nullptr);
    return out;
}

Result<Bytes> Sm4EcbEncrypt(ByteView key, ByteView data) {
    return Sm4<Bytes>(EVP_sm4_ecb(), true, key, {}, data);
}

Result<SecretBytes> Sm4EcbDecrypt(ByteView key, ByteView data) {
    return Sm4<SecretBytes>(EVP_sm4_ecb(), false, key, {}, data);
}

Result<Bytes> Sm4CbcEncrypt(ByteView key, ByteView iv, ByteView data) {
    return Sm4<Bytes>(EVP_sm4_cbc(), true, key, iv, data);
}

Result<SecretBytes> Sm4CbcDecrypt(ByteView key, ByteView iv, ByteView data) {
    return Sm4<SecretBytes>(EVP_sm4_cbc(), false, key, iv, data);
}

Result<Bytes> Sm4CbcMac(ByteView key, ByteView data, ByteView iv) {
    static constexpr uint8_t kZeroIv[kSm4BlockSize] = {};
    if (data.empty()) return Error::kBadLength;
    // A 16-byte zero block stands in for a missing IV.
    if (iv.empty()) iv = kZeroIv;
    auto chain = Sm4<SecretBytes>(EVP_sm4_cbc(), true, key, iv, data);
    if (!chain) return chain.error();
    // The MAC is the last chained block: for 48 bytes of data it is bytes 32 to 47 of the CBC
    // output.
    return Bytes(chain->end() - kSm4BlockSize, chain->end());
}

// The KDF of GB/T 32918 is ANSI X9.63's with SM3 and no shared info.
Result<SecretBytes> Kdf(ByteView z, std::size_t len) {
    SecretBytes out(len);
    if (len == 0) return out;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) return Error::kInternal;
    // An empty z still gets a non-null address with size 0 for the octet-string parameter.
    static const uint8_t kEmpty = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<uint8_t*>(z.empty() ? &kEmpty : z.data()),
                                          z.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Error::kInternal;
    return out;
}

bool FillRandom(std::span<uint8_t> out) {
    // Empty output succeeds without calling the generator.
    if (out.empty()) return true;
    // RAND_bytes takes an int count, so larger requests fail instead of wrapping.
    if (out.size() > INT_MAX) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Result<Bytes> RandomBytes(std::size_t len) {
    Bytes out(len);
    if (!FillRandom(out)) return Error::kInternal;
    return out;
}

}  // namespace simcrypto
