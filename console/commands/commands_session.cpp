/*
 * Sends the commands that open a management session, log an administrator in and register one, and
 * manages the administrator list. Replies that carry key halves go into SecretBytes. For the
 * commands that check a password or a key, status kStatusWrongPassword still comes with reply
 * data, and TriesOf reads the remaining tries from it before the error is returned. Login runs
 * LoginLookup, then LoginRequest, then LoginConfirm. Registration runs RegisterRequest, then
 * RegisterConfirm. The administrator list is read with GetAdministratorMap, AdministratorSlots and
 * GetAdministratorEntry.
 */
#include "console/commands/commands_session.h"

#include <cstring>

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

namespace {

// The device status for a refused password or key; the reply then carries the tries left.
constexpr uint32_t kStatusWrongPassword = 0xE0000605;

// After a refused password the device sends the remaining tries as the first reply word.
uint32_t TriesOf(std::span<const uint8_t> data) {
    Reply r(data);
    uint32_t tries = r.Be32();
    // A reply too short for a full word gives 0 tries.
    return r.ok() ? tries : 0;
}

uint32_t PasswordSession(SessionState& s, Request& request, PasswordSessionReply* out) {
    if (out == nullptr) return kStatusNoOutput;
    SecretBytes data;
    uint32_t rv = Run(s, request, &data);
    // The tries are recorded before the error is returned, so the caller gets both the status and
    // the count.
    if (rv == kStatusWrongPassword) out->remainingTries = TriesOf(data);
    if (rv != 0) return rv;
    Reply r(data);
    uint8_t half[8];
    uint8_t check[4];
    // Reply layout: 8 bytes of the device's encrypted half-key, then a 4-byte key check.
    r.Copy(half, sizeof half);
    r.Copy(check, sizeof check);
    if (!r.ok()) return kStatusMalformedReply;
    std::memcpy(out->deviceHalfKey, half, sizeof half);
    std::memcpy(out->keyCheck, check, sizeof check);
    return 0;
}

// "%02d" length, then the serial number's characters.
void Serial(Request& request, std::string_view serial) {
    // A serial of 12 characters goes out as "12" and then the characters; the two-digit prefix
    // caps it at 99.
    request.Decimal(static_cast<long long>(serial.size()), 2).Ascii(serial);
}

}  // namespace

uint32_t OpenPasswordSession(SessionState& s, const uint8_t encryptedPasswordBlock[16],
                             const uint8_t encryptedHalfKey[8], PasswordSessionReply* out) {
    Request request(0xC0000001);
    request.Raw(encryptedPasswordBlock, 16).Raw(encryptedHalfKey, 8);
    return PasswordSession(s, request, out);
}

uint32_t OpenDefaultSession(SessionState& s, const uint8_t encryptedHalfKey[8],
                            const uint8_t halfKeySha1[20], PasswordSessionReply* out) {
    Request request(0xC0000005);
    request.Raw(encryptedHalfKey, 8).Raw(halfKeySha1, 20);
    return PasswordSession(s, request, out);
}

uint32_t GetDmkCheckValue(SessionState& s, DmkCheckValue* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0000002), &data); rv != 0) return rv;
    Reply r(data);
    std::string check = r.Chars(16);
    // The 24 bytes between the check value and the flag are not used.
    r.Skip(24);
    uint8_t flag = r.Byte();
    uint8_t code = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    out->checkValue = check;
    // Flag 1 marks a machine whose key commands are not offered, whatever the code says.
    out->featureCode = flag == 1 ? 0 : code;
    return 0;
}

uint32_t LoginLookup(SessionState& s, std::string_view serial, LoginLookupReply* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC6000007);
    Serial(request, serial);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // Two ASCII digits give the slot, followed by the 12 identifier bytes.
    int slot = r.Decimal(2);
    uint8_t identifier[12];
    r.Copy(identifier, sizeof identifier);
    if (!r.ok()) return kStatusMalformedReply;
    out->slot = slot;
    std::memcpy(out->identifier, identifier, sizeof identifier);
    return 0;
}

uint32_t LoginRequest(SessionState& s, const uint8_t identifier[12], std::string_view holderId,
                      const uint8_t consoleRandom[16], LoginRequestReply* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC6000001);
    request.Raw(identifier, 12);
    // Checked before the holder ID is appended, so 32 - size below never underflows.
    if (holderId.size() > 32) return kStatusOutOfRange;
    // The holder ID is padded with NULs to exactly 32 bytes; "abc" is followed by 29 zeros.
    request.Ascii(holderId).Raw(std::vector<uint8_t>(32 - holderId.size(), 0));
    request.Raw(consoleRandom, 16);
    std::vector<uint8_t> data;
    uint32_t rv = Run(s, request, &data);
    if (rv == kStatusWrongPassword) out->remainingTries = TriesOf(data);
    if (rv != 0) return rv;

    Reply r(data);
    LoginRequestReply got;
    got.flag = r.Byte();
    r.Copy(got.consoleRandom, 16);
    r.Copy(got.deviceRandom, 16);
    uint32_t d = r.Length();
    // The device data is length-prefixed; the r and s signature halves, 32 bytes each, follow it.
    got.deviceData = r.Bytes(d);
    r.Copy(got.r, 32);
    r.Copy(got.s, 32);
    // The device's temporary public key is the first 64 bytes of its data.
    if (!r.ok() || d < 64) return kStatusMalformedReply;
    // 1 flag + 16 + 16 random bytes + 4 length bytes = 37, followed by D data bytes; with D = 64
    // the signed part is reply bytes 0 to 100.
    got.signedPart.assign(data.begin(), data.begin() + 37 + d);
    *out = std::move(got);
    return 0;
}

