// A program run as a child of the test: started with its arguments, killed when the object dies.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace guitest {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args) : args_(std::move(args)) { Start(); }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Start() {
        if (pid_ > 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args_) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t Pid() const { return pid_; }

    // Runs a program to its end; its exit status, or -1.
    static int Run(std::vector<std::string> args) {
        ChildProcess p(std::move(args));
        int status = 0;
        if (waitpid(p.pid_, &status, 0) != p.pid_) return -1;
        p.pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

}  // namespace guitest
