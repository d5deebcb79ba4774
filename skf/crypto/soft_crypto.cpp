/*
 * Supplies the software cryptography behind PIN protection and key import: SM4 in ECB mode and as
 * a CBC-MAC, SHA-1 PIN keys, the SM2 identity preimage, and the conversion of a DER RSA private
 * key into a fixed-layout blob. Everything runs through OpenSSL's EVP interface. An algorithm that
 * cannot be used throws std::runtime_error rather than returning a code. Intermediate buffers
 * holding PINs or key material are SecretBytes or are wiped before return.
 */
#include "skf/crypto/soft_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ukeylink {

void sm4_ecb_encrypt(std::size_t length, const uint8_t* input, uint8_t* output, const uint8_t key[16]) {
    // The length rounds up to whole blocks, and that many bytes are read and written, so both
    // buffers must hold the rounded size: 17 bytes means 32. Padding is off and no final call is
    // made, because only whole blocks are passed.
    const std::size_t total = (length + 15) / 16 * 16;
    if (total == 0) return;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    int produced = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), output, &produced, input, static_cast<int>(total)) != 1 ||
        static_cast<std::size_t>(produced) != total)
        // SM4 sits in OpenSSL's default provider; without it nothing PIN-related can work.
        throw std::runtime_error("SM4 is not available");
}

SecretBytes pin_block(const uint8_t key[16], const uint8_t* data, std::size_t length) {
    // Layout: two length bytes, the data, 0x80, then up to the next block boundary, always leaving
    // room for the marker. Length 8 needs 11 bytes and gets 16; length 14 needs 17 and gets 32.
    const std::size_t total = (length + 2) / 16 * 16 + 16;
    SecretBytes block(total);
    // The length goes low byte first, unlike the big-endian put16 used for command data.
    block[0] = static_cast<uint8_t>(length & 0xFF);
    block[1] = static_cast<uint8_t>((length >> 8) & 0xFF);
    if (length) std::memcpy(block.data() + 2, data, length);
    block[2 + length] = 0x80;
    // Encrypted in place; total is already a multiple of 16, so sm4_ecb_encrypt adds no rounding.
    sm4_ecb_encrypt(total, block.data(), block.data(), key);
    return block;
}

std::array<uint8_t, 4> sm4_cbc_mac(std::size_t length, const uint8_t iv[16], const uint8_t key[16],
                                   const uint8_t* data, bool* ok) {
    std::array<uint8_t, 4> mac{};
    // Padding may add a whole block: the padded data must still fit the work buffer.
    if (length + 16 > kMacWorkBuffer) {
        if (ok) *ok = false;
        return mac;
    }
    // The work buffer holds the new PIN: padding must not leave a copy behind when it grows.
    SecretBytes work;
    work.reserve(kMacWorkBuffer);
    work.assign(data, data + length);
    pad_9797_m2(work);
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    // Each step reads 16 bytes, so the loop depends on the padding leaving work a whole number of
    // blocks.
    for (std::size_t off = 0; off < work.size(); off += 16) {
        for (int i = 0; i < 16; ++i) chain[i] ^= work[off + i];
        sm4_ecb_encrypt(16, chain, chain, key);
    }
    // The MAC is the first 4 bytes of the last chaining value.
    std::memcpy(mac.data(), chain, 4);
    Wipe(chain, sizeof chain);
    if (ok) *ok = true;
    return mac;
}

std::array<uint8_t, 20> sha1(const uint8_t* data, std::size_t length) {
    std::array<uint8_t, 20> out{};
    unsigned int n = 0;
    if (EVP_Digest(data, length, out.data(), &n, EVP_sha1(), nullptr) != 1 || n != 20)
        throw std::runtime_error("SHA-1 is not available");
    return out;
}

SecretBytes pin_key(std::string_view pin, std::size_t hashed_length) {
    // When the PIN is shorter than hashed_length, the hash also covers the buffer bytes after it;
    // when longer, only its first hashed_length bytes count.
    SecretBytes buffer(std::max(hashed_length, pin.size()));
    std::memcpy(buffer.data(), pin.data(), pin.size());
    auto digest = sha1(buffer.data(), hashed_length);
    // The key keeps the first 16 of SHA-1's 20 bytes.
    SecretBytes key(digest.begin(), digest.begin() + 16);
    Wipe(digest.data(), digest.size());
    return key;
}

