// Test helper: a virtual UKey (ukey-sim) personalised in a temporary folder and plugged into a
// reader claimed from the PC/SC harness. Stop() pulls it out, Plug() puts it back in. The key is
// also pulled out when the thread that plugged it in ends (so a crashed test leaves none behind).
//
//   testsupport::VirtualKeyOptions options;
//   options.serial = "K0001";
//   testsupport::VirtualKey key(UKEY_SIM_PATH, options);
//   ASSERT_TRUE(key.Plug()) << key.error();
//   ... SKF_ConnectDev(key.reader().c_str(), &dev) ...
//
// Build with: the source tests/support/pcsc_ukey.cpp (it holds the PC/SC calls, whose headers clash
// with the SKF header), PkgConfig::PCSC, target_compile_definitions(t PRIVATE
// UKEY_SIM_PATH="$<TARGET_FILE:ukey-sim>") and add_dependencies(t ukey-sim).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pcsc_harness.h"

extern char** environ;

namespace testsupport {

struct VirtualKeyOptions {
    std::string serial = "TEST0001";
    std::string pin = "123456";
    std::string admin_pin;                 // empty: ukey-sim's default
    std::string platform_keys;             // a platform key file, or empty
    std::vector<std::string> init_args;    // more `ukey-sim init` options
    std::vector<std::string> serve_args;   // more `ukey-sim serve` options
    int among_readers = kPcscReaderCount;  // kPcscWatchedReaders for tests of device events
};

class VirtualKey {
  public:
    VirtualKey(std::string program, VirtualKeyOptions options) : program_(std::move(program)), options_(std::move(options)) {
        char pattern[] = "/tmp/keldor-ukey-XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        image_ = dir_ + "/key.img";
    }
    VirtualKey(const VirtualKey&) = delete;
    VirtualKey& operator=(const VirtualKey&) = delete;
    ~VirtualKey() {
        Stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // Personalises the image (first time), claims a reader (first time) and plugs the key in.
    bool Plug(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (pid_ > 0) return true;
        if (dir_.empty()) return Fail("cannot make a temporary folder");
        if (!initialised_) {
            std::vector<std::string> args = {program_, "init", "--image", image_, "--serial", options_.serial,
                                             "--pin", options_.pin};
            if (!options_.admin_pin.empty()) args.insert(args.end(), {"--admin-pin", options_.admin_pin});
            if (!options_.platform_keys.empty()) args.insert(args.end(), {"--platform-keys", options_.platform_keys});
            args.insert(args.end(), options_.init_args.begin(), options_.init_args.end());
            args.push_back(">/dev/null");
            std::string cmd;
            for (const auto& a : args) cmd += (a[0] == '>' ? a : Quote(a)) + ' ';
            if (std::system(cmd.c_str()) != 0) return Fail("ukey-sim init failed: " + cmd);
            initialised_ = true;
        }
        if (!claim_) {
            claim_ = ClaimReader(std::chrono::seconds(120), options_.among_readers);
            if (!claim_) return Fail(HarnessError());
        }
        // A key that the reader's last user pulled may still show until pcscd notices; plugging
        // in now would take that stale card for ours.
        if (!WaitForCard(claim_->name, false, limit)) return Fail("the reader still shows another key");
        std::vector<std::string> args = {program_, "serve", "--image", image_, "--port", std::to_string(claim_->port),
                                         "--exit-with-parent"};
        args.insert(args.end(), options_.serve_args.begin(), options_.serve_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return Fail("cannot start " + program_);
        }
        if (!WaitForCard(claim_->name, true, limit)) {
            Stop();
            return Fail("the key did not appear in " + claim_->name);
        }
        return true;
    }

    // Pulls the key out: stops the server and waits until the reader is empty.
    bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WaitForCard(claim_->name, false, limit)) return Fail("the reader still shows a card");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("ukey-sim serve did not exit cleanly");
        return true;
    }

    const std::string& reader() const { return claim_ ? claim_->name : empty_; }
    int port() const { return claim_ ? claim_->port : 0; }
    const std::string& image() const { return image_; }
    const std::string& error() const { return error_; }

  private:
    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    bool Fail(const std::string& e) {
        error_ = e;
        return false;
    }

    std::string program_;
    VirtualKeyOptions options_;
    std::string dir_, image_, error_, empty_;
    bool initialised_ = false;
    std::optional<ReaderClaim> claim_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
