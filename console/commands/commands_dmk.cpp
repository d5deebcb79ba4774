/*
 * Sends the DMK and operator-authorization commands and decodes their replies. Replies that carry
 * key material are read into SecretBytes. Fixed-size secret fields are first copied into stack
 * buffers, which are wiped with OPENSSL_cleanse on both the failure and the success path before
 * any early return. The DmkBlock, DmkComponent and AuthorizationKey structs each wipe their fixed
 * arrays in their destructors. The output structs are filled only after the reply has parsed
 * completely, with one exception: ExportDmkComponent writes into its output right after a length
 * check.
 */
#include "console/commands/commands_dmk.h"

#include <openssl/crypto.h>

#include <cstring>

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

// Only the fixed array is wiped here; block is a secret::Bytes and is left to its own type.
DmkBlock::~DmkBlock() { OPENSSL_cleanse(tail, sizeof tail); }

DmkComponent::~DmkComponent() {
    OPENSSL_cleanse(component, sizeof component);
    OPENSSL_cleanse(checkValue, sizeof checkValue);
}

AuthorizationKey::~AuthorizationKey() { OPENSSL_cleanse(eight, sizeof eight); }

uint32_t ClearDmk(SessionState& s) { return Run(s, Request(0xC0005006)); }

uint32_t FactoryInitialize(SessionState& s) { return Run(s, Request(0xC0005007)); }

uint32_t BeginDmkComponentImport(SessionState& s, uint8_t componentCount) {
    Request request(0xC2000001);
    // The number of components the DMK will be made of; it starts the sequence that
    // ImportDmkComponent continues.
    request.Byte(componentCount);
    return Run(s, request);
}

uint32_t ImportDmkComponent(SessionState& s, uint8_t role, const uint8_t component[16],
                            const uint8_t checkValue[8], bool* accepted) {
    if (accepted == nullptr) return kStatusNoOutput;
    Request request(0xC2000002);
    // Role byte, 16 component bytes, 8 check-value bytes: 25 bytes of payload.
    request.Byte(role).Raw(component, 16).Raw(checkValue, 8);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    uint8_t verdict = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    *accepted = verdict == 1;
    return 0;
}

uint32_t ComposeDmk(SessionState& s, DmkBlock* out) {
    if (out == nullptr) return kStatusNoOutput;
    SecretBytes data;
    if (uint32_t rv = Run(s, Request(0xC2000003), &data); rv != 0) return rv;
    Reply r(data);
    // A length word, then that many block bytes, then an 8-byte tail.
    uint32_t n = r.Length();
    secret::Bytes block = r.Secret(n);
    uint8_t tail[8];
    // The tail goes into a stack buffer first, so a short reply never leaves part of a tail in
    // *out.
    r.Copy(tail, sizeof tail);
    if (!r.ok()) {
        OPENSSL_cleanse(tail, sizeof tail);
        return kStatusMalformedReply;
    }
    out->block = std::move(block);
    std::memcpy(out->tail, tail, sizeof tail);
    OPENSSL_cleanse(tail, sizeof tail);
    return 0;
}

uint32_t LoadDmk(SessionState& s, const DmkBlock& dmk) {
    Request request(0xC3000002);
    // The same layout that ComposeDmk parses: the length word, the block, then the 8-byte tail.
    request.Be32(static_cast<uint32_t>(dmk.block.size())).Raw(dmk.block).Raw(dmk.tail, 8);
    return Run(s, request);
}

uint32_t ExportDmkComponent(SessionState& s, uint8_t componentCount, uint8_t componentNumber,
                            DmkComponent* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC3000001);
    request.Byte(componentCount).Byte(componentNumber);
    SecretBytes data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    // 16 component bytes + 8 check bytes + 4 word bytes = 28, so the Copy and Be32 reads below
    // cannot run short.
    if (data.size() < 28) return kStatusMalformedReply;
    Reply r(data);
    r.Copy(out->component, 16);
    r.Copy(out->checkValue, 8);
    out->word = r.Be32();
    return 0;
}

