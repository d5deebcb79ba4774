/*
 * Builds the data for the challenge-protected PIN commands from the token's random bytes and from
 * keys derived in soft_crypto. get_challenge comes first: its 16-byte challenge feeds
 * verify_pin_data or new_pin_data, which only build data and send nothing.
 */
#include "skf/commands/pin_protection.h"

#include <cstring>

#include "skf/crypto/soft_crypto.h"

namespace ukeylink {

int get_challenge(uint64_t device_id, uint8_t challenge[16]) {
    Bytes random;
    CommandArgs args;
    args.le = 8;
    args.max_answer = 8;
    const int rc = run_command(device_id, Cmd::GenRandom, {}, &random, args);
    if (rc != kCmdOk) return rc;
    // run_command already refuses more than 8 bytes; this catches a shorter answer.
    if (random.size() != 8) return kCmdTooLong;
    std::memset(challenge, 0, 16);
    std::memcpy(challenge, random.data(), 8);
    Wipe(random.data(), random.size());
    return kCmdOk;
}

Bytes verify_pin_data(uint16_t app, std::string_view pin, const uint8_t challenge[16]) {
    const SecretBytes key = verify_pin_key(pin);
    // The block is the challenge's 8 random bytes in the PIN-transport layout.
    const SecretBytes block = pin_block(key.data(), challenge, 8);
    // Example: the 8 challenge bytes give a 16-byte block, so the data is 18 bytes.
    Bytes data;
    put16(data, app);
    data.insert(data.end(), block.data(), block.data() + block.size());
    return data;
}

Bytes new_pin_data(uint16_t app, std::string_view authorising_pin, std::string_view new_pin,
                   const uint8_t challenge[16]) {
    const SecretBytes key = change_pin_key(authorising_pin);
    const auto* p = reinterpret_cast<const uint8_t*>(new_pin.data());
    const SecretBytes block = pin_block(key.data(), p, new_pin.size());
    // The MAC covers the clear new PIN with the challenge as the CBC IV, which ties the block to
    // this challenge.
    const auto mac = sm4_cbc_mac(new_pin.size(), challenge, key.data(), p);
    Bytes data;
    put16(data, app);
    data.insert(data.end(), block.data(), block.data() + block.size());
    data.insert(data.end(), mac.begin(), mac.end());
    return data;
}

}  // namespace ukeylink
