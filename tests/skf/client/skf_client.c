/* A third-party SKF client, written the way certificate tools and other programs use a token
 * library: only the public header, the library loaded by its path with dlopen, every function
 * looked up by name, and OpenSSL to check what the token computes.
 *
 *   skf_client LIBRARY READER USER-PIN DEVICE-KEY
 *
 * DEVICE-KEY is the 16-byte device authentication key as text. Each step prints one line; the
 * first failing step prints "FAIL ..." on stderr and the program exits with 1. */
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skf/interface/skf.h"

/* Declares a member named after an SKF function, with the pointer type of that function's
   prototype in the header. The casts in load and every call through api are checked against the
   header. */
#define SKF_FN(name) __typeof__(&SKF_##name) name

/* Holds the library's entry points. load fills them before main does anything else, and main
   reaches the library only through them. */
struct skf {
    SKF_FN(EnumDev);
    SKF_FN(ConnectDev);
    SKF_FN(DisConnectDev);
    SKF_FN(GetDevInfo);
    SKF_FN(LockDev);
    SKF_FN(UnlockDev);
    SKF_FN(Transmit);
    SKF_FN(GenRandom);
    SKF_FN(DevAuth);
    SKF_FN(EnumApplication);
    SKF_FN(OpenApplication);
    SKF_FN(CloseApplication);
    SKF_FN(GetPINInfo);
    SKF_FN(VerifyPIN);
    SKF_FN(ClearSecureState);
    SKF_FN(EnumContainer);
    SKF_FN(OpenContainer);
    SKF_FN(CloseContainer);
    SKF_FN(GenECCKeyPair);
    SKF_FN(ExportPublicKey);
    SKF_FN(DigestInit);
    SKF_FN(Digest);
    SKF_FN(ECCSignData);
    SKF_FN(ECCDecrypt);
    SKF_FN(SetSymmKey);
    SKF_FN(EncryptInit);
    SKF_FN(Encrypt);
    SKF_FN(DecryptInit);
    SKF_FN(Decrypt);
    SKF_FN(CloseHandle);
};

static struct skf api;

/* Prints the source line and the message on stderr and ends the process with status 1, with no
   cleanup. The C++ test expects exactly this status for a failed step. */
#define FAIL(...)                                                 \
    do {                                                          \
        fprintf(stderr, "FAIL line %d: ", __LINE__);              \
        fprintf(stderr, __VA_ARGS__);                             \
        fputc('\n', stderr);                                      \
        exit(1);                                                  \
    } while (0)

#define CHECK(cond, ...) \
    do {                 \
        if (!(cond)) FAIL(__VA_ARGS__); \
    } while (0)

