#include "sim/token/vpcd_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ukeysim {

namespace {

enum class Wait { kReady, kStopped, kTimeout, kError };

// Waits for `events` on fd, or until a blocked signal is delivered (ppoll unblocks it while
// waiting, so no signal slips between the check of `stop` and the wait).
Wait WaitFor(int fd, short events, int timeout_ms, volatile std::sig_atomic_t& stop) {
    sigset_t open_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &open_mask);
    sigdelset(&open_mask, SIGINT);
    sigdelset(&open_mask, SIGTERM);
    pollfd p{fd, events, 0};
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    for (;;) {
        if (stop) return Wait::kStopped;
        int n = ppoll(&p, fd >= 0 ? 1 : 0, timeout_ms >= 0 ? &ts : nullptr, &open_mask);
        if (n > 0) return Wait::kReady;
        if (n == 0) return Wait::kTimeout;
        if (errno != EINTR) return Wait::kError;
    }
}

// False when the peer closed, on an error, or when stopped.
bool ReadFull(int fd, uint8_t* buf, std::size_t n, volatile std::sig_atomic_t& stop) {
    std::size_t done = 0;
    while (done < n) {
        if (WaitFor(fd, POLLIN, -1, stop) != Wait::kReady) return false;
        ssize_t got = recv(fd, buf + done, n - done, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
        // The driver writes the length and the message separately; without a quick
        // acknowledgement its second write waits for our delayed ACK (about 40 ms a message).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return true;
}

bool SendMessage(int fd, ByteView payload) {
    // Answers carry decrypted data and keys.
    SecretBytes out;
    out.reserve(2 + payload.size());
    Put16(out, static_cast<uint32_t>(payload.size()));
    Append(out, payload);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to the reader, retrying until the deadline. -1 when stopped or out of time.
int Connect(const LinkOptions& o, volatile std::sig_atomic_t& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.retry_ms);
    bool told = false;
    for (;;) {
        if (stop) return -1;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const std::string port = std::to_string(o.port);
        if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &list) == 0) {
            for (addrinfo* ai = list; ai; ai = ai->ai_next) {
                int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
                if (fd < 0) continue;
                if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                    freeaddrinfo(list);
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                    return fd;
                }
                close(fd);
            }
            freeaddrinfo(list);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        if (!told && o.verbose) {
            std::fprintf(stderr, "ukey-sim: waiting for the reader at %s:%d\n", o.host.c_str(), o.port);
            told = true;
        }
        if (WaitFor(-1, 0, 100, stop) == Wait::kStopped) return -1;
    }
}

}  // namespace

int ServeCard(Card& card, const LinkOptions& o, volatile std::sig_atomic_t& stop) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    const Bytes atr = CardAtr();
    for (;;) {
        int fd = Connect(o, stop);
        if (fd < 0) return stop ? 0 : 1;
        if (o.verbose) std::fprintf(stderr, "ukey-sim: plugged into %s:%d\n", o.host.c_str(), o.port);
        card.Reset();
        // Commands carry PINs, keys and data to encrypt.
        SecretBytes message;
        for (;;) {
            uint8_t head[2];
            if (!ReadFull(fd, head, 2, stop)) break;
            message.assign(static_cast<std::size_t>(head[0] << 8 | head[1]), 0);
            if (!message.empty() && !ReadFull(fd, message.data(), message.size(), stop)) break;
            if (message.size() == 1) {
                switch (message[0]) {
                    case 0x00: case 0x01: case 0x02: card.Reset(); break;  // off, on, reset
                    case 0x04:
                        if (!SendMessage(fd, atr)) goto unplugged;
                        break;
                    default: break;
                }
                continue;
            }
            if (message.empty()) continue;
            if (!SendMessage(fd, card.Transmit(message))) break;
        }
    unplugged:
        close(fd);
        card.Reset();
        if (stop) return 0;
        // The reader went away (pcscd stopped): plug in again once it is back.
        if (o.verbose) std::fprintf(stderr, "ukey-sim: the reader closed the connection\n");
    }
}

}  // namespace ukeysim
