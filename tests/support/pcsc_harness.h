// Test helper for the PC/SC harness (scripts/pcsc-harness): start it if needed and claim one of its
// virtual readers exclusively, across processes, so that tests of several people and several ctest
// runs on one machine never plug two keys into the same reader.
//
//   auto reader = testsupport::ClaimReader();          // blocks until a reader is free
//   ASSERT_TRUE(reader) << testsupport::HarnessError();
//   ... ukey-sim serve --port reader->port ...; SKF names the key reader->name ...
//
// The claim is an flock on /tmp/keldor-pcsc/port-<port>.lock, held until the object dies (or the
// process does). Define KELDOR_SOURCE_DIR (the repository root) for StartHarness to find the script.
// ClaimReader hands out only a reader that pcscd shows empty, so build with
// tests/support/pcsc_ukey.cpp and PkgConfig::PCSC.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

inline constexpr const char* kPcscHarnessDir = "/tmp/keldor-pcsc";
inline constexpr int kPcscBasePort = 35963;
inline constexpr int kPcscReaderCount = 16;

// The name pcscd gives the reader that listens on `port` (see scripts/pcsc-harness).
inline std::string PcscReaderName(int port) {
    int k = port - kPcscBasePort;
    return "KX7000 Virtual Reader " + std::to_string(k / 2) + " 00 0" + std::to_string(k % 2);
}

// Waits until the reader shows a card (present true) or none; false on time-out.
// (tests/support/pcsc_ukey.cpp)
bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds limit);

inline std::string& HarnessError() {
    static std::string error;
    return error;
}

// Runs `scripts/pcsc-harness start` once per process; false (with HarnessError) when it fails.
inline bool StartHarness() {
    static int result = -1;
    if (result < 0) {
#ifdef KELDOR_SOURCE_DIR
        std::string cmd = std::string(KELDOR_SOURCE_DIR) + "/scripts/pcsc-harness start >/dev/null";
#else
        std::string cmd = "scripts/pcsc-harness start >/dev/null";
#endif
        result = std::system(cmd.c_str()) == 0 ? 1 : 0;
        if (!result) HarnessError() = "scripts/pcsc-harness start failed";
    }
    return result == 1;
}

class ReaderClaim {
  public:
    ReaderClaim(int port, int fd) : port(port), name(PcscReaderName(port)), fd_(fd) {}
    ReaderClaim(const ReaderClaim&) = delete;
    ReaderClaim& operator=(const ReaderClaim&) = delete;
    ReaderClaim(ReaderClaim&& o) noexcept : port(o.port), name(std::move(o.name)), fd_(o.fd_) { o.fd_ = -1; }
    ReaderClaim& operator=(ReaderClaim&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) close(fd_);
            port = o.port;
            name = std::move(o.name);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~ReaderClaim() {
        if (fd_ >= 0) close(fd_);  // closing the descriptor drops the flock
    }

    int port;
    std::string name;

  private:
    int fd_;
};

// Tries once to lock the reader at `port`.
inline std::optional<ReaderClaim> TryClaimPort(int port) {
    mkdir(kPcscHarnessDir, 01777);
    std::string path = std::string(kPcscHarnessDir) + "/port-" + std::to_string(port) + ".lock";
    mode_t old = umask(0);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    umask(old);
    if (fd < 0) return std::nullopt;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return std::nullopt;
    }
    return std::optional<ReaderClaim>(std::in_place, port, fd);
}

// The token library watches only the first nine readers for insertion and removal events: a test
// of SKF_WaitForDevEvent must claim one of those.
inline constexpr int kPcscWatchedReaders = 9;

// Starts the harness if needed and claims the first free reader among the first `among`, waiting
// up to `wait` for one.
inline std::optional<ReaderClaim> ClaimReader(std::chrono::milliseconds wait = std::chrono::seconds(120),
                                              int among = kPcscReaderCount) {
    if (!StartHarness()) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (int i = 0; i < among && i < kPcscReaderCount; ++i) {
            auto claim = TryClaimPort(kPcscBasePort + i);
            if (!claim) continue;
            // The reader's last user may have pulled its key a moment ago: until pcscd notices,
            // the stale card would be taken for the next key plugged in.
            if (WaitForCard(claim->name, false, std::chrono::seconds(30))) return claim;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            HarnessError() = "every virtual reader is claimed by another test";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace testsupport
