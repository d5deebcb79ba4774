// The host's side of the card's protocol, written from the wire format for the tests: PIN blocks,
// new-PIN secrets with their MAC, and the device authentication answer.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string>

#include "sim/crypto/sm.h"
#include "sim/token/apdu.h"
#include "sim/token/card.h"
#include "sim/token/personalise.h"
#include "tests/support/hex.h"

namespace cardtest {

using ukeysim::Bytes;

// Derives the 16-byte SM4 key from a PIN. The PIN is zero-padded to `hashed` bytes, and the first
// `hashed` bytes go through SHA-1. The first 16 of the 20 digest bytes are kept. A `hashed`
// shorter than the PIN hashes only its prefix. For a 6-character PIN with `hashed` 16, the PIN and
// ten zero bytes are hashed.
inline Bytes Pin16Key(const std::string& pin, std::size_t hashed) {
    Bytes buffer(std::max(hashed, pin.size()), 0);
    std::memcpy(buffer.data(), pin.data(), pin.size());
    uint8_t d[20];
    SHA1(buffer.data(), hashed, d);
    return Bytes(d, d + 16);
}

// Reads the status word from the last two bytes, high byte first. Expects an answer of at least
// two bytes.
inline uint16_t Sw(const Bytes& answer) {
    return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
}

// Drops the two status bytes and keeps everything before them.
inline Bytes Data(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }

// An extended command: CLA INS P1 P2 00 Lc data [Le].
inline Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, int le = -1) {
    // With data, the extended form follows the header: a 00 marker, a two-byte Lc from Put16, then
    // the data.
    Bytes a = {cla, ins, p1, p2};
    if (!data.empty()) {
        a.push_back(0);
        ukeysim::Put16(a, static_cast<uint32_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    // A negative `le` sends no Le. Without data, Le needs its own 00 marker. After data, the
    // marker already sent serves, so only two bytes follow. For example, `Apdu(0x80, 0x50, 0, 0,
    // {}, 8)` gives the seven bytes 80 50 00 00 00 00 08.
    if (le >= 0) {
        if (data.empty()) a.push_back(0);
        ukeysim::Put16(a, static_cast<uint32_t>(le));
    }
    return a;
}

// Prefixes the two-byte application identifier that most commands start their data with.
inline Bytes App(uint16_t id, Bytes rest = {}) {
    Bytes d;
    ukeysim::Put16(d, id);
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

// The string's characters without a terminating NUL.
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Host {
  public:
    explicit Host(ukeysim::Card& card) : card_(card) {}

    // Rebuilds the card's answer as `Bytes`, so that the helpers above can slice it.
    Bytes Send(const Bytes& apdu) {
        const auto answer = card_.Transmit(apdu);
        return Bytes(answer.begin(), answer.end());
    }

    // Asks for eight random bytes and keeps them. Assumes the answer carries at least eight data
    // bytes.
    std::array<uint8_t, 8> Challenge() {
        Bytes r = Data(Send(Apdu(0x80, 0x50, 0, 0, {}, 8)));
        std::array<uint8_t, 8> c{};
        std::copy_n(r.begin(), 8, c.begin());
        return c;
    }

    // Returns 0 on any status other than 9000. Otherwise the application identifier is taken from
    // answer bytes 8 and 9.
    uint16_t OpenApp(const std::string& name = ukeysim::kAppName) {
        Bytes a = Send(Apdu(0x80, 0x26, 0, 0, Text(name), 10));
        if (Sw(a) != 0x9000) return 0;
        return static_cast<uint16_t>(a[8] << 8 | a[9]);
    }

    // Fetches a fresh challenge for every call, because each challenge serves one PIN command. The
    // PIN is cut to 32 characters and hashed over at least 16 bytes. The block holds 8 (the
    // challenge length) in byte 0, a zero in byte 1, the challenge in bytes 2-9, then 0x80 and
    // zeros. P2 carries the PIN type.
    uint16_t Verify(uint16_t app, int type, const std::string& pin) {
        auto chal = Challenge();
        std::string cut = pin.substr(0, 32);
        Bytes key = Pin16Key(cut, std::max<std::size_t>(cut.size(), 16));
        Bytes block(16, 0);
        block[0] = 8;
        std::memcpy(block.data() + 2, chal.data(), 8);
        block[10] = 0x80;
        Bytes enc = *simcrypto::Sm4EcbEncrypt(key, block);
        return Sw(Send(Apdu(0x80, 0x18, 0, static_cast<uint8_t>(type), App(app, enc))));
    }

    // ChangePin (cla 84 ins 16, P2 type) or UnblockPin (84 1A 00 00).
    uint16_t NewPin(uint16_t app, bool unblock, int type, const std::string& authorising, const std::string& fresh) {
        auto chal = Challenge();
        // The authorising PIN is cut to 16 characters and always hashed over exactly 16 bytes,
        // unlike Verify.
        Bytes key = Pin16Key(authorising.substr(0, 16), 16);
        const std::size_t n = fresh.size();
        // The length takes two bytes, low byte first, then the new PIN and an 0x80 marker, rounded
        // up to whole blocks. A 6-character PIN fills one 16-byte block with 0x80 at byte 8. A
        // 14-character one needs 32 bytes.
        Bytes secret(((n + 2) / 16 + 1) * 16, 0);
        secret[0] = static_cast<uint8_t>(n);
        secret[1] = static_cast<uint8_t>(n >> 8);
        std::memcpy(secret.data() + 2, fresh.data(), n);
        secret[2 + n] = 0x80;
        Bytes enc = *simcrypto::Sm4EcbEncrypt(key, secret);
        // The MAC covers the new PIN itself, padded with 0x80 and zeros to a multiple of 16. It
        // does not cover the encrypted secret.
        Bytes padded = Text(fresh);
        padded.push_back(0x80);
        while (padded.size() % 16) padded.push_back(0);
        // The MAC's IV is the eight challenge bytes followed by eight zeros.
        Bytes iv(16, 0);
        std::memcpy(iv.data(), chal.data(), 8);
        Bytes mac = *simcrypto::Sm4CbcMac(key, padded, iv);
        Bytes data = App(app, enc);
        // Only the first four MAC bytes go on the wire, after the application identifier and the
        // encrypted secret.
        data.insert(data.end(), mac.begin(), mac.begin() + 4);
        return Sw(Send(Apdu(0x84, unblock ? 0x1A : 0x16, 0, unblock ? 0 : static_cast<uint8_t>(type), data)));
    }

  private:
    ukeysim::Card& card_;
};

// Builds a personalised card state with a fixed serial and timestamp, so tests see repeatable
// contents. Throws `runtime_error` with Personalise's message if it fails.
inline ukeysim::CardState PersonalisedState(const std::string& pin = "123456") {
    ukeysim::PersonaliseOptions o;
    o.serial = "UT0001";
    o.user_pin = pin;
    o.now = "2026-01-02 03:04:05";
    ukeysim::CardState s;
    std::string error;
    if (!ukeysim::Personalise(o, s, error)) throw std::runtime_error(error);
    return s;
}

}  // namespace cardtest
