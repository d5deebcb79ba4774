// Key files as other systems write them, made with OpenSSL in the test: the console's own
// "rsa_1310" text, PEM and PKCS#12.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testkeys {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A parameter of the key as big-endian bytes, padded to width bytes when width > 0.
inline std::vector<uint8_t> Bn(EVP_PKEY* key, const char* name, int width = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    std::vector<uint8_t> out(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_clear_free(bn);
    return out;
}

inline std::string Hex(const std::vector<uint8_t>& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

inline std::string Rsa1310Text(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    const int full = bits / 8, half = bits / 16;
    std::string t = "bits=" + std::to_string(bits) + "\n";
    t += "m=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_N, full)) + "\n";
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    t += "e=" + std::to_string(BN_get_word(e)) + "\n";
    BN_free(e);
    t += "d=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_D, full)) + "\n";
    t += "p=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half)) + "\n";
    t += "q=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half)) + "\n";
    t += "dp=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half)) + "\n";
    t += "dq=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half)) + "\n";
    t += "qinv=" + Hex(Bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half)) + "\n";
    return t;
}

inline std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// PKCS#8 PEM, encrypted with AES-256-CBC under password when it is not empty.
inline std::string Pkcs8Pem(EVP_PKEY* key, const std::string& password) {
    BIO* bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
    PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, password.empty() ? nullptr : password.data(),
                                  static_cast<int>(password.size()), nullptr, nullptr);
    return BioText(bio);
}

// The traditional "BEGIN RSA PRIVATE KEY" form, encrypted with triple DES when a password is given.
inline std::string TraditionalPem(EVP_PKEY* key, const std::string& password) {
    BIO* bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_des_ede3_cbc();
    PEM_write_bio_PrivateKey_traditional(bio, key, cipher,
                                         password.empty() ? nullptr : reinterpret_cast<unsigned char*>(
                                                                          const_cast<char*>(password.data())),
                                         static_cast<int>(password.size()), nullptr, nullptr);
    return BioText(bio);
}

// A PKCS#12 file holding only the key, with OpenSSL 3's default algorithms.
inline std::string Pkcs12(EVP_PKEY* key, const std::string& password) {
    PKCS12* p12 = PKCS12_create(password.c_str(), "key", key, nullptr, nullptr, 0, 0, 0, 0, 0);
    if (p12 == nullptr) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    i2d_PKCS12_bio(bio, p12);
    PKCS12_free(p12);
    return BioText(bio);
}

// A self-signed certificate for the key, as PKCS#12 files from other systems carry one.
inline X509* SelfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

// A PKCS#12 file as older systems write it (what `openssl pkcs12 -export -legacy` makes): the key
// under PBE-SHA1-3DES and the certificate bag under PBE-SHA1-RC2-40, built with the legacy
// provider loaded in a library context of its own.
inline std::string LegacyPkcs12(EVP_PKEY* key, const std::string& password) {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    std::string out;
    if (def != nullptr && legacy != nullptr) {
        X509* cert = SelfSigned(key);
        PKCS12* p12 = PKCS12_create_ex(password.c_str(), "key", key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                       NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0, ctx, nullptr);
        X509_free(cert);
        if (p12 != nullptr) {
            BIO* bio = BIO_new(BIO_s_mem());
            i2d_PKCS12_bio(bio, p12);
            PKCS12_free(p12);
            out = BioText(bio);
        }
    }
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
    return out;
}

}  // namespace testkeys
