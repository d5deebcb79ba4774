// A cipher machine stand-in for tests: accepts one TCP connection on 127.0.0.1 and answers each
// framed request with what the handler returns. A handler that returns nullopt closes the
// connection instead of answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "console/session/secure_exchange.h"
#include "console/session/transport.h"

namespace testsupport {

class LoopbackPeer {
public:
    using Bytes = std::vector<uint8_t>;
    using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        int c = client_.load();
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    int port() const { return port_; }

    // Every request payload received, as it was on the wire.
    std::vector<Bytes> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Connects the session to this peer the way a login does.
    void Connect(keldor::SessionState& s) {
        s.socket = keldor::TcpConnect("127.0.0.1", port_, nullptr);
        s.transportMode = keldor::kTransportTcp;
        s.limits.reply = std::chrono::milliseconds(3000);
    }

private:
    static bool ReadAll(int fd, uint8_t* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    void Serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        client_ = c;
        for (;;) {
            uint8_t head[2];
            if (!ReadAll(c, head, 2)) break;
            Bytes request(static_cast<std::size_t>(head[0] << 8 | head[1]));
            if (!ReadAll(c, request.data(), request.size())) break;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(request);
            }
            std::optional<Bytes> reply = handler_(request);
            if (!reply) break;
            Bytes frame{static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
            frame.insert(frame.end(), reply->begin(), reply->end());
            if (::send(c, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
        }
        client_ = -1;
        ::close(c);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> client_{-1};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

}  // namespace testsupport
