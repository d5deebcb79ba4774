// Transport to the cipher machine: one TCP connection, messages framed by a 2-byte big-endian
// length. Every reply belongs to the request just sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace keldor {

// Largest payload of a message, request or reply; every payload buffer has this size.
inline constexpr std::size_t kMaxMessage = 9216;

inline constexpr uint32_t kStatusConnectFailed = 0xD0000012;
inline constexpr uint32_t kStatusBadTransport = 0xD0000013;
inline constexpr uint32_t kStatusSendFailed = 0xD0000014;
inline constexpr uint32_t kStatusReceiveFailed = 0xD0000015;
inline constexpr uint32_t kStatusBadLength = 0xD0000017;

struct ExchangeLimits {
    std::chrono::milliseconds writable{1000};  // for the socket to accept the request
    std::chrono::milliseconds reply{60000};    // for the whole reply to arrive
};

// Opens a TCP connection to a dotted IPv4 address. Linger is on with time 0, so closing resets
// the connection at once. When localAddr is given (16 bytes) the local dotted address is written
// there. Returns the socket, or -1 on any failure (the socket made on the way is closed).
// The connect itself waits at most connectLimit.
int TcpConnect(const char* host, int port, char* localAddr,
               std::chrono::milliseconds connectLimit = std::chrono::seconds(10));

// Sends one framed request and receives one framed reply into reply (kMaxMessage bytes).
// Returns 0, kStatusSendFailed, kStatusReceiveFailed or kStatusBadLength.
uint32_t TcpExchange(int sock, const uint8_t* request, std::size_t requestLen, uint8_t* reply,
                     std::size_t* replyLen, const ExchangeLimits& limits = {});

// Shuts the connection down in both directions and closes it.
void TcpClose(int sock);

}  // namespace keldor
