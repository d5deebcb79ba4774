// RSA keys from outside (PKCS#12, PEM, the rsa_1310 fields) and PKCS#10 requests.
#include <iconv.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>

#include "sim/machine/asym.h"
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

// Refusal status when no stored key exists at the requested index.
constexpr uint32_t kKeyMissing = 45;
// Refusal status for an imported key that is not RSA.
constexpr uint32_t kUnsupportedAlgorithm = 3;
// Index meaning the key is not kept in a slot; StoreAsymmetric then gets 0.
constexpr uint32_t kNotStored = 9999;

// Lets Pkey free the key on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A library context with the legacy algorithms beside the default ones: PKCS#12 files written by
// other systems are often protected with RC2-40 or triple DES in the old PKCS#12 schemes.
OSSL_LIB_CTX* LegacyContext() {
    // Built once on first use; null when either provider fails to load, and callers then keep the
    // default context.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        // An explicitly loaded provider stops the automatic loading of the default one.
        if (c != nullptr && (OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr)) {
            OSSL_LIB_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    return ctx;
}

// password: the text and its NUL, in a wiping buffer.
Pkey ParsePkcs12(ByteView file, const Secret& password) {
    const unsigned char* p = file.data();
    // d2i_PKCS12 advances p; the file must be DER.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
    if (p12 == nullptr) return nullptr;
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // PKCS12_parse fetches its algorithms from the thread's default context: the legacy one for
    // the length of this call only.
    OSSL_LIB_CTX* legacy = LegacyContext();
    // set0_default returns the old default, which is put back straight after parsing so later
    // calls on this thread use the usual algorithms.
    OSSL_LIB_CTX* previous = legacy != nullptr ? OSSL_LIB_CTX_set0_default(legacy) : nullptr;
    // The password must end in a NUL, which ImportPrivateKey appends.
    int ok = PKCS12_parse(p12, reinterpret_cast<const char*>(password.data()), &pkey, &cert, &ca);
    if (legacy != nullptr) OSSL_LIB_CTX_set0_default(previous);
    PKCS12_free(p12);
    // Only the private key is wanted; the certificate and CA chain are freed.
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return ok == 1 ? Pkey(pkey) : Pkey(nullptr);
}

int PasswordCallback(char* buf, int size, int, void* u) {
    const auto* pw = static_cast<const Secret*>(u);
    // A Secret holding "abc" and its NUL has size 4, so 3 bytes are copied; -1 when it does not
    // fit makes the PEM read fail.
    int n = static_cast<int>(pw->size()) - 1;  // without the NUL
    if (n > size) return -1;
    std::copy(pw->begin(), pw->begin() + n, buf);
    return n;
}

Pkey ParsePem(ByteView file, const Secret& password) {
    BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
    if (bio == nullptr) return nullptr;
    // OpenSSL calls PasswordCallback only when the PEM key is encrypted.
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, const_cast<Secret*>(&password));
    BIO_free(bio);
    return Pkey(pkey);
}

// e goes in first, then one parameter per entry of f in the order of names; ImportPrivateKey
// always passes all seven.
Pkey RsaFromFields(uint32_t bits, const std::vector<ByteView>& f, uint32_t e) {
    // f: m, d, p, q, dp, dq, qinv
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    // Every BIGNUM is recorded so the loop at the end wipes and frees it on all paths.
    auto bn = [&](ByteView v) {
        BIGNUM* b = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
        bns.push_back(b);
        return b;
    };
    BIGNUM* be = BN_new();
    BN_set_word(be, e);
    bns.push_back(be);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    bool ok = bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1;
    // Stops at the first push that fails, leaving params null.
    for (std::size_t i = 0; ok && i < f.size(); ++i) ok = OSSL_PARAM_BLD_push_BN(bld, names[i], bn(f[i])) == 1;
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        // On failure pkey stays null, which the check below refuses.
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : bns) BN_clear_free(b);
    Pkey out(pkey);
    // A key whose size differs from bits is refused: a 2048-bit request whose modulus begins with
    // a zero byte comes out smaller.
    if (!out || EVP_PKEY_get_bits(out.get()) != static_cast<int>(bits)) return nullptr;
    // The numbers must make a working key, not only parse.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr);
    bool good = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    return good ? std::move(out) : nullptr;
}

