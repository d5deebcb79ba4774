// Starts qtx-sim as a child process on a free loopback port with a data folder of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/machine/temp_dir.h"

namespace qtxtest {

// Runs the simulator binary as a child process on a loopback port the OS picks, with a data folder
// and extra arguments. Start forks, points the child's stdout at a pipe and execs it. The parent
// then reads the first line, "listening on a.b.c.d:port", to learn the port. Kill sends a signal
// and reaps the child. Restart reuses the same folder and arguments, so the new process sees the
// earlier state, though its port may change.
class SimProcess {
public:
    SimProcess(std::string dataDir, std::vector<std::string> extra = {})
        : dataDir_(std::move(dataDir)), extra_(std::move(extra)) {
        Start();
    }
    ~SimProcess() { Kill(SIGKILL); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }

    void Start() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            // Port 0 lets the OS choose a free port; the child reports it on its first output
            // line.
            std::vector<std::string> args = {QTX_SIM_PATH, "--listen", "127.0.0.1:0", "--data", dataDir_};
            args.insert(args.end(), extra_.begin(), extra_.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Runs only if execv fails; exit code 127 ends the child without running the parent's
            // cleanup.
            _exit(127);
        }
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[128] = {};
        bool ok = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
        if (out != nullptr) std::fclose(out);
        unsigned a = 0, b = 0, c = 0, d = 0;
        // Without this line the port is unknown, so the child is killed and the error carries
        // whatever was read.
        if (!ok || std::sscanf(line, "listening on %u.%u.%u.%u:%d", &a, &b, &c, &d, &port_) != 5) {
            Kill(SIGKILL);
            throw std::runtime_error(std::string("qtx-sim did not start: ") + line);
        }
    }

    void Kill(int sig) {
        // Does nothing without a child. Reaping and then clearing pid_ makes a second call, e.g.
        // from the destructor after Restart fails, a no-op.
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    void Restart() {
        Kill(SIGKILL);
        Start();
    }

private:
    std::string dataDir_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qtxtest
