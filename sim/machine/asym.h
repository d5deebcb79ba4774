// Helpers shared by the asymmetric key commands.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "sim/machine/state.h"

namespace qtxsim {

EVP_PKEY* GenerateRsa(uint32_t bits, uint32_t exponent);
// Fills the public and private encodings of key from pkey (class set by the caller).
bool EncodeKeyPair(EVP_PKEY* pkey, AsymmetricKey& key);
// The private key DER as it leaves the machine: padded and encrypted under the DMK.
Secret PrivateUnderLmk(const Secret& dmk, const Secret& der);
std::optional<Secret> PrivateFromLmk(const Secret& dmk, ByteView enc);

}  // namespace qtxsim