SecretBytes verify_pin_key(std::string_view pin) {
    if (pin.size() > 32) pin = pin.substr(0, 32);
    // Hashes at least 16 and at most 32 bytes: a 6-character PIN hashes 16 bytes and a
    // 20-character one all 20. For PINs of up to 16 characters this key therefore equals
    // change_pin_key's.
    return pin_key(pin, std::max<std::size_t>(pin.size(), 16));
}

// Always hashes 16 bytes, so characters after the 16th do not affect the key.
SecretBytes change_pin_key(std::string_view pin) { return pin_key(pin, 16); }

const uint8_t kSm2CurveParams[128] = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // Gx
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // Gy
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

Bytes sm2_identity_preimage(const uint8_t* id, std::size_t id_len, const uint8_t x[32], const uint8_t y[32]) {
    Bytes out;
    out.reserve(id_len + 194);
    // Example: a 16-byte id is 128 bits, written 00 80, and the output is 16 + 194 = 210 bytes;
    // the 194 are the two length bytes, the 128 parameter bytes and the 64 coordinate bytes.
    const std::size_t bits = id_len * 8;
    out.push_back(static_cast<uint8_t>((bits >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(bits & 0xFF));
    out.insert(out.end(), id, id + id_len);
    out.insert(out.end(), kSm2CurveParams, kSm2CurveParams + sizeof kSm2CurveParams);
    out.insert(out.end(), x, x + 32);
    out.insert(out.end(), y, y + 32);
    return out;
}

namespace {

// Writes the named parameter big-endian, left-padded with zeros to exactly width bytes. It returns
// false if the key lacks the parameter or it needs more than width bytes; BN_clear_free wipes the
// copy.
bool PutNumber(EVP_PKEY* pkey, const char* name, uint8_t* field, std::size_t width) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return false;
    const bool fits = static_cast<std::size_t>(BN_num_bytes(bn)) <= width &&
                      BN_bn2binpad(bn, field, static_cast<int>(width)) == static_cast<int>(width);
    BN_clear_free(bn);
    return fits;
}

void PutWord(uint8_t* p, uint32_t v) {
    // The blob is the C structure of the standard: host-order 32-bit words.
    std::memcpy(p, &v, 4);
}

}  // namespace

int rsa_der_to_blob(const uint8_t* der, std::size_t length, uint8_t blob[kRsaPrivateBlobSize]) {
    const unsigned char* p = der;
    // Decodes the DER as an RSA key, and hold frees it on every return below.
    EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(length));
    if (!pkey) return 1;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(pkey, EVP_PKEY_free);
    const int bits = EVP_PKEY_get_bits(pkey);
    // Sizes must be a positive multiple of 16 up to 2048 bits, so full and half are whole byte
    // counts: 1024 bits gives 128 and 64.
    if (bits <= 0 || bits > 2048 || bits % 16) return 1;
    // Zeroed first so that fields shorter than their slots get zero padding; a rejected key
    // returns before this and leaves blob untouched.
    std::memset(blob, 0, kRsaPrivateBlobSize);
    PutWord(blob, 0x00010000);
    PutWord(blob + 4, static_cast<uint32_t>(bits));
    // Slots: the version and bit-length words at 0 and 4, the 256-byte modulus at 8, the 4-byte
    // public exponent at 264, the 256-byte private exponent at 268, and five 128-byte CRT values
    // from 524, ending at 1164.
    const std::size_t full = static_cast<std::size_t>(bits) / 8, half = full / 2;
    uint8_t* modulus = blob + 8;
    uint8_t* exponent = modulus + 256;
    uint8_t* priv = exponent + 4;
    uint8_t* crt = priv + 256;
    // Numbers are right-aligned in their slots, so a 1024-bit modulus starts at modulus + 128; a
    // public exponent wider than 4 bytes fails.
    bool ok = PutNumber(pkey, OSSL_PKEY_PARAM_RSA_N, modulus + 256 - full, full) &&
              PutNumber(pkey, OSSL_PKEY_PARAM_RSA_E, exponent, 4) &&
              PutNumber(pkey, OSSL_PKEY_PARAM_RSA_D, priv + 256 - full, full);
    const char* crt_names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Each CRT value is half the modulus length, right-aligned in its 128-byte slot.
    for (int i = 0; ok && i < 5; ++i) ok = PutNumber(pkey, crt_names[i], crt + i * 128 + 128 - half, half);
    // On any failure, the partly written blob is wiped before 1 is returned.
    if (!ok) {
        Wipe(blob, kRsaPrivateBlobSize);
        return 1;
    }
    return 0;
}

}  // namespace ukeylink