// A secret GBK text as UTF-8, never outside a wiping buffer; empty when it is not GBK.
Secret SecretGbkToUtf8(std::string_view in) {
    // iconv returns -1 both for bytes that are not GBK and for a full output buffer; both give an
    // empty result.
    Secret out(in.size() * 2 + 1, 0);
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t dstLeft = out.size();
    std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return {};
    out.resize(out.size() - dstLeft);
    return out;
}

std::optional<std::string> GbkToUtf8(std::string_view in) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes per input byte plus four spare.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

// "CN=a,O=b" or "/CN=a/O=b"; each part a known attribute name, '=' and a non-empty value.
X509_NAME* ParseSubject(std::string_view text) {
    auto utf8 = GbkToUtf8(text);
    if (!utf8) return nullptr;
    std::string s = *utf8;
    // The first character picks the separator; a leading '/' is then skipped.
    char sep = !s.empty() && s[0] == '/' ? '/' : ',';
    X509_NAME* name = X509_NAME_new();
    std::size_t pos = s[0] == '/' ? 1 : 0;
    int parts = 0;
    // pos may equal the size so the last part is read: "/CN=a/O=b" yields "CN=a", then "O=b" with
    // pos 10 past the 9 characters. Empty parts from doubled or trailing separators are skipped.
    while (name != nullptr && pos <= s.size()) {
        std::size_t end = s.find(sep, pos);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(pos, end - pos);
        pos = end + 1;
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        // Refuses a missing '=', an empty name or value, or a name X509 does not know; one bad
        // part refuses the whole subject.
        if (eq == std::string::npos || eq == 0 || eq + 1 == part.size() ||
            X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1,
                                       0) != 1) {
            X509_NAME_free(name);
            return nullptr;
        }
        ++parts;
    }
    // A subject of only separators and spaces has no parts and is refused.
    if (parts == 0) {
        X509_NAME_free(name);
        return nullptr;
    }
    return name;
}

}  // namespace

// The caller owns the result, which is null when any setup step or generation fails.
EVP_PKEY* GenerateRsa(uint32_t bits, uint32_t exponent) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1) {
        EVP_PKEY_keygen(ctx, &pkey);
    }
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

Reply Machine::ImportPrivateKey(Connection&, Reader& r) {
    // Kind 01 is a PKCS#12 file, 02 a PEM file, 03 the raw RSA fields.
    uint32_t kind = r.Digits(2);
    Pkey pkey;
    if (kind == 1 || kind == 2) {
        // The console sends the password in GBK; key files are protected with its UTF-8 form.
        Secret password = SecretGbkToUtf8(r.Text(r.Digits(2)));
        ByteView file = r.Take(r.Digits(4));
        uint32_t index = r.Digits(4);
        std::string label(r.Text(r.Digits(2)));
        r.End();
        if (password.empty()) Refuse(status::kBadContent);
        // Index 9999 skips the range check; any other must be 1 to AsymmetricLimit.
        if (index != kNotStored && (index < 1 || index > AsymmetricLimit())) Refuse(status::kBadIndex);
        // Without a DMK the request is refused before the file is parsed.
        RequireDmk();
        // The NUL is added after the empty check, so it never turns an empty password into one
        // byte.
        password.push_back(0);
        pkey = kind == 1 ? ParsePkcs12(file, password) : ParsePem(file, password);
        if (!pkey) Refuse(status::kCryptoFailed);
        if (!EVP_PKEY_is_a(pkey.get(), "RSA")) Refuse(kUnsupportedAlgorithm);
        AsymmetricKey key;
        key.cls = 1;
        key.label = label;
        key.bits = static_cast<uint32_t>(EVP_PKEY_get_bits(pkey.get()));
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
        // A key with no readable public exponent is recorded with exponent 0.
        key.exponent = e != nullptr ? static_cast<uint32_t>(BN_get_word(e)) : 0;
        BN_free(e);
        if (!EncodeKeyPair(pkey.get(), key)) Refuse(status::kCryptoFailed);
        Writer w;
        return StoreAsymmetric(index == kNotStored ? 0 : index, std::move(key), w, true);
    }
    if (kind != 3) Refuse(status::kBadContent);
    uint32_t bits = r.Digits(4);
    // Multiples of 16 keep every half-length field whole: 2048 gives 256-byte n and d and five
    // 128-byte CRT fields.
    if (bits < 1024 || bits > 4096 || bits % 16 != 0) Refuse(status::kBadContent);
    std::vector<ByteView> f;
    // Wire order is n, e (big-endian 32 bits), d, then p, q, dp, dq, qinv; e is read between n and
    // d but kept out of f, matching the names in RsaFromFields.
    f.push_back(r.Take(bits / 8));
    uint32_t e = r.Be32();
    f.push_back(r.Take(bits / 8));
    for (int i = 0; i < 5; ++i) f.push_back(r.Take(bits / 16));
    uint32_t index = r.Digits(4);
    std::string label(r.Text(r.Digits(2)));
    r.End();
    // Public exponents other than 3 and 65537 are refused.
    if (e != 3 && e != 65537) Refuse(56);
    if (index != kNotStored && (index < 1 || index > AsymmetricLimit())) Refuse(status::kBadIndex);
    RequireDmk();
    pkey = RsaFromFields(bits, f, e);
    if (!pkey) Refuse(status::kCryptoFailed);
    AsymmetricKey key;
    key.cls = 1;
    key.label = label;
    key.bits = bits;
    key.exponent = e;
    if (!EncodeKeyPair(pkey.get(), key)) Refuse(status::kCryptoFailed);
    Writer w;
    return StoreAsymmetric(index == kNotStored ? 0 : index, std::move(key), w, true);
}

