/*
 * Runs each SM4 message through an SKF key handle in two token calls: an init, then one operation
 * over the whole buffer. Encryption and decryption share Run and differ only in the pair of SKF
 * functions passed.
 */
#include "console/session/sm4_channel.h"

#include "skf/interface/skf.h"

namespace keldor {

namespace {

using Operation = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
using Init = ULONG (*)(HANDLE, BLOCKCIPHERPARAM);

uint32_t Run(Init init, Operation op, void* key, const uint8_t* in, std::size_t len, uint8_t* out,
             std::size_t* outLen) {
    // ECB: no IV, no padding by the token (the protocol pads with 0x80 itself), no feedback.
    BLOCKCIPHERPARAM param{};
    ULONG rv = init(key, param);
    if (rv != SAR_OK) return rv;
    // Seeded with the caller's capacity. *outLen is written only on success, so after a failure it
    // still holds the capacity.
    ULONG produced = static_cast<ULONG>(*outLen);
    rv = op(key, const_cast<BYTE*>(in), static_cast<ULONG>(len), out, &produced);
    if (rv != SAR_OK) return rv;
    *outLen = produced;
    return SAR_OK;
}

}  // namespace

uint32_t Sm4ChannelEncrypt(void* key, const uint8_t* in, std::size_t len, uint8_t* out,
                           std::size_t* outLen) {
    return Run(SKF_EncryptInit, SKF_Encrypt, key, in, len, out, outLen);
}

uint32_t Sm4ChannelDecrypt(void* key, const uint8_t* in, std::size_t len, uint8_t* out,
                           std::size_t* outLen) {
    return Run(SKF_DecryptInit, SKF_Decrypt, key, in, len, out, outLen);
}

void Sm4ChannelRelease(void* key) {
    // A null handle is skipped, so releasing a key that was already cleared does nothing.
    if (key != nullptr) SKF_CloseHandle(key);
}

}  // namespace keldor
