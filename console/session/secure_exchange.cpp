#include "console/session/secure_exchange.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "console/session/codec.h"
#include "console/session/des.h"
#include "console/session/error_text.h"
#include "console/session/sm4_channel.h"
#include "console/session/ui_port.h"

namespace keldor {

namespace {

enum class Protection { Plain, Des, Sm4 };

// A message buffer that is wiped when it goes: requests carry key components and PINs.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : bytes_(size) {}
    ~WipedBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

void Show(SessionState& s, std::string_view text, UiIcon icon) {
    if (s.ui != nullptr) s.ui->ShowMessage(text, icon);
}

uint32_t SkfFailure(SessionState& s, uint32_t code) {
    Show(s, SkfErrorText(code), UiIcon::Error);
    return code;
}

}  // namespace

uint32_t SecureExchange(SessionState& s, const uint8_t* request, std::size_t requestLen,
                        uint8_t* replyData, std::size_t* replyDataLen) {
    if (replyDataLen == nullptr || (replyData == nullptr && *replyDataLen != 0)) {
        return kStatusNoOutput;
    }
    const std::size_t capacity = *replyDataLen;
    *replyDataLen = 0;
    // Checked before any protection is applied, so that a refused request never reaches the token.
    if (s.transportMode != kTransportTcp) return kStatusBadTransport;

    // Room for the padding of the larger block on either side.
    WipedBuffer wire(kMaxMessage + 16);
    WipedBuffer plain(kMaxMessage + 16);
    WipedBuffer received(kMaxMessage + 16);
    std::size_t wireLen = 0;

    Protection mode = Protection::Plain;
    void* key = nullptr;
    {
        // The monitor thread may end the secure session at any time; the choice of the key and
        // its use for the request happen as one step against that.
        std::unique_lock lock(s.mutex);
        // Under the lock: a key pulled just now must not let the request go out unprotected.
        if (s.adminPulledFlag.load() == kAdminPulled) {
            s.lastRefusedPulled = true;
            lock.unlock();
            Show(s, kAdminPulledText, UiIcon::Error);
            return kStatusAdminPulled;
        }
        key = s.sessionKey.load();
        if (key != nullptr && s.secureSession.load() == 1) {
            mode = Protection::Sm4;
            s.adminConnection = true;
        } else if (s.adminConnection.load()) {
            // The administrator's key is gone but the connection is still open: whatever went
            // out on it now would go out readable. The session is over.
            lock.unlock();
            SessionReset(s);
            return kStatusBadTransport;
        } else if (s.passwordSession == kPasswordSessionRegistering ||
                   s.passwordSession == kPasswordSessionTestLogin) {
            mode = Protection::Des;
        }
        const int block = mode == Protection::Sm4 ? 16 : 8;
        const std::size_t padded = (requestLen / block + 1) * block;
        if (mode == Protection::Plain ? requestLen > kMaxMessage : padded > kMaxMessage) {
            return kStatusOutOfRange;
        }
        if (mode == Protection::Plain) {
            std::memcpy(wire.data(), request, requestLen);
            wireLen = requestLen;
        } else {
            std::size_t plainLen = 0;
            PadBlock(block, request, requestLen, plain.data(), &plainLen);
            if (mode == Protection::Sm4) {
                wireLen = kMaxMessage;
                uint32_t rv = Sm4ChannelEncrypt(key, plain.data(), plainLen, wire.data(), &wireLen);
                if (rv != 0) {
                    lock.unlock();  // the error box must not hold up the monitor thread
                    return SkfFailure(s, rv);
                }
            } else {
                int out = 0;
                Crypto_DesEncryptDataECB_Raw(s.desKey, sizeof s.desKey, plain.data(),
                                             static_cast<int>(plainLen), wire.data(), &out);
                wireLen = static_cast<std::size_t>(out);
            }
        }
    }

    s.lastRefusedPulled = false;
    std::size_t replyLen = 0;
    uint32_t rv = TcpExchange(s.socket, wire.data(), wireLen, received.data(), &replyLen, s.limits);
    if (rv == kStatusSendFailed || rv == kStatusReceiveFailed) {
        SessionReset(s);
        return rv;
    }
    if (rv != 0) return rv;

    const uint8_t* reply = received.data();
    if (mode != Protection::Plain) {
        const int block = mode == Protection::Sm4 ? 16 : 8;
        if (replyLen % block != 0) return kStatusBadCipherLength;
        std::size_t plainLen = 0;
        if (mode == Protection::Sm4) {
            std::unique_lock lock(s.mutex);
            // The key was pulled out while the request was on its way: its handle is gone.
            if (s.sessionKey.load() != key) {
                s.lastRefusedPulled = true;
                lock.unlock();
                Show(s, kAdminPulledText, UiIcon::Error);
                return kStatusAdminPulled;
            }
            plainLen = kMaxMessage;
            uint32_t skf = Sm4ChannelDecrypt(key, received.data(), replyLen, plain.data(), &plainLen);
            if (skf != 0) {
                lock.unlock();
                return SkfFailure(s, skf);
            }
        } else {
            int out = 0;
            Crypto_DesDecryptDataECB_Raw(s.desKey, sizeof s.desKey, received.data(),
                                         static_cast<int>(replyLen), plain.data(), &out);
            plainLen = static_cast<std::size_t>(out);
        }
        // A padding without its marker means the reply was not made with this key (or was
        // damaged): reading a status out of it would report noise as the device's answer.
        if (plainLen == 0 ||
            UnpadBlock(block, plain.data(), plainLen, received.data(), &replyLen) != 0) {
            return kStatusMalformedReply;
        }
    }
    if (replyLen < 4) return kStatusMalformedReply;

    const std::size_t dataLen = replyLen - 4;
    if (dataLen > capacity) return kStatusOutOfRange;
    if (dataLen != 0) std::memcpy(replyData, reply + 4, dataLen);
    *replyDataLen = dataLen;
    return static_cast<uint32_t>(reply[0]) << 24 | static_cast<uint32_t>(reply[1]) << 16 |
           static_cast<uint32_t>(reply[2]) << 8 | reply[3];
}

uint32_t SecureExchange(SessionState& s, const std::vector<uint8_t>& request,
                        std::vector<uint8_t>& replyData) {
    replyData.assign(kMaxMessage, 0);
    std::size_t len = replyData.size();
    uint32_t rv = SecureExchange(s, request.data(), request.size(), replyData.data(), &len);
    replyData.resize(len);
    return rv;
}

bool SessionGone(const SessionState& s, uint32_t status) {
    switch (status) {
        case kStatusBadTransport:
        case kStatusSendFailed:
        case kStatusReceiveFailed:
            return true;
        case kStatusAdminPulled:
            return s.lastRefusedPulled.load();
        default:
            return false;
    }
}

void SessionReset(SessionState& s) {
    {
        std::lock_guard lock(s.mutex);
        if (s.socket >= 0) TcpClose(s.socket);
        s.socket = -1;
        Sm4ChannelRelease(s.sessionKey.exchange(nullptr));
        s.transportMode = kTransportNone;
        OPENSSL_cleanse(s.desKey, sizeof s.desKey);
        s.desKeyLength = 0;
        s.secureSession = 0;
        s.passwordSession = kPasswordSessionNone;
        s.connected = 0;
        s.dmkPresent = 0;
        s.adminSlot = -1;
        s.adminConnection = false;
    }
    if (s.onReset) s.onReset();
}

void StartSecureSession(SessionState& s) {
    std::lock_guard lock(s.mutex);
    s.secureSession = 1;
    s.adminConnection = true;
}

bool ClearAdminPulled(SessionState& s) {
    if (s.adminPulledFlag.load() != kAdminPulled) return false;
    SessionReset(s);
    s.adminPulledFlag = 0;
    return true;
}

void EndSecureSession(SessionState& s) {
    std::lock_guard lock(s.mutex);
    s.secureSession = 0;
    s.connected = 0;
    s.dmkPresent = 0;
    s.deviceFeatureCode = 0;
    Sm4ChannelRelease(s.sessionKey.exchange(nullptr));
    s.adminPulledFlag = kAdminPulled;
}

}  // namespace keldor
