// The administrator login: the device proves itself with its platform key, the UKey agrees an SM4
// session key with the device inside the key, and proves itself by signing the encrypted key
// confirmation.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "console/commands/device_commands.h"
#include "console/login/login.h"
#include "console/session/held_messages.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor {

namespace {

constexpr std::size_t kCoordinate = 32;
constexpr std::size_t kConfirmPlain = 96;  // Rd, T.x, T.y, C_Rd

// An SKF public key blob from X then Y (32 bytes each), right-aligned in the 64-byte fields.
ECCPUBLICKEYBLOB KeyBlob(const uint8_t* xy) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy, kCoordinate);
    std::memcpy(blob.YCoordinate + 32, xy + kCoordinate, kCoordinate);
    return blob;
}

// Ends a failed login: no connection and no session key survive it.
uint32_t Fail(SessionState& s, uint32_t rv) {
    {
        std::lock_guard lock(s.mutex);
        if (s.socket >= 0) TcpClose(s.socket);
        s.socket = -1;
        s.transportMode = kTransportNone;
        s.secureSession = 0;
        s.adminConnection = false;
        if (void* key = s.sessionKey.exchange(nullptr)) SKF_CloseHandle(key);
    }
    return rv;
}

std::size_t TextLength(const char* field, std::size_t width) { return strnlen(field, width); }

}  // namespace