/* A call that must succeed. */
#define CALL(expr)                                                             \
    do {                                                                       \
        ULONG rv_ = (expr);                                                    \
        if (rv_ != SAR_OK) FAIL("%s gave 0x%08X", #expr, (unsigned)rv_);       \
    } while (0)

/* stdout going into a pipe is fully buffered while stderr is not. Flushing each line keeps the
   "ok" lines ahead of a later FAIL message in the merged output that the test reads. */
#define STEP(...)             \
    do {                      \
        printf("ok   ");      \
        printf(__VA_ARGS__);  \
        putchar('\n');        \
        fflush(stdout);       \
    } while (0)

/* The identifier both sides use for the SM2 signer's Z (the standard's default). */
static const unsigned char kSignerId[] = "1234567812345678";
/* This is the identifier's length without the array's closing NUL. The same 16 bytes go to
   SKF_DigestInit and to OpenSSL, so both compute the same Z. */
#define SIGNER_ID_LEN 16

static void load(const char* path) {
    /* RTLD_NOW resolves the library's own dependencies here rather than in the middle of a step.
       The handle stays open for the process's lifetime, because every pointer in api points into
       it. */
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != NULL, "dlopen %s: %s", path, dlerror());
#define LOAD(name)                                                          \
    do {                                                                    \
        api.name = (__typeof__(api.name))dlsym(lib, "SKF_" #name);         \
        CHECK(api.name != NULL, "the library has no SKF_%s", #name);        \
    } while (0)
    /* Each lookup is of the name SKF_<name>. A missing one ends the program before any device is
       touched. */
    LOAD(EnumDev);
    LOAD(ConnectDev);
    LOAD(DisConnectDev);
    LOAD(GetDevInfo);
    LOAD(LockDev);
    LOAD(UnlockDev);
    LOAD(Transmit);
    LOAD(GenRandom);
    LOAD(DevAuth);
    LOAD(EnumApplication);
    LOAD(OpenApplication);
    LOAD(CloseApplication);
    LOAD(GetPINInfo);
    LOAD(VerifyPIN);
    LOAD(ClearSecureState);
    LOAD(EnumContainer);
    LOAD(OpenContainer);
    LOAD(CloseContainer);
    LOAD(GenECCKeyPair);
    LOAD(ExportPublicKey);
    LOAD(DigestInit);
    LOAD(Digest);
    LOAD(ECCSignData);
    LOAD(ECCDecrypt);
    LOAD(SetSymmKey);
    LOAD(EncryptInit);
    LOAD(Encrypt);
    LOAD(DecryptInit);
    LOAD(Decrypt);
    LOAD(CloseHandle);
#undef LOAD
    STEP("loaded %s", path);
}

/* Whether a name list (NUL-terminated names, one more NUL) of `size` bytes holds `name`; the
 * list must end inside `size`. */
static int list_has(const char* list, ULONG size, const char* name) {
    /* Requiring the last byte to be NUL keeps strcmp and strlen inside the buffer. The loop stops
       at the empty name that ends the list, or at size. For "A\0BC\0\0" of 6 bytes it visits
       offsets 0 and 2, then stops at the empty name at 5. */
    CHECK(size >= 1 && list[size - 1] == '\0', "a name list of %u bytes does not end in NUL", (unsigned)size);
    for (ULONG i = 0; i < size && list[i];) {
        if (strcmp(list + i, name) == 0) return 1;
        i += (ULONG)strlen(list + i) + 1;
    }
    return 0;
}

/* The size query of a name-list function, then the call with exactly that size. */
typedef ULONG (*list_query)(void* handle, LPSTR list, ULONG* size);

/* EnumDev takes no handle, so this adapter drops it to fit the list_query shape shared with the
   application and container queries. */
static ULONG enum_dev(void* handle, LPSTR list, ULONG* size) {
    (void)handle;
    return api.EnumDev(TRUE, list, size);
}
static ULONG enum_app(void* handle, LPSTR list, ULONG* size) { return api.EnumApplication(handle, list, size); }
static ULONG enum_con(void* handle, LPSTR list, ULONG* size) { return api.EnumContainer(handle, list, size); }

/* First comes a size query with a NULL buffer, then a call into a zeroed buffer of that size. The
   second call may report fewer bytes, for example 10 of 12 asked, but more fails. The caller frees
   the returned list, and *size ends as the length actually written. */
static char* name_list(list_query query, void* handle, const char* what, ULONG* size) {
    *size = 0;
    CALL(query(handle, NULL, size));
    CHECK(*size > 0, "%s: the size query answered 0", what);
    char* list = calloc(1, *size);
    CHECK(list != NULL, "out of memory");
    ULONG asked = *size;
    ULONG rv = query(handle, list, size);
    CHECK(rv == SAR_OK, "%s with the size it asked for (%u): 0x%08X, %u needed", what, (unsigned)asked,
          (unsigned)rv, (unsigned)*size);
    CHECK(*size <= asked, "%s wrote %u bytes into %u", what, (unsigned)*size, (unsigned)asked);
    STEP("%s: size query %u, list of %u bytes", what, (unsigned)asked, (unsigned)*size);
    return list;
}

/* SKF keeps each coordinate right-aligned in a 64-byte field, and a 256-bit key uses the last 32
   bytes. These become the 65-byte uncompressed point 04||X||Y, which is imported as an SM2 public
   key. The caller frees the key. */
static EVP_PKEY* openssl_public(const ECCPUBLICKEYBLOB* blob) {
    unsigned char point[65];
    point[0] = 4;
    memcpy(point + 1, blob->XCoordinate + 32, 32);
    memcpy(point + 33, blob->YCoordinate + 32, 32);
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)"SM2", 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    params[2] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    CHECK(key != NULL, "OpenSSL does not take the exported public key");
    return key;
}

/* OpenSSL's verification of the message itself: SM3 over Z (with kSignerId) and the message. */
static int openssl_verify(EVP_PKEY* key, const unsigned char* msg, size_t len, const ECCSIGNATUREBLOB* sig) {
    /* r and s are taken from the last 32 bytes of their 64-byte fields and DER-encoded, because
       OpenSSL verifies a DER signature. */
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig->r + 32, 32, NULL);
    BIGNUM* ss = BN_bin2bn(sig->s + 32, 32, NULL);
    unsigned char* der = NULL;
    int der_len = -1;
    if (s && r && ss && ECDSA_SIG_set0(s, r, ss) == 1) {
        /* Once ECDSA_SIG_set0 succeeds, s owns both numbers. Clearing the locals makes the BN_free
           calls below no-ops, so each number is freed once, with s. If that step is not reached,
           BN_free releases them. */
        r = ss = NULL;
        der_len = i2d_ECDSA_SIG(s, &der);
    }
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    int ok = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = NULL;
    /* The identifier must match the one given to SKF_DigestInit, or Z differs and the signature
       fails. pctx belongs to md and is freed with it. Any failure along the way returns 0. */
    if (der_len > 0 && md && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", NULL, NULL, key, NULL) == 1 &&
        EVP_PKEY_CTX_set1_id(pctx, kSignerId, SIGNER_ID_LEN) == 1)
        ok = EVP_DigestVerify(md, der, (size_t)der_len, msg, len) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    return ok;
}

