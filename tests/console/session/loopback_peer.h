// A cipher machine stand-in for tests: accepts one TCP connection on 127.0.0.1 and answers each
// framed request with what the handler returns. A handler that returns nullopt closes the
// connection instead of answering.
#pragma once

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
#include "tests/support/loopback.h"

namespace testsupport {

class LoopbackPeer {
public:
    using Bytes = std::vector<uint8_t>;
    using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ListenLoopback(1, &port_);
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
    void Serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        client_ = c;
        while (std::optional<Bytes> request = ReadFrame(c)) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(*request);
            }
            std::optional<Bytes> reply = handler_(*request);
            if (!reply || !WriteFrame(c, *reply)) break;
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
