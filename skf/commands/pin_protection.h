// The PIN commands never carry a PIN in clear: each is preceded by an 8-byte challenge, VerifyPin
// sends the challenge encrypted under the PIN's key, ChangePin and UnblockPin send the new PIN
// encrypted under the authorising PIN's key with a CBC-MAC keyed the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "skf/commands/commands.h"

namespace ukeylink {

// GenRandom of 8 bytes, then 8 zero bytes: the 16-byte challenge. Returns a command result
// (kCmd*); an answer of another length counts as kCmdTooLong.
int get_challenge(uint64_t device_id, uint8_t challenge[16]);

// APP, then the 16-byte PIN block.
Bytes verify_pin_data(uint16_t app, std::string_view pin, const uint8_t challenge[16]);

// APP, the new PIN encrypted block by block, the 4-byte MAC.
Bytes new_pin_data(uint16_t app, std::string_view authorising_pin, std::string_view new_pin,
                   const uint8_t challenge[16]);

}  // namespace ukeylink