Reply Machine::GenerateCertificateRequest(Connection&, Reader& r) {
    // A stored key is named by "%04d" index, a key from outside by "%04d" length and its bytes:
    // the second form is taken when it accounts for the whole request.
    uint32_t first = r.Digits(4);
    std::optional<ByteView> keyData;
    std::string_view subject;
    {
        // The key-data form is tried on a copy; any failed read or leftover bytes raise a Refusal,
        // leaving r untouched for the index form.
        Reader probe = r;
        try {
            ByteView data = probe.Take(first);
            uint32_t m = probe.Digits(4);
            std::string_view s = probe.Text(m);
            probe.End();
            keyData = data;
            subject = s;
            r = probe;
        } catch (const Refusal&) {
        }
    }
    if (!keyData) {
        subject = r.Text(r.Digits(4));
        r.End();
    }
    const Secret& dmk = RequireDmk();
    Secret der;
    if (keyData) {
        Secret enc;
        std::string_view text(reinterpret_cast<const char*>(keyData->data()), keyData->size());
        // Key data may come as hex text or raw bytes; raw is used when hex decoding fails.
        if (!HexToBytes(text, enc)) enc = ToSecret(*keyData);
        // The key is unwrapped with the DMK; failure is refused as a bad length.
        auto plain = PrivateFromLmk(dmk, View(enc));
        if (!plain) Refuse(status::kBadLength);
        der = std::move(*plain);
    } else {
        if (first < 1 || first > AsymmetricLimit()) Refuse(status::kBadIndex);
        // Stored keys are looked up with class 1 and the index.
        auto it = asymmetric_.find({uint8_t{1}, first});
        if (it == asymmetric_.end()) Refuse(kKeyMissing);
        der = it->second.privateKey;
    }
    const unsigned char* p = der.data();
    Pkey pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    if (!pkey) Refuse(status::kBadLength);
    X509_NAME* name = ParseSubject(subject);
    if (name == nullptr) Refuse(status::kBadSubject);
    X509_REQ* req = X509_REQ_new();
    // Version 0 is the only PKCS#10 version; the request is signed with SHA-1 by its own key.
    bool ok = req != nullptr && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_subject_name(req, name) == 1 &&
              X509_REQ_set_pubkey(req, pkey.get()) == 1 && X509_REQ_sign(req, pkey.get(), EVP_sha1()) > 0;
    X509_NAME_free(name);
    std::string pem;
    if (ok) {
        BIO* bio = BIO_new(BIO_s_mem());
        ok = bio != nullptr && PEM_write_bio_X509_REQ(bio, req) == 1;
        if (ok) {
            char* data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<std::size_t>(len));
        }
        BIO_free(bio);
    }
    X509_REQ_free(req);
    if (!ok) Refuse(status::kCryptoFailed);
    Writer w;
    // The PEM length as 4 decimal digits, then the PEM text.
    w.Text(Decimal(static_cast<uint32_t>(pem.size()), 4)).Text(pem);
    return {status::kOk, w.Take()};
}

}  // namespace qtxsim
