/*
 * Serves the machine over IPv4 TCP. Listen binds and records the actual port. Run accepts
 * connections, counts each one under mu_ in clients_ and serving_, and hands it to a detached
 * thread running Serve. Serve reads frames (a 2-byte big-endian length, then the payload), passes
 * each payload to Machine::Handle with that connection's own Connection, and sends the reply
 * framed the same way. DropAll and Stop shut down the sockets in clients_ so that blocked reads
 * end; Stop also waits on idle_ until serving_ is zero.
 */
#include "sim/machine/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qtxsim {
namespace {

// Upper bound for both request and reply payloads, below the 65535 that the 2-byte length could
// express.
constexpr std::size_t kMaxMessage = 9216;

// recv may return part of the data, so this loops. It returns false on end of stream (0) or on any
// error other than EINTR, which is retried.
bool ReadAll(int fd, uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* buf, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // and ending the process.
        ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool Server::Listen(const std::string& host, int port, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts only dotted IPv4 text, so a host name is rejected here.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address and port: " + host + ":" + std::to_string(port);
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // Reads back the port the kernel chose when 0 was asked for.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void Server::Run() {
    const int listening = listenFd_;
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        // stopping_ is tested first, because Stop shuts down the listening socket to make accept
        // fail. Interrupts, aborted connections and descriptor exhaustion are retried; any other
        // error ends Run.
        if (fd < 0) {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            return;
        }
        // TCP_NODELAY sends small reply frames at once rather than holding them back.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = {};
        // The peer text becomes Connection::peer, which OpenPasswordSession hashes to key the
        // console's password block.
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
            std::lock_guard lock(mu_);
            // Checked again under the lock, so a connection accepted while Stop runs is closed
            // instead of slipping past its shutdown loop.
            if (stopping_) {
                ::close(fd);
                return;
            }
            clients_.insert(fd);
            // Counted before the thread starts, so Stop cannot see zero while a thread is about to
            // begin.
            ++serving_;
        }
        // The thread is detached; its own decrement of serving_ is the only sign that it has
        // finished.
        std::thread(&Server::Serve, this, fd, std::string(text)).detach();
    }
}

// Uses shutdown, not close, so each thread still owns and closes its own fd. The wait releases
// mu_, letting the Serve threads take it to deregister.
void Server::Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return serving_ == 0; });
}

// Only the listening socket is closed here; client sockets are closed by their threads.
Server::~Server() {
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Leaves stopping_ unset, so Run keeps accepting new connections.
void Server::DropAll() {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

void Server::Serve(int fd, std::string peer) {
    machine_.ConnectionOpened();
    Connection conn;
    conn.peer = std::move(peer);
    // Allocated once at the maximum size and reused for every request.
    std::vector<uint8_t> buf(kMaxMessage);
    for (;;) {
        uint8_t head[2];
        if (!ReadAll(fd, head, 2)) break;
        // Big-endian: a head of {0x01, 0x02} gives 258.
        std::size_t len = (std::size_t{head[0]} << 8) | head[1];
        // A frame longer than any message cannot be followed: the stream is lost.
        if (len > kMaxMessage || !ReadAll(fd, buf.data(), len)) break;
        Bytes reply = machine_.Handle(conn, ByteView(buf.data(), len));
        // The machine asked to close the connection without answering.
        if (conn.sendNoReply) break;
        // A reply too long to frame closes the connection unanswered.
        if (reply.size() > kMaxMessage) break;
        // Length prefix: a 300-byte reply gives {0x01, 0x2C}.
        Bytes frame{static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
        frame.insert(frame.end(), reply.begin(), reply.end());
        if (!WriteAll(fd, frame.data(), frame.size()) || conn.dropAfterReply) break;
    }
    // Wipes the request bytes, which may hold key material.
    OPENSSL_cleanse(buf.data(), buf.size());
    {
        std::lock_guard lock(mu_);
        clients_.erase(fd);  // before the number can be reused
    }
    ::close(fd);
    // The machine is told before serving_ drops, so Stop returns only after every ConnectionClosed
    // call.
    machine_.ConnectionClosed();
    std::lock_guard lock(mu_);
    // Wakes Stop when the last connection thread ends.
    if (--serving_ == 0) idle_.notify_all();
}

}  // namespace qtxsim
