// SM4 session keys for the fake token: one key at a time, ECB without padding, the way the
// management channel uses them. For programs that run the SM4-protected channel without a key.
#include <openssl/evp.h>

#include <cstring>

#include "skf/interface/skf.h"

namespace {

// The single session key: its sixteen bytes and the direction chosen by the last SKF_EncryptInit
// or SKF_DecryptInit.
struct Sm4Key {
    BYTE key[16] = {};
    bool encrypt = true;
};

// Every handle SKF_SetSymmKey hands out is this object's address, so setting a new key replaces
// the old one for every handle already given out.
Sm4Key g_key;

// Shared by SKF_Encrypt and SKF_Decrypt, with the direction taken from g_key rather than from the
// call. A null out asks only for the size, which equals inLen because ECB without padding keeps
// the length: 32 bytes in gives 32 out, while 20 bytes is refused.
ULONG Run(HANDLE hKey, const BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen) {
    if (hKey != &g_key || !outLen) return SAR_INVALIDHANDLEERR;
    if (inLen % 16 != 0) return SAR_INDATALENERR;
    if (!out) {
        *outLen = inLen;
        return SAR_OK;
    }
    if (*outLen < inLen) return SAR_BUFFER_TOO_SMALL;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, g_key.key, nullptr, g_key.encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(inLen)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    *outLen = static_cast<ULONG>(n + tail);
    return SAR_OK;
}

}  // namespace

extern "C" {

// Only SM4 ECB is accepted; exactly sixteen bytes are copied from pbKey, and the device handle is
// ignored.
ULONG SKF_SetSymmKey(DEVHANDLE, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    if (!pbKey || !phKey || ulAlgID != SGD_SM4_ECB) return SAR_INVALIDPARAMERR;
    std::memcpy(g_key.key, pbKey, sizeof g_key.key);
    *phKey = &g_key;
    return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM) {
    if (hKey != &g_key) return SAR_INVALIDHANDLEERR;
    g_key.encrypt = true;
    return SAR_OK;
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return Run(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM) {
    if (hKey != &g_key) return SAR_INVALIDHANDLEERR;
    g_key.encrypt = false;
    return SAR_OK;
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return Run(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

}  // extern "C"
