// `ukey-sim serve` against a stand-in for the vpcd driver (a local listener speaking its framing):
// waiting for the reader, the ATR, commands sent in two pieces as the driver sends them, coming
// back after the reader went away, and a clean exit on SIGTERM. No pcscd involved.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hex.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int FreePort() {
    int fd = Listen(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int Accept(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadAll(int fd, uint8_t* buf, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        ssize_t got = recv(fd, buf + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Sends one message as the driver does: the length, then the bytes, in two writes.
Bytes Exchange(int fd, const Bytes& message, bool expect_answer = true) {
    uint8_t head[2] = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    send(fd, head, 2, MSG_NOSIGNAL);
    send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (!expect_answer) return {};
    if (!ReadAll(fd, head, 2)) return {};
    Bytes answer(static_cast<std::size_t>(head[0] << 8 | head[1]));
    if (!answer.empty() && !ReadAll(fd, answer.data(), answer.size())) return {};
    return answer;
}

TEST(VpcdLink, WaitsAnswersComesBackAndStopsCleanly) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ukeysim-link-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string image = (dir / "key.img").string();
    const std::string init = std::string(UKEY_SIM_PATH) + " init --image " + image +
                             " --serial LINK-01 --pin 123456 >/dev/null";
    ASSERT_EQ(std::system(init.c_str()), 0);

    const int port = FreePort();
    std::vector<std::string> args = {UKEY_SIM_PATH, "serve", "--image", image, "--port", std::to_string(port),
                                     "--retry-seconds", "20", "--exit-with-parent"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, UKEY_SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);

    // The reader comes up after the key started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int listener = Listen(port);
    ASSERT_GE(listener, 0);
    for (int round = 0; round < 2; ++round) {
        const int fd = Accept(listener, 10000);
        ASSERT_GE(fd, 0) << "round " << round;
        Exchange(fd, {0x01}, false);  // power on: no answer
        Bytes atr = Exchange(fd, {0x04});
        ASSERT_GE(atr.size(), 4u);
        EXPECT_EQ(atr[0], 0x3B);
        Bytes info = Exchange(fd, testsupport::Bytes("80040000000000"));
        ASSERT_EQ(info.size(), 290u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 164)), "LINK-01");
        EXPECT_EQ(testsupport::Hex(Bytes(info.end() - 2, info.end())), "9000");
        EXPECT_EQ(testsupport::Hex(Exchange(fd, {0x80, 0x04})), "6700") << "a two-byte command";
        close(fd);  // the reader goes away; the key must come back
    }
    const int fd = Accept(listener, 10000);
    ASSERT_GE(fd, 0);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    close(listener);
    fs::remove_all(dir);
}

}  // namespace
