// Device commands of the device master key (DMK) and of operator authorization.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/secret.h"

#include "console/session/session_state.h"

namespace keldor::cmd {

// 0xC0005006.
uint32_t ClearDmk(SessionState& s);
// 0xC0005007.
uint32_t FactoryInitialize(SessionState& s);

// 0xC2000001.
uint32_t BeginDmkComponentImport(SessionState& s, uint8_t componentCount);

// 0xC2000002: the role number of the component's key, the component and its check value.
// *accepted is true only for the reply flag 1; any other flag means the device already holds
// this component.
uint32_t ImportDmkComponent(SessionState& s, uint8_t role, const uint8_t component[16],
                            const uint8_t checkValue[8], bool* accepted);

// The DMK as the device hands it out for other machines: a block and 8 bytes. Wiped when it goes.
struct DmkBlock {
    secret::Bytes block;
    uint8_t tail[8] = {};
    DmkBlock() = default;
    DmkBlock(const DmkBlock&) = delete;
    DmkBlock& operator=(const DmkBlock&) = delete;
    ~DmkBlock();
};

// 0xC2000003.
uint32_t ComposeDmk(SessionState& s, DmkBlock* out);
// 0xC3000002.
uint32_t LoadDmk(SessionState& s, const DmkBlock& dmk);

// One exported DMK component. Wiped when it goes.
struct DmkComponent {
    uint8_t component[16] = {};
    uint8_t checkValue[8] = {};
    uint32_t word = 0;
    DmkComponent() = default;
    DmkComponent(const DmkComponent&) = delete;
    DmkComponent& operator=(const DmkComponent&) = delete;
    ~DmkComponent();
};

// 0xC3000001: how many components the DMK is split into, then which one this is (the role number
// the component key's base info gets).
uint32_t ExportDmkComponent(SessionState& s, uint8_t componentCount, uint8_t componentNumber,
                            DmkComponent* out);

// An authorization key as the device issues it. Wiped when it goes.
struct AuthorizationKey {
    uint32_t first = 0;  // reply byte 0, kept as a word
    uint8_t eight[8] = {};
    secret::Bytes data;
    AuthorizationKey() = default;
    AuthorizationKey(const AuthorizationKey&) = delete;
    AuthorizationKey& operator=(const AuthorizationKey&) = delete;
    ~AuthorizationKey();
};

// The most authorization key data a key's record holds.
inline constexpr uint32_t kAuthorizationDataMax = 16;

// 0xC2000004: data longer than kAuthorizationDataMax is a malformed reply.
uint32_t IssueAuthorizationKey(SessionState& s, uint8_t keyNumber, AuthorizationKey* out);

// 0xC2000005: the authorization key's role number, the low byte of its record's word, the
// record's 8 bytes and its data.
uint32_t SyncAuthorizationInfo(SessionState& s, uint8_t role, uint8_t lowByte, const uint8_t eight[8],
                               std::span<const uint8_t> data);

// 0xC0006007: the AuthorizationMode (0, 1, 3 or 5).
uint32_t GetAuthorizationMode(SessionState& s, int* mode);
// 0xC0006008: only the four AuthorizationMode values are sent.
uint32_t SetAuthorizationMode(SessionState& s, int mode);

// 0xC0006000.
uint32_t BeginAuthorization(SessionState& s);

// 0xC8000001: *alreadyVerified is set when the key had been verified before.
uint32_t VerifyAuthorizationKey(SessionState& s, uint8_t keyNumber, const uint8_t data[16],
                                bool* alreadyVerified);

using AuthorizationWords = std::array<uint32_t, 8>;

// 0xC0006004.
uint32_t AuthorizeCategories(SessionState& s, const AuthorizationWords& words);
// 0xC0006005.
uint32_t CancelAuthorization(SessionState& s, const AuthorizationWords& words);
// 0xC0006006.
uint32_t GetAuthorizationStatus(SessionState& s, AuthorizationWords* out);

}  // namespace keldor::cmd
