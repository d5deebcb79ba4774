#include "console/session/transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace keldor {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
    // Rounded up, so a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the events on the socket until the deadline; true when one of them is signalled.
bool WaitFor(int sock, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{sock, events, 0};
        int n = ::poll(&p, 1, MillisLeft(deadline));
        if (n > 0) return (p.revents & (events | POLLERR | POLLHUP)) != 0;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool ConnectWithin(int sock, const sockaddr_in& addr, std::chrono::milliseconds limit) {
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc < 0) {
        if (errno != EINPROGRESS) return false;
        if (!WaitFor(sock, POLLOUT, Clock::now() + limit)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
    }
    return ::fcntl(sock, F_SETFL, flags) == 0;
}

// Reads exactly n bytes before the deadline; false when the peer closes, fails or is too slow.
bool ReadExactly(int sock, uint8_t* buf, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        if (!WaitFor(sock, POLLIN, deadline)) return false;
        const ssize_t r = ::recv(sock, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

int TcpConnect(const char* host, int port, char* localAddr, std::chrono::milliseconds connectLimit) {
    if (host == nullptr || port < 1 || port > 65535) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;

    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;

    linger lg{1, 0};
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    char dotted[INET_ADDRSTRLEN] = {};
    bool ok = ConnectWithin(sock, addr, connectLimit) &&
              ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 &&
              ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
              ::inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted) != nullptr;
    if (!ok) {
        ::close(sock);
        return -1;
    }
    if (localAddr != nullptr) std::memcpy(localAddr, dotted, sizeof dotted);  // 16 bytes with NUL
    return sock;
}

uint32_t TcpExchange(int sock, const uint8_t* request, std::size_t requestLen, uint8_t* reply,
                     std::size_t* replyLen, const ExchangeLimits& limits) {
    if (requestLen > kMaxMessage || (requestLen > 0 && request == nullptr)) return kStatusSendFailed;

    uint8_t frame[2 + kMaxMessage];
    frame[0] = static_cast<uint8_t>(requestLen >> 8);
    frame[1] = static_cast<uint8_t>(requestLen);
    if (requestLen > 0) std::memcpy(frame + 2, request, requestLen);

    if (!WaitFor(sock, POLLOUT, Clock::now() + limits.writable)) return kStatusSendFailed;
    std::size_t sent = 0;
    while (sent < requestLen + 2) {
        ssize_t n = ::send(sock, frame + sent, requestLen + 2 - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kStatusSendFailed;
        sent += static_cast<std::size_t>(n);
    }

    // The reply limit covers the whole reply, so a peer that stalls inside the payload cannot
    // hold the console longer than a silent one.
    const auto deadline = Clock::now() + limits.reply;
    uint8_t head[2];
    if (!ReadExactly(sock, head, 2, deadline)) return kStatusReceiveFailed;
    const std::size_t announced = (std::size_t{head[0]} << 8) | head[1];
    if (announced <= kMaxMessage) {
        if (announced > 0 && !ReadExactly(sock, reply, announced, deadline)) return kStatusReceiveFailed;
    } else {
        // Too long to take: it is read to its end all the same, so that the next reply starts
        // where a reply starts. What cannot be read leaves the stream out of step: a transport
        // failure.
        uint8_t discard[4096];
        for (std::size_t left = announced; left > 0;) {
            const std::size_t n = left < sizeof discard ? left : sizeof discard;
            if (!ReadExactly(sock, discard, n, deadline)) return kStatusReceiveFailed;
            left -= n;
        }
        return kStatusBadLength;
    }
    *replyLen = announced;
    return 0;
}

void TcpClose(int sock) {
    if (sock < 0) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace keldor