/* Copies an ASN.1 INTEGER right-aligned into a 64-byte coordinate field. */
static void put_coordinate(const ASN1_TYPE* t, BYTE field[64]) {
    /* Rejects values longer than 32 bytes. BN_bn2binpad restores leading zeros, so a 31-byte
       INTEGER gets a 0 at field[32]. The memset clears the unused first half. */
    CHECK(t->type == V_ASN1_INTEGER, "SM2 ciphertext: a coordinate is not an INTEGER");
    BIGNUM* bn = ASN1_INTEGER_to_BN(t->value.integer, NULL);
    CHECK(bn != NULL && BN_num_bytes(bn) <= 32, "SM2 ciphertext: a bad coordinate");
    memset(field, 0, 64);
    BN_bn2binpad(bn, field + 32, 32);
    BN_free(bn);
}

/* OpenSSL's SM2 encryption of `plain` to `key`, as the SKF cipher blob (C1, C3, C2). */
static ECCCIPHERBLOB* openssl_encrypt(EVP_PKEY* key, const unsigned char* plain, size_t len) {
    /* The first encrypt call only sizes the output, and the second sets der_len to the real
       length. OpenSSL's ciphertext is a DER SEQUENCE of x, y, C3 and C2. The checks below require
       exactly those four fields, a 32-byte C3 and a C2 as long as the plaintext. */
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, NULL);
    size_t der_len = 0;
    CHECK(ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, NULL, &der_len, plain, len) == 1,
          "OpenSSL SM2 encryption");
    unsigned char* der = malloc(der_len);
    CHECK(der != NULL && EVP_PKEY_encrypt(ctx, der, &der_len, plain, len) == 1, "OpenSSL SM2 encryption");
    EVP_PKEY_CTX_free(ctx);
    /* d2i advances its pointer, so it gets a copy and der itself can still be freed. */
    const unsigned char* p = der;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(NULL, &p, (long)der_len);
    CHECK(seq != NULL && sk_ASN1_TYPE_num(seq) == 4, "SM2 ciphertext: not four fields");
    const ASN1_TYPE* hash = sk_ASN1_TYPE_value(seq, 2);
    const ASN1_TYPE* cipher = sk_ASN1_TYPE_value(seq, 3);
    CHECK(hash->type == V_ASN1_OCTET_STRING && ASN1_STRING_length(hash->value.octet_string) == 32,
          "SM2 ciphertext: a bad C3");
    CHECK(cipher->type == V_ASN1_OCTET_STRING && (size_t)ASN1_STRING_length(cipher->value.octet_string) == len,
          "SM2 ciphertext: a bad C2");
    /* len bytes beyond the struct leave room for Cipher to hold C2. The caller frees the blob. */
    ECCCIPHERBLOB* blob = calloc(1, sizeof(ECCCIPHERBLOB) + len);
    CHECK(blob != NULL, "out of memory");
    put_coordinate(sk_ASN1_TYPE_value(seq, 0), blob->XCoordinate);
    put_coordinate(sk_ASN1_TYPE_value(seq, 1), blob->YCoordinate);
    memcpy(blob->HASH, ASN1_STRING_get0_data(hash->value.octet_string), 32);
    blob->CipherLen = (ULONG)len;
    memcpy(blob->Cipher, ASN1_STRING_get0_data(cipher->value.octet_string), len);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    free(der);
    return blob;
}

