// The library through the real pcscd and a virtual key (ukey-sim) in a reader of the PC/SC
// harness: what the scripted double cannot show (pcsc-lite's own answers, card removal and
// insertion seen by the watch thread, the PIN blocks accepted by an independent token).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "skf/interface/skf.h"
#include "tests/support/hex.h"
#include "tests/support/pcsc_harness.h"

namespace {

using namespace std::chrono_literals;

// Forks and runs args[0] directly in the child; execv does not search PATH, so the first element
// must be a path to the program, and it also becomes the program's own argv[0]. The caller gets
// the child's pid without waiting for it, or -1 if fork fails.
pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit rather than exit, so a child whose exec failed does not run the test process's
        // static destructors or flush its stdio buffers; 127 is the status RunTool reports for
        // that case.
        _exit(127);
    }
    return pid;
}

// Waits for the tool and returns its exit status, or -1 when it ended by a signal; SetUp compares
// the result with 0.
int RunTool(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sends SIGTERM, reaps the child and sets pid to -1. A second call, such as TearDown's after a
// test already stopped the simulator without plugging it in again, returns at once.
void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Declared after the futures of a test, so that a failing test cancels the waits before their
// futures block on them.
struct CancelWaitsOnExit {
    // The futures come from std::async, whose destructor blocks until the task ends; cancelling
    // makes each pending SKF_WaitForDevEvent return non-OK, which ends WaitFor's loop.
    ~CancelWaitsOnExit() { SKF_CancelWaitForDevEvent(); }
};

// Each test claims a harness reader, puts a freshly initialised virtual key in it and starts with
// dev_ already connected to it.
class Pcsc : public ::testing::Test {
protected:
    Pcsc() : reader_(testsupport::ClaimReader()) {}

    void SetUp() override {
        // The claim is empty when the harness has no reader to give, and gtest still runs TearDown
        // after this fails, which is why TearDown checks reader_.
        ASSERT_TRUE(reader_) << testsupport::HarnessError();
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/ukeylink-pcsc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/key.img";
        // The serial and PIN set here are the values ListsConnectsAndTalksToTheKey checks.
        ASSERT_EQ(RunTool({UKEY_SIM_PATH, "init", "--image", image_, "--serial", "SKF0001", "--pin", "12345678"}), 0);
        Plug();
        ASSERT_TRUE(WaitConnect()) << "the virtual key did not appear in " << reader_->name;
    }
    // Stops the key, then polls until connecting fails (the reader reads as empty) or 15 s pass,
    // disconnecting each handle that still succeeds.
    void TearDown() override {
        if (dev_) SKF_DisConnectDev(dev_);
        Stop(sim_);
        // The reader goes back to other tests only once pcscd shows it empty.
        DEVHANDLE gone = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (reader_ && SKF_ConnectDev(const_cast<char*>(reader_->name.c_str()), &gone) == SAR_OK &&
               std::chrono::steady_clock::now() < deadline) {
            SKF_DisConnectDev(gone);
            std::this_thread::sleep_for(100ms);
        }
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Returns as soon as the simulator starts; callers wait for the key through WaitConnect or an
    // insertion event.
    void Plug() { sim_ = Spawn({UKEY_SIM_PATH, "serve", "--image", image_, "--port", std::to_string(reader_->port)}); }
    // Retries every 100 ms for up to 60 s, resetting dev_ after each failure; on success dev_
    // holds the new handle.
    bool WaitConnect() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (SKF_ConnectDev(const_cast<char*>(reader_->name.c_str()), &dev_) == SAR_OK) return true;
            dev_ = nullptr;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits for an event that names our reader (other tests may plug keys meanwhile).
    std::future<ULONG> WaitFor(ULONG wanted) {
        // Runs on its own thread so the test can stop or start the key while the wait blocks. Any
        // non-OK result, such as after a cancel, ends the loop and is returned; events for other
        // readers are skipped.
        return std::async(std::launch::async, [this, wanted]() -> ULONG {
            for (;;) {
                char names[2048];
                // len is reset on every pass because the call overwrites it with the length it
                // wrote.
                ULONG len = sizeof names, event = 0;
                const ULONG rv = SKF_WaitForDevEvent(names, &len, &event);
                if (rv != SAR_OK) return rv;
                // Walks the list of NUL-terminated names: with "A\0B\0\0" and len 5, p visits 0
                // and 2, then stops at the empty string at 4.
                for (std::size_t p = 0; p < len && names[p]; p += std::strlen(names + p) + 1)
                    if (event == wanted && reader_->name == names + p) return SAR_OK;
            }
        });
    }

    std::optional<testsupport::ReaderClaim> reader_;
    std::string dir_, image_;
    // -1 while no simulator is running; Stop and Plug keep it current.
    pid_t sim_ = -1;
    DEVHANDLE dev_ = nullptr;
};

TEST_F(Pcsc, ListsConnectsAndTalksToTheKey) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // Extra room in case another test's key appears between the sizing call and this one.
    std::vector<char> names(size + 4096);
    size = static_cast<ULONG>(names.size());
    ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
    bool listed = false;
    for (std::size_t p = 0; p < size && names[p]; p += std::strlen(&names[p]) + 1)
        listed = listed || reader_->name == &names[p];
    EXPECT_TRUE(listed);

    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
    // Reads at most 32 bytes, so a serial that fills the field without a terminator stays within
    // it.
    EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), "SKF0001");

    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>("VELD_UKEY"), &app), SAR_OK);
    ULONG retry = 0;
    // One wrong PIN must leave nine tries, and only then is the right PIN tried.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("00000000"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 9u);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_OK);
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, const_cast<char*>("12345678"), const_cast<char*>("87654321"), &retry),
              SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("87654321"), &retry), SAR_OK);

    // Each byte holds its own index, so a shifted offset or a truncated read changes the
    // comparison.
    std::vector<BYTE> data(140);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
    ASSERT_EQ(SKF_WriteFile(app, const_cast<char*>("FILENAME_BASEINFO"), 0, data.data(), 140), SAR_OK);
    std::vector<BYTE> back(140);
    ULONG len = 140;
    ASSERT_EQ(SKF_ReadFile(app, const_cast<char*>("FILENAME_BASEINFO"), 0, 140, back.data(), &len), SAR_OK);
    EXPECT_EQ(back, data);

    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("SM2_Container"), &con), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
    BYTE digest[32];
    std::memset(digest, 0x5C, sizeof digest);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(con, digest, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, digest, 32, &sig), SAR_OK);
    // Flipping one bit must make verification fail, so the earlier success is not a verify that
    // accepts anything.
    digest[0] ^= 1;
    EXPECT_NE(SKF_ExtECCVerify(dev_, &pub, digest, 32, &sig), SAR_OK);

    HANDLE hash = nullptr;
    // With no public key and no identifier, the digest covers the data alone, so the result can be
    // checked against a fixed SM3 answer for "abc".
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    BYTE abc[3] = {'a', 'b', 'c'}, out[32];
    len = sizeof out;
    ASSERT_EQ(SKF_Digest(hash, abc, 3, out, &len), SAR_OK);
    EXPECT_EQ(testsupport::Hex(out, len), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    // Handles are closed from the innermost outward: hash, container, application.
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(con), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(Pcsc, RemovalAndInsertionEvents) {
    // Let the watch take the key as present before it goes.
    auto removed = WaitFor(SKF_DEV_EVENT_REMOVED);
    // Declared before cancel, so on an early exit cancel's destructor runs first and this future's
    // destructor does not block.
    std::future<ULONG> inserted;
    CancelWaitsOnExit cancel;
    std::this_thread::sleep_for(500ms);
    // Killing the simulator is how the key leaves the reader.
    Stop(sim_);
    ASSERT_EQ(removed.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(removed.get(), SAR_OK);
    // The handle's token is gone.
    BYTE r[8];
    EXPECT_NE(SKF_GenRandom(dev_, r, 8), SAR_OK);

    // The wait starts before Plug so that the insertion cannot slip past it.
    inserted = WaitFor(SKF_DEV_EVENT_INSERTED);
    Plug();
    ASSERT_EQ(inserted.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(inserted.get(), SAR_OK);
    // The handle from before the removal is not used again; a new connect reaches the key.
    SKF_DisConnectDev(dev_);
    dev_ = nullptr;
    ASSERT_TRUE(WaitConnect());
    EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
    // No wait is pending here, and cancelling must still succeed.
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
}

// Runs the harness script with one command (start or stop); its exit status.
int Harness(const char* command) {
    // std::system returns a wait status rather than the plain exit code; 0 still means the script
    // exited with 0. Its output is discarded.
    return std::system((std::string(KELDOR_SOURCE_DIR) + "/scripts/pcsc-harness " + command + " >/dev/null").c_str());
}

TEST_F(Pcsc, ServiceStopAndRestartReportTheKeyRemovedThenInserted) {
    // Whatever happens below, the shared harness runs again afterwards.
    struct StartAgain {
        // Declared first, so it is destroyed last and the harness is started again whichever
        // assertion ends the test.
        ~StartAgain() { Harness("start"); }
    } start_again;
    auto removed = WaitFor(SKF_DEV_EVENT_REMOVED);
    CancelWaitsOnExit cancel;
    // With pcscd stopped, the key must be reported removed even though it stays in its reader.
    ASSERT_EQ(Harness("stop"), 0);
    ASSERT_EQ(removed.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(removed.get(), SAR_OK);
    BYTE r[8];
    EXPECT_NE(SKF_GenRandom(dev_, r, 8), SAR_OK);

    // The key stays plugged into its reader; with pcscd back it is there again.
    auto inserted = WaitFor(SKF_DEV_EVENT_INSERTED);
    ASSERT_EQ(Harness("start"), 0);
    ASSERT_EQ(inserted.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(inserted.get(), SAR_OK);
    // Even after pcscd is back, the old handle still fails; only a new connect works.
    EXPECT_NE(SKF_GenRandom(dev_, r, 8), SAR_OK);
    SKF_DisConnectDev(dev_);
    dev_ = nullptr;
    ASSERT_TRUE(WaitConnect());
    EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
}

}  // namespace
