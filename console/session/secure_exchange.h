// The one path of every device command: protect the request with the session's key, send it,
// unprotect the reply and split off its status. Also the reset of the session and the end of the
// secure session when the administrator's key is pulled out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/session/session_state.h"

namespace keldor {

// Codes found by the console itself (besides the transport codes of transport.h).
inline constexpr uint32_t kStatusNoOutput = 0xD0000001;     // no buffer for a command's data
inline constexpr uint32_t kStatusOutOfRange = 0xD0000003;   // a parameter out of its range
// A reply that cannot be what the device sent: padding without its 0x80 marker after decryption,
// fewer than the 4 status bytes, or reply data shorter than the command's layout.
inline constexpr uint32_t kStatusMalformedReply = 0xD0000016;
inline constexpr uint32_t kStatusBadCipherLength = 0xD0000017;  // not a multiple of the block
inline constexpr uint32_t kStatusKeyCheckFailed = 0xD0000020;
inline constexpr uint32_t kStatusBadDigits = 0xD0000050;
// Returned without sending while the administrator's key is out.
inline constexpr uint32_t kStatusAdminPulled = 0xFFFFFFFF;  // -1

// The text shown when a command is refused because the administrator's key was pulled out.
inline constexpr char kAdminPulledText[] = "与QTX通讯失败，请检查管理员UKEY是否插好，并重新登陆";

// Sends request (command code first, requestLen bytes) in the protection the session calls for
// (SM4 through the session key handle after an administrator login, two-key triple DES in a
// password session, else plain) and returns the reply's status. On input *replyDataLen is the
// capacity of replyData; on output the count of reply-data bytes (after the 4 status bytes), which
// are delivered whatever the status. A request that would pass kMaxMessage bytes once padded gives
// kStatusOutOfRange without sending. The send and receive failures also reset the session.
uint32_t SecureExchange(SessionState& s, const uint8_t* request, std::size_t requestLen,
                        uint8_t* replyData, std::size_t* replyDataLen);

// The same with vectors: replyData is resized to the reply data received.
uint32_t SecureExchange(SessionState& s, const std::vector<uint8_t>& request,
                        std::vector<uint8_t>& replyData);

// True when status means the session is gone, so that a loop of device commands must stop at once
// and report once: the transport is not open (kStatusBadTransport, also after a reset), a send or
// receive failed (the session was reset), or the request was refused without being sent because
// the administrator's key was pulled. A -1 that the machine itself answered (a certificate
// request's bad subject, for one) is not: the session remembers which of the two the last
// exchange was.
bool SessionGone(const SessionState& s, uint32_t status);

// Closes everything that makes up the session: the socket, the session key handle, the DES key
// (wiped), the flags (the mark of an administrator connection too); sets the registration slot to
// -1 and runs s.onReset. Keeps the Ui port, the time limits, the hosts and the AdminPulledFlag
// (ClearAdminPulled or a new login clears the pending notice).
void SessionReset(SessionState& s);

// The administrator login's last step: from here on every request goes out under the agreed SM4
// key, and the connection is marked as one that carried an administrator login, so that it never
// falls back to DES or plain; without the key SecureExchange ends the session and answers
// kStatusBadTransport without sending.
void StartSecureSession(SessionState& s);

// Takes the notice of a pulled administrator key: when AdminPulledFlag is set, ends the session
// (SessionReset) first, then clears the flag, and returns true so that the caller shows the notice
// once. Later calls return false until the next pull. Called before the notice's box opens, so a
// batch of key events that arrives while it is up has nothing left to announce. User-interface
// thread only.
bool ClearAdminPulled(SessionState& s);

// What the UKey monitor does when the session's administrator key is pulled out: clears the
// secure-session, connected and DMK-present flags and DeviceFeatureCode, releases the session key
// handle and sets AdminPulledFlag, leaving the socket open. Safe to call from the monitor thread.
void EndSecureSession(SessionState& s);

}  // namespace keldor