/* No padding and no final call. len must be whole 16-byte blocks, and n == len confirms the update
   produced all of the output. */
static void openssl_sm4_ecb(const unsigned char key[16], const unsigned char* in, int len, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    CHECK(ctx && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), NULL, key, NULL) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, len) == 1 && n == len,
          "OpenSSL SM4-ECB");
    EVP_CIPHER_CTX_free(ctx);
}

int main(int argc, char** argv) {
    /* The device key's 16 characters are used directly as the SM4 key bytes. The exit status is 2
       for bad usage, 1 for a failed step and 0 when every step passed. */
    if (argc != 5 || strlen(argv[4]) != 16) {
        fprintf(stderr, "usage: %s LIBRARY READER USER-PIN DEVICE-KEY(16 characters)\n", argv[0]);
        return 2;
    }
    const char* reader = argv[2];
    const char* pin = argv[3];
    const unsigned char* dev_key = (const unsigned char*)argv[4];
    load(argv[1]);

    /* Devices. */
    ULONG size = 0;
    char* devices = name_list(enum_dev, NULL, "SKF_EnumDev", &size);
    /* The reader must appear in the enumeration before it is connected by name. */
    CHECK(list_has(devices, size, reader), "SKF_EnumDev does not list %s", reader);
    free(devices);
    DEVHANDLE dev = NULL;
    CALL(api.ConnectDev((LPSTR)reader, &dev));
    DEVINFO info;
    memset(&info, 0, sizeof info);
    CALL(api.GetDevInfo(dev, &info));
    /* The serial must be non-empty and end inside its field, so printing it with %s below stays in
       bounds. */
    CHECK(memchr(info.SerialNumber, 0, sizeof info.SerialNumber) && info.SerialNumber[0], "no serial number");
    CHECK(info.DevAuthAlgId == SGD_SM4_ECB, "device authentication by 0x%08X", (unsigned)info.DevAuthAlgId);
    STEP("connected to %s, serial %s, firmware %u.%u", reader, info.SerialNumber, info.FirmwareVersion.major,
         info.FirmwareVersion.minor);
    /* The device stays locked through every later step and is unlocked only just before
       disconnecting. */
    CALL(api.LockDev(dev, 10000));
    STEP("device locked");

    /* Device authentication with a 16-byte challenge, encrypted whole under the device key. The
     * raw size query in between must not reach the token: a GenRandom run there would replace
     * the challenge and the authentication would fail. */
    unsigned char challenge[16], cryptogram[16];
    CALL(api.GenRandom(dev, challenge, sizeof challenge));
    BYTE get_random[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    ULONG answer_len = 0;
    ULONG rv = api.Transmit(dev, get_random, sizeof get_random, NULL, &answer_len);
    /* This accepts either a refusal or an answer of at least 10 bytes, which is 8 random bytes
       plus the status word. Whether the query wrongly reached the token shows in DevAuth below. */
    CHECK(rv != SAR_OK || answer_len >= 10, "SKF_Transmit's size query answered %u", (unsigned)answer_len);
    /* A 16-byte challenge is exactly one SM4 block. */
    openssl_sm4_ecb(dev_key, challenge, 16, cryptogram);
    /* With a wrong device key this CALL fails, and its message quotes the expression. That is
       where the "DevAuth" the C++ test searches for comes from. */
    CALL(api.DevAuth(dev, cryptogram, sizeof cryptogram));
    STEP("device authenticated (16-byte challenge; SKF_Transmit size query %s)",
         rv == SAR_OK ? "answered without sending" : "refused");
    /* The real exchange runs only if the size query was accepted, and it must give exactly 10
       bytes ending in 9000. */
    if (rv == SAR_OK) {
        BYTE* answer = malloc(answer_len);
        CHECK(answer != NULL, "out of memory");
        CALL(api.Transmit(dev, get_random, sizeof get_random, answer, &answer_len));
        CHECK(answer_len == 10 && answer[8] == 0x90 && answer[9] == 0x00, "SKF_Transmit answered %u bytes",
              (unsigned)answer_len);
        free(answer);
        STEP("SKF_Transmit: 8 random bytes and 9000");
    }

    /* Application and PIN. */
    char* apps = name_list(enum_app, dev, "SKF_EnumApplication", &size);
    /* The list starts with the first name, so the first application is opened. */
    CHECK(apps[0] != '\0', "no application");
    HAPPLICATION app = NULL;
    CALL(api.OpenApplication(dev, apps, &app));
    STEP("application %s open", apps);
    free(apps);
    ULONG max_tries = 0, left = 0;
    BOOL default_pin = FALSE;
    CALL(api.GetPINInfo(app, USER_TYPE, &max_tries, &left, &default_pin));
    /* Refuses to go on if the PIN is blocked or the counts are inconsistent, before a verification
       is spent. */
    CHECK(left > 0 && left <= max_tries, "PIN tries %u of %u", (unsigned)left, (unsigned)max_tries);
    ULONG retry = 0;
    CALL(api.VerifyPIN(app, USER_TYPE, (LPSTR)pin, &retry));
    STEP("user PIN verified (%u of %u tries were left)", (unsigned)left, (unsigned)max_tries);

    /* Container and SM2 key. */
    char* containers = name_list(enum_con, app, "SKF_EnumContainer", &size);
    CHECK(containers[0] != '\0', "no container");
    HCONTAINER con = NULL;
    CALL(api.OpenContainer(app, containers, &con));
    STEP("container %s open", containers);
    free(containers);
    ECCPUBLICKEYBLOB generated;
    memset(&generated, 0, sizeof generated);
    CALL(api.GenECCKeyPair(con, SGD_SM2_1, &generated));
    ULONG blob_len = 0;
    /* The size query must report exactly the blob's size. The exported key must then equal the
       generated one in both 64-byte fields. */
    CALL(api.ExportPublicKey(con, TRUE, NULL, &blob_len));
    CHECK(blob_len == sizeof(ECCPUBLICKEYBLOB), "public key size query: %u", (unsigned)blob_len);
    ECCPUBLICKEYBLOB exported;
    CALL(api.ExportPublicKey(con, TRUE, (BYTE*)&exported, &blob_len));
    CHECK(blob_len == sizeof exported && exported.BitLen == 256 &&
              memcmp(exported.XCoordinate, generated.XCoordinate, 64) == 0 &&
              memcmp(exported.YCoordinate, generated.YCoordinate, 64) == 0,
          "the exported key is not the generated one");
    EVP_PKEY* pub = openssl_public(&exported);
    STEP("SM2 key generated and exported (%u bytes)", (unsigned)blob_len);

    /* Signature: the token hashes Z and the message, signs the digest; OpenSSL verifies the
     * message. */
    static const unsigned char message[] = "a certificate request from a third-party SKF client";
    const ULONG message_len = (ULONG)(sizeof message - 1);
    HANDLE hash = NULL;
    /* Giving the token the public key and the identifier lets it compute Z itself. The digest is
       then over Z and the message, which is what openssl_verify recomputes from the plain message. */
    CALL(api.DigestInit(dev, SGD_SM3, &exported, (unsigned char*)kSignerId, SIGNER_ID_LEN, &hash));
    ULONG digest_len = 0;
    /* The size query must report 32, the SM3 digest length, before the real call fills the buffer. */
    CALL(api.Digest(hash, (BYTE*)message, message_len, NULL, &digest_len));
    CHECK(digest_len == 32, "digest size query: %u", (unsigned)digest_len);
    BYTE digest[32];
    CALL(api.Digest(hash, (BYTE*)message, message_len, digest, &digest_len));
    CALL(api.CloseHandle(hash));
    ECCSIGNATUREBLOB sig;
    /* The token signs the 32-byte digest, not the message. */
    CALL(api.ECCSignData(con, digest, sizeof digest, &sig));
    CHECK(openssl_verify(pub, message, message_len, &sig), "OpenSSL rejects the token's signature");
    STEP("signed on the token, verified by OpenSSL");

    /* SM2 encryption by OpenSSL, decryption on the token. */
    static const unsigned char secret_text[] = "for the token's eyes only";
    const size_t secret_len = sizeof secret_text - 1;
    ECCCIPHERBLOB* blob = openssl_encrypt(pub, secret_text, secret_len);
    ULONG plain_len = 0;
    /* The size query may report more than the plaintext needs. Only the real call must return
       exactly the secret's length. */
    CALL(api.ECCDecrypt(con, TRUE, blob, NULL, &plain_len));
    CHECK(plain_len >= secret_len, "decryption size query: %u", (unsigned)plain_len);
    BYTE* plain = calloc(1, plain_len);
    CHECK(plain != NULL, "out of memory");
    CALL(api.ECCDecrypt(con, TRUE, blob, plain, &plain_len));
    CHECK(plain_len == secret_len && memcmp(plain, secret_text, secret_len) == 0, "the token decrypted otherwise");
    free(plain);
    free(blob);
    EVP_PKEY_free(pub);
    STEP("SM2-encrypted by OpenSSL, decrypted on the token");

    /* An SM4 session key: encrypt on the token (checked with OpenSSL), decrypt back. */
    unsigned char sm4_key[16], data[48], expected[48];
    CHECK(RAND_bytes(sm4_key, sizeof sm4_key) == 1 && RAND_bytes(data, sizeof data) == 1, "OpenSSL random");
    HANDLE session = NULL;
    /* The key is set on the device handle. The zeroed parameters are reused for encryption and
       decryption, and 48 bytes is three whole blocks, so the output length must equal the input
       length. */
    CALL(api.SetSymmKey(dev, sm4_key, SGD_SM4_ECB, &session));
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    CALL(api.EncryptInit(session, param));
    ULONG cipher_len = 0;
    CALL(api.Encrypt(session, data, sizeof data, NULL, &cipher_len));
    CHECK(cipher_len == sizeof data, "encryption size query: %u", (unsigned)cipher_len);
    BYTE cipher[sizeof data];
    CALL(api.Encrypt(session, data, sizeof data, cipher, &cipher_len));
    /* OpenSSL's SM4-ECB of the same data under the same key must match the token's ciphertext byte
       for byte. */
    openssl_sm4_ecb(sm4_key, data, sizeof data, expected);
    CHECK(cipher_len == sizeof data && memcmp(cipher, expected, sizeof data) == 0, "SM4 on the token differs");
    CALL(api.DecryptInit(session, param));
    ULONG back_len = 0;
    CALL(api.Decrypt(session, cipher, cipher_len, NULL, &back_len));
    CHECK(back_len >= cipher_len, "decryption size query: %u", (unsigned)back_len);
    BYTE back[sizeof data];
    CALL(api.Decrypt(session, cipher, cipher_len, back, &back_len));
    CHECK(back_len == sizeof data && memcmp(back, data, sizeof data) == 0, "SM4 round trip differs");
    CALL(api.CloseHandle(session));
    STEP("SM4 session key round trip (%u bytes, equal to OpenSSL's)", (unsigned)sizeof data);

    /* Clear the security state: the private key no longer signs. */
    CALL(api.ClearSecureState(app));
    /* The PIN state is gone, so signing the same digest must now fail. rv is reused only to report
       its code. */
    rv = api.ECCSignData(con, digest, sizeof digest, &sig);
    CHECK(rv != SAR_OK, "the token still signs after SKF_ClearSecureState");
    STEP("secure state cleared (signing now gives 0x%08X)", (unsigned)rv);

    /* Handles are released innermost first, container then application, before the device is
       unlocked and disconnected. */
    CALL(api.CloseContainer(con));
    CALL(api.CloseApplication(app));
    CALL(api.UnlockDev(dev));
    CALL(api.DisConnectDev(dev));
    STEP("everything closed");
    return 0;
}