uint32_t LoginConfirm(SessionState& s, const LoginConfirmRequest& in, uint32_t* remainingTries) {
    Request request(0xC6000002);
    // The length covers c1x, c1y and c3 (3 × 32 = 96) plus c2; r and s come after the counted
    // part.
    request.Be32(in.registrationId).Be32(static_cast<uint32_t>(96 + in.c2.size()));
    request.Raw(in.c1x, 32).Raw(in.c1y, 32).Raw(in.c3, 32).Raw(in.c2);
    request.Raw(in.r, 32).Raw(in.s, 32);
    std::vector<uint8_t> data;
    uint32_t rv = Run(s, request, &data);
    // The tries are reported only when the caller passed somewhere to put them.
    if (rv == kStatusWrongPassword && remainingTries != nullptr) *remainingTries = TriesOf(data);
    return rv;
}

uint32_t RegisterRequest(SessionState& s, std::string_view serial, RegisterRequestReply* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC6000003);
    Serial(request, serial);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    RegisterRequestReply got;
    // Three single bytes; a reply shorter than 3 bytes fails r.ok().
    got.platformKeyIndex = r.Byte();
    got.alreadyRegistered = r.Byte();
    got.hasAdministrator = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    *out = got;
    return 0;
}

uint32_t RegisterConfirm(SessionState& s, int slot, std::string_view serial,
                         const std::vector<uint8_t>& platformKey, const uint8_t x[32],
                         const uint8_t y[32], RegisterConfirmReply* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC6000004);
    // The slot goes as two digits, then the length-prefixed serial, then the length-prefixed
    // platform key, then X and Y.
    request.Decimal(slot, 2);
    Serial(request, serial);
    request.Be32(static_cast<uint32_t>(platformKey.size())).Raw(platformKey);
    request.Raw(x, 32).Raw(y, 32);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    RegisterConfirmReply got;
    // Reply layout: 12 identifier bytes, the registration id word, 16 text bytes, then a word; 36
    // bytes in all.
    r.Copy(got.identifier, 12);
    got.registrationId = r.Be32();
    r.Copy(got.deviceText, 16);
    got.deviceValue = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    *out = got;
    return 0;
}

uint32_t OpenAdministratorList(SessionState& s) { return Run(s, Request(0xC6000005)); }

uint32_t GetAdministratorMap(SessionState& s, std::vector<uint8_t>* map) {
    if (map == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC6000009), &data); rv != 0) return rv;
    constexpr std::size_t kMapSize = 8193;
    // Only the first 8193 bytes are kept; any bytes past them are dropped.
    if (data.size() < kMapSize) return kStatusMalformedReply;
    map->assign(data.begin(), data.begin() + kMapSize);
    return 0;
}

std::vector<int> AdministratorSlots(const std::vector<uint8_t>& map) {
    std::vector<int> slots;
    for (std::size_t i = 0; i < map.size(); ++i) {
        for (int j = 0; j < 8; ++j) {
            // Bit 0x80 of byte 0 is slot 1, and bit 0x01 of byte 1 is 1*8+7+1 = 16; the numbering
            // starts at 1.
            if (map[i] & (0x80 >> j)) slots.push_back(static_cast<int>(i * 8 + j + 1));
        }
    }
    return slots;
}

uint32_t GetAdministratorEntry(SessionState& s, int slot, AdministratorEntry* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC6000006);
    // Four digits, so slot 42 is sent as "0042".
    request.Decimal(slot, 4);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // A two-digit length, that many serial characters, then a 16-byte time text.
    int n = r.Decimal(2);
    std::string serial = r.Chars(static_cast<std::size_t>(n));
    std::string time = r.Text(16);
    if (!r.ok()) return kStatusMalformedReply;
    // The serial is converted from GBK; the time text is stored as read.
    out->serial = GbkText(serial);
    out->registrationTime = time;
    return 0;
}

uint32_t RemoveAdministrator(SessionState& s, uint32_t registrationId) {
    Request request(0xC6000008);
    request.Be32(registrationId);
    return Run(s, request);
}

uint32_t UpdateAdministratorKey(SessionState& s, uint32_t word, const std::vector<uint8_t>& keyData) {
    Request request(0xC3000008);
    // The key data is length-prefixed with a big-endian word.
    request.Be32(word).Be32(static_cast<uint32_t>(keyData.size())).Raw(keyData);
    return Run(s, request);
}

}  // namespace keldor::cmd
