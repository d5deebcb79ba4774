// Socket pieces for stand-ins of the cipher machine: a listener on an ephemeral loopback port, and
// the management channel's framing (a two-byte big-endian length, then the payload).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

// A listening socket on 127.0.0.1 with a port the system picks; its port goes to *port.
inline int ListenLoopback(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Reads exactly n bytes; false when the peer closes or the read fails first.
inline bool ReadAll(int fd, uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One framed payload, or nullopt when the connection ends before it is whole.
inline std::optional<std::vector<uint8_t>> ReadFrame(int fd) {
    uint8_t head[2];
    if (!ReadAll(fd, head, 2)) return std::nullopt;
    std::vector<uint8_t> payload(static_cast<std::size_t>(head[0] << 8 | head[1]));
    if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) return std::nullopt;
    return payload;
}

inline bool WriteFrame(int fd, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(2 + payload.size());
    frame[0] = static_cast<uint8_t>(payload.size() >> 8);
    frame[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

}  // namespace testsupport