uint32_t AdminLogin(SessionState& s, UKeyList& list, const std::string& host, int port,
                    AdminLoginResult* result) {
    AdminLoginResult local;
    AdminLoginResult& out = result ? *result : local;
    out = {};

    // An SKF failure of the SM4 channel in the last exchange is shown by the exchange itself: held
    // back until the list is unlocked (these end after listLock).
    HeldMessages held(s.ui);
    SessionUiScope exchangeMessages(s, &held);
    // The key's handles belong to the list; the monitor must not close them halfway through.
    auto listLock = list.Lock();
    const int index = list.selected;
    if (!list.Valid(index)) return kStatusNoKeyChosen;
    UKeyListEntry& e = list.Entry(index);

    s.deviceHost = host;
    s.devicePort = port;
    if (s.socket >= 0) TcpClose(s.socket);
    s.adminConnection = false;  // a new connection has carried no login yet
    s.socket = TcpConnect(host.c_str(), port, nullptr);
    if (s.socket < 0) {
        s.socket = -1;
        return kStatusConnectFailed;
    }
    s.transportMode = kTransportTcp;

    // Which registration of this key the device knows.
    cmd::LoginLookupReply lookup;
    uint32_t rv = cmd::LoginLookup(s, e.SerialNumber(), &lookup);
    if (rv != 0) return Fail(s, rv);

    AdminRegistrationFile file{};
    rv = ReadRoleFile(RoleCode(UKeyRole::Administrator), &file, e.application);
    if (rv != 0) return Fail(s, rv);
    const int slotIndex = lookup.slot;
    // A slot the key does not hold (or no longer holds) cannot be logged in with.
    if (slotIndex < 0 || slotIndex >= kAdminSlots || file.slots[slotIndex].inUse != slotIndex) {
        return Fail(s, kStatusUnknownAdministrator);
    }
    AdminSlot& slot = file.slots[slotIndex];
    std::memset(slot.identifier, 0, sizeof slot.identifier);
    std::memcpy(slot.identifier, lookup.identifier, TextLength(reinterpret_cast<char*>(lookup.identifier),
                                                               sizeof lookup.identifier));
    const int keyIndex = slot.platformKeyIndex;
    if (keyIndex < 0 || keyIndex >= kPlatformKeyEntries || file.platformKeys[keyIndex].length < 64 ||
        file.platformKeys[keyIndex].length > sizeof file.platformKeys[keyIndex].data) {
        return Fail(s, kStatusUnknownAdministrator);
    }
    ECCPUBLICKEYBLOB platformKey = KeyBlob(file.platformKeys[keyIndex].data);
    HCONTAINER container = e.containers[slotIndex];

    uint8_t rc[16];
    rv = SKF_GenRandom(e.device, rc, sizeof rc);
    if (rv != SAR_OK) return Fail(s, rv);

    const std::string holder = FieldText(e.baseInfo.holderId);
    cmd::LoginRequestReply request;
    rv = cmd::LoginRequest(s, reinterpret_cast<const uint8_t*>(slot.identifier), holder, rc, &request);
    if (rv == kStatusWrongLoginPassword) out.remainingTries = request.remainingTries;
    if (rv != 0) return Fail(s, rv);
    if (request.deviceData.size() < 2 * kCoordinate) return Fail(s, kStatusMalformedReply);

    // The device signed everything before its signature with its platform key.
    uint8_t e1[32];
    ULONG e1Len = sizeof e1;
    rv = Sm3WithId(e.device, &platformKey, request.signedPart.data(), request.signedPart.size(), e1, &e1Len);
    if (rv != SAR_OK) return Fail(s, rv);
    ECCSIGNATUREBLOB signature{};
    std::memcpy(signature.r + 32, request.r, 32);
    std::memcpy(signature.s + 32, request.s, 32);
    rv = SKF_ExtECCVerify(e.device, &platformKey, e1, e1Len, &signature);
    if (rv != SAR_OK) return Fail(s, rv);
    if (CRYPTO_memcmp(request.consoleRandom, rc, sizeof rc) != 0) return Fail(s, kStatusEchoMismatch);

    // The SM4 session key, agreed inside the key; it never leaves the token library.
    ECCPUBLICKEYBLOB deviceTemp = KeyBlob(request.deviceData.data());
    ECCPUBLICKEYBLOB ownTemp{};
    HANDLE sessionKey = nullptr;
    rv = SKF_GenerateAgreementDataAndKeyWithECC(
        container, SGD_SM4_ECB, &platformKey, &deviceTemp, &ownTemp,
        reinterpret_cast<BYTE*>(const_cast<char*>(holder.c_str())), static_cast<ULONG>(holder.size()),
        reinterpret_cast<BYTE*>(slot.identifier),
        static_cast<ULONG>(TextLength(slot.identifier, sizeof slot.identifier)), &sessionKey);
    if (rv != SAR_OK) return Fail(s, rv);
    s.sessionKey = sessionKey;

    // Key confirmation: Rd under the new key, with the console's temporary key, sealed for the
    // device's temporary key.
    uint8_t confirm[kConfirmPlain];
    std::memcpy(confirm, request.deviceRandom, 16);
    std::memcpy(confirm + 16, ownTemp.XCoordinate + 32, kCoordinate);
    std::memcpy(confirm + 48, ownTemp.YCoordinate + 32, kCoordinate);
    BLOCKCIPHERPARAM param{};
    rv = SKF_EncryptInit(sessionKey, param);
    ULONG cRdLen = 16;
    if (rv == SAR_OK) rv = SKF_Encrypt(sessionKey, request.deviceRandom, 16, confirm + 80, &cRdLen);
    if (rv != SAR_OK) return Fail(s, rv);

    std::vector<uint8_t> sealed(sizeof(ECCCIPHERBLOB) + kConfirmPlain, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(sealed.data());
    rv = SKF_ExtECCEncrypt(e.device, &deviceTemp, confirm, sizeof confirm, cipher);
    OPENSSL_cleanse(confirm, sizeof confirm);
    if (rv != SAR_OK) return Fail(s, rv);
    const uint32_t cipherLen = cipher->CipherLen;
    if (cipherLen == 0 || cipherLen > kConfirmPlain) return Fail(s, kStatusMalformedReply);

    cmd::LoginConfirmRequest confirmRequest;
    confirmRequest.registrationId = slot.registrationId;
    std::memcpy(confirmRequest.c1x, cipher->XCoordinate + 32, 32);
    std::memcpy(confirmRequest.c1y, cipher->YCoordinate + 32, 32);
    std::memcpy(confirmRequest.c3, cipher->HASH, 32);
    confirmRequest.c2.assign(cipher->Cipher, cipher->Cipher + cipherLen);

    // The administrator signs the sealed confirmation with the slot's key pair.
    std::vector<uint8_t> m;
    const uint32_t total = 96 + cipherLen;
    m.push_back(static_cast<uint8_t>(total >> 24));
    m.push_back(static_cast<uint8_t>(total >> 16));
    m.push_back(static_cast<uint8_t>(total >> 8));
    m.push_back(static_cast<uint8_t>(total));
    m.insert(m.end(), confirmRequest.c1x, confirmRequest.c1x + 32);
    m.insert(m.end(), confirmRequest.c1y, confirmRequest.c1y + 32);
    m.insert(m.end(), confirmRequest.c3, confirmRequest.c3 + 32);
    m.insert(m.end(), confirmRequest.c2.begin(), confirmRequest.c2.end());
    ECCPUBLICKEYBLOB adminKey{};
    ULONG adminKeyLen = sizeof adminKey;
    rv = SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&adminKey), &adminKeyLen);
    if (rv != SAR_OK) return Fail(s, rv);
    uint8_t e2[32];
    ULONG e2Len = sizeof e2;
    rv = Sm3WithId(e.device, &adminKey, m.data(), m.size(), e2, &e2Len);
    if (rv != SAR_OK) return Fail(s, rv);
    ECCSIGNATUREBLOB adminSignature{};
    rv = SKF_ECCSignData(container, e2, e2Len, &adminSignature);
    if (rv != SAR_OK) return Fail(s, rv);
    std::memcpy(confirmRequest.r, adminSignature.r + 32, 32);
    std::memcpy(confirmRequest.s, adminSignature.s + 32, 32);

    // Still in the protection in force before: the device switches to SM4 after answering.
    rv = cmd::LoginConfirm(s, confirmRequest, &out.remainingTries);
    if (rv != 0) return Fail(s, rv);
    StartSecureSession(s);

    cmd::DmkCheckValue dmk;
    rv = cmd::GetDmkCheckValue(s, &dmk);
    if (rv != 0) return Fail(s, rv);
    list.adminIndex = index;
    list.adminSlot = slotIndex;
    list.adminContainer = slotIndex;
    s.adminSlot = slotIndex;
    out.dmkPresent = dmk.present() ? 1 : 0;
    out.featureCode = dmk.featureCode;
    return 0;
}

}  // namespace keldor
