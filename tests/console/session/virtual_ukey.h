// A virtual UKey (ukey-sim) plugged into a claimed reader of the PC/SC harness, with an SM4 key set
// on it through ukeylink, for tests and benchmarks of the SM4-protected channel.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skf/interface/skf.h"
#include "tests/support/pcsc_harness.h"

namespace testsupport {

class VirtualUKey {
public:
    // Personalises a key image in a folder of its own (user PIN kPin; initExtra adds options of
    // `ukey-sim init`), plugs it in and connects to it. On failure error() says why and device()
    // is null.
    explicit VirtualUKey(std::vector<std::string> initExtra = {}) : reader_(ClaimReader()) {
        if (!reader_) {
            error_ = HarnessError();
            return;
        }
        char tmpl[] = "/tmp/keldor-ukey-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        const std::string image = dir_ + "/key.img";
        std::vector<std::string> init = {UKEY_SIM_PATH, "init", "--image", image, "--serial", "BENCH0001", "--pin", kPin};
        init.insert(init.end(), initExtra.begin(), initExtra.end());
        if (Run(std::move(init)) != 0) {
            error_ = "ukey-sim init failed";
            return;
        }
        pid_ = Spawn({UKEY_SIM_PATH, "serve", "--image", image, "--port", std::to_string(reader_->port)});
        // The key shows up once pcscd has seen the card in the reader.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (SKF_ConnectDev(const_cast<char*>(reader_->name.c_str()), &device_) == SAR_OK) return;
            device_ = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        error_ = "the virtual key did not appear in " + reader_->name;
    }
    ~VirtualUKey() {
        if (device_ != nullptr) SKF_DisConnectDev(device_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            // The reader goes back empty, as pcscd sees it, before the next test claims it.
            (void)WaitForCard(reader_->name, false, std::chrono::seconds(30));
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    VirtualUKey(const VirtualUKey&) = delete;
    VirtualUKey& operator=(const VirtualUKey&) = delete;

    static constexpr const char* kPin = "12345678";

    DEVHANDLE device() const { return device_; }
    const std::string& readerName() const { return reader_->name; }
    const std::string& error() const { return error_; }

    // An SM4-ECB key handle inside the token for the 16 bytes of key.
    HANDLE SetSm4Key(const uint8_t key[16]) {
        HANDLE h = nullptr;
        if (SKF_SetSymmKey(device_, const_cast<BYTE*>(key), SGD_SM4_ECB, &h) != SAR_OK) return nullptr;
        return h;
    }

private:
    static pid_t Spawn(std::vector<std::string> args) {
        pid_t pid = fork();
        if (pid == 0) {
            // Pulled out with the test, even when the test is killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    static int Run(std::vector<std::string> args) {
        pid_t pid = Spawn(std::move(args));
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::optional<ReaderClaim> reader_;
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    DEVHANDLE device_ = nullptr;
};

}  // namespace testsupport
