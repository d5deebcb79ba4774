// Helpers shared by the card's source files.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "sim/token/apdu.h"
#include "sim/token/card.h"
#include "sim/token/card_state.h"

namespace ukeysim {

// A name as commands carry it: 1 to max bytes, no NUL inside.
bool ValidName(ByteView name, std::size_t max);
// The text of a NUL-padded fixed field.
std::string FixedText(ByteView field);
// The PIN key: the first 16 bytes of SHA-1 over `hashed` bytes of the PIN in a zero-filled buffer.
SecretBytes PinKey(const SecretBytes& pin, std::size_t hashed);

// Answer data: every answer goes out through a wiping buffer, whether it holds a key, decrypted
// data or a name list.
inline SecretBytes AnswerData(ByteView v) { return SecretBytes(v.begin(), v.end()); }

// Key length of a session-key algorithm (token code), 0 when the card does not know it.
std::size_t SessionKeyBytes(uint32_t algorithm);

inline constexpr std::size_t kMaxFileName = 32;
inline constexpr std::size_t kMaxContainerName = 64;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};


struct Card::CipherState {
    enum Kind { kEncrypt, kDecrypt, kMac } kind = kEncrypt;
    uint32_t padding = 0;
    std::size_t block = 16;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
    SecretBytes pending;  // MAC input short of a whole block
    Bytes last;           // MAC: the last cipher block
};

struct Card::DigestState {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
    const EVP_MD* md = nullptr;
    Bytes prefix;  // Z when the digest was started with a public key
    bool Arm() {
        return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
               (prefix.empty() || EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) == 1);
    }
};

}  // namespace ukeysim
