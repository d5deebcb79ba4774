// Two stand-ins on the management channel for login tests, both on 127.0.0.1 and both taking any
// number of connections one after another (a login may connect twice):
//   ScriptedMachine answers each framed request with what its handler returns;
//   Relay passes frames between the console and a real machine, records them and may alter them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace testsupport {

using WireBytes = std::vector<uint8_t>;

namespace wire_detail {

// A listener on an ephemeral loopback port that hands each accepted connection to serve(), one at
// a time, until it is destroyed.
class Listener {
public:
    explicit Listener(std::function<void(int client)> serve) : serve_(std::move(serve)) {
        fd_ = ListenLoopback(4, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Listener() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        int c = client_.exchange(-1);
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Cuts the connection being served (the console sees a broken connection).
    void DropClient() {
        int c = client_.load();
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            client_ = c;
            serve_(c);
            client_ = -1;
            ::close(c);
        }
    }
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> client_{-1};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace wire_detail

class ScriptedMachine {
public:
    // connection counts from 1; nullopt closes the connection instead of answering.
    using Handler = std::function<std::optional<WireBytes>(int connection, const WireBytes& request)>;

    explicit ScriptedMachine(Handler handler)
        : handler_(std::move(handler)), listener_([this](int c) { Serve(c); }) {}

    int port() const { return listener_.port(); }
    int connections() const { return listener_.connections(); }
    std::vector<WireBytes> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void Serve(int c) {
        int connection = listener_.connections();
        while (auto request = ReadFrame(c)) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(*request);
            }
            auto reply = handler_(connection, *request);
            if (!reply || !WriteFrame(c, *reply)) return;
        }
    }
    Handler handler_;
    std::mutex mutex_;
    std::vector<WireBytes> received_;
    wire_detail::Listener listener_;
};

class Relay {
public:
    struct Frame {
        bool toMachine;  // request (console to machine) or reply
        WireBytes payload;
    };
    // May change a frame before it is passed on.
    using Alter = std::function<void(const Frame&, WireBytes& payload)>;

    explicit Relay(int machinePort) : machinePort_(machinePort), listener_([this](int c) { Serve(c); }) {}

    int port() const { return listener_.port(); }
    void SetAlter(Alter alter) {
        std::lock_guard lock(mutex_);
        alter_ = std::move(alter);
    }
    std::vector<Frame> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void ClearFrames() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }
    void DropClient() { listener_.DropClient(); }

private:
    bool Pass(int from, int to, bool toMachine) {
        auto payload = ReadFrame(from);
        if (!payload) return false;
        Alter alter;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back({toMachine, *payload});
            alter = alter_;
        }
        if (alter) alter(Frame{toMachine, *payload}, *payload);
        return WriteFrame(to, *payload);
    }
    void Serve(int c) {
        int m = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(machinePort_));
        if (::connect(m, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // One request, one reply: the management channel never interleaves.
            while (Pass(c, m, true) && Pass(m, c, false)) {
            }
        }
        ::close(m);
    }
    int machinePort_;
    std::mutex mutex_;
    Alter alter_;
    std::vector<Frame> frames_;
    wire_detail::Listener listener_;
};

}  // namespace testsupport
