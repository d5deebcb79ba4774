// The TCP side: accepts management connections, reads framed requests (2-byte big-endian length,
// then the payload), and gives each connection its own thread and session.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "sim/machine/machine.h"

namespace qtxsim {

class Server {
public:
    explicit Server(Machine& machine) : machine_(machine) {}
    ~Server();  // after Run() has returned
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (port 0 picks a free one). False with a reason on failure.
    bool Listen(const std::string& host, int port, std::string& error);
    int Port() const { return port_; }
    // Accepts connections until Stop() or a failure of the listening socket.
    void Run();
    // Drops every open management connection (a device restart).
    void DropAll();
    // Makes Run() return, drops every connection and waits until their threads have let go of the
    // machine.
    void Stop();

private:
    void Serve(int fd, std::string peer);

    Machine& machine_;
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable idle_;
    std::set<int> clients_;
    int serving_ = 0;  // connection threads still running
    bool stopping_ = false;
};

}  // namespace qtxsim