uint32_t IssueAuthorizationKey(SessionState& s, uint8_t keyNumber, AuthorizationKey* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC2000004);
    request.Byte(keyNumber);
    SecretBytes data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // Reply layout: one byte, 8 bytes, a length word, then that many data bytes.
    uint8_t first = r.Byte();
    uint8_t eight[8];
    r.Copy(eight, sizeof eight);
    uint32_t len = r.Length();
    // The key's record holds 16 bytes of it: a longer one cannot be what a machine issues.
    if (len > kAuthorizationDataMax) {
        OPENSSL_cleanse(eight, sizeof eight);
        return kStatusMalformedReply;
    }
    secret::Bytes key = r.Secret(len);
    if (!r.ok()) {
        OPENSSL_cleanse(eight, sizeof eight);
        return kStatusMalformedReply;
    }
    out->first = first;
    std::memcpy(out->eight, eight, sizeof eight);
    OPENSSL_cleanse(eight, sizeof eight);
    out->data = std::move(key);
    return 0;
}

uint32_t SyncAuthorizationInfo(SessionState& s, uint8_t role, uint8_t lowByte, const uint8_t eight[8],
                               std::span<const uint8_t> data) {
    Request request(0xC2000005);
    request.Byte(role).Byte(lowByte).Raw(eight, 8);
    // The data goes out length-prefixed with a big-endian word.
    request.Be32(static_cast<uint32_t>(data.size())).Raw(data);
    return Run(s, request);
}

uint32_t GetAuthorizationMode(SessionState& s, int* mode) {
    if (mode == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0006007), &data); rv != 0) return rv;
    Reply r(data);
    uint8_t value = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    *mode = value;
    return 0;
}

uint32_t SetAuthorizationMode(SessionState& s, int mode) {
    // The value is checked before anything is sent, so a value such as 2 never reaches the device.
    if (mode != 0 && mode != 1 && mode != 3 && mode != 5) return kStatusOutOfRange;
    Request request(0xC0006008);
    request.Byte(static_cast<uint8_t>(mode));
    return Run(s, request);
}

uint32_t BeginAuthorization(SessionState& s) { return Run(s, Request(0xC0006000)); }

uint32_t VerifyAuthorizationKey(SessionState& s, uint8_t keyNumber, const uint8_t data[16],
                                bool* alreadyVerified) {
    if (alreadyVerified == nullptr) return kStatusNoOutput;
    Request request(0xC8000001);
    request.Byte(keyNumber).Raw(data, 16);
    std::vector<uint8_t> reply;
    if (uint32_t rv = Run(s, request, &reply); rv != 0) return rv;
    Reply r(reply);
    uint8_t verdict = r.Byte();
    if (!r.ok()) return kStatusMalformedReply;
    *alreadyVerified = verdict != 0;
    return 0;
}

namespace {

// Sends all eight words as big-endian values, 32 bytes, after the command code.
uint32_t SendWords(SessionState& s, uint32_t code, const AuthorizationWords& words) {
    Request request(code);
    for (uint32_t w : words) request.Be32(w);
    return Run(s, request);
}

}  // namespace

uint32_t AuthorizeCategories(SessionState& s, const AuthorizationWords& words) {
    return SendWords(s, 0xC0006004, words);
}

uint32_t CancelAuthorization(SessionState& s, const AuthorizationWords& words) {
    return SendWords(s, 0xC0006005, words);
}

uint32_t GetAuthorizationStatus(SessionState& s, AuthorizationWords* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0006006), &data); rv != 0) return rv;
    Reply r(data);
    AuthorizationWords words{};
    // Eight big-endian words; a reply shorter than 32 bytes fails r.ok() and leaves *out
    // untouched.
    for (uint32_t& w : words) w = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    *out = words;
    return 0;
}

}  // namespace keldor::cmd
