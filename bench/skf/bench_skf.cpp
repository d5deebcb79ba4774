// SKF calls per second through the library against the in-process fake PC/SC service and the
// scripted token: what is measured is the library's own cost per call (lock, handle search,
// encoding, exchange bookkeeping, answer parsing), with a card that answers at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <memory>

#include "skf/device/settings.h"
#include "skf/interface/common.h"
#include "skf/interface/skf.h"
#include "tests/skf/support/fake_pcsc.h"
#include "tests/skf/support/token_double.h"

namespace {

// One name is shared by AddReader, InsertCard and SKF_ConnectDev, and the connect finds the card
// by it.
constexpr const char* kReader = "KX7000 Bench Reader";

// Each handle is opened from the one before it: device, then application, PIN, container and an
// SM4 ECB key from an ECC agreement. The return codes are not checked here, so a failed step shows
// up only as a skip in a benchmark that uses the handle.
struct Session {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    HANDLE key = nullptr;

    Session() {
        // A private lock file: the shared one would time other processes' token traffic too.
        char dir[] = "/tmp/ukeylink-bench-XXXXXX";
        // If mkdtemp fails, the lock directory is left as the library had it and the destructor
        // removes nothing.
        if (mkdtemp(dir)) {
            lock_dir = dir;
            ukeylink::set_lock_dir(dir);
        }
        // The fake service and its card must exist before SKF_ConnectDev looks up kReader.
        fakepcsc::Install();
        fakepcsc::AddReader(kReader);
        fakepcsc::InsertCard(kReader, std::make_shared<fakepcsc::TokenDouble>());
        SKF_ConnectDev(const_cast<char*>(kReader), &dev);
        SKF_OpenApplication(dev, const_cast<char*>("VELD_UKEY"), &app);
        ULONG retry = 0;
        SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("12345678"), &retry);
        SKF_OpenContainer(app, const_cast<char*>("SM2_Container"), &con);
        ECCPUBLICKEYBLOB pub{}, temp{};
        SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &pub, &pub, &temp, nullptr, 0, nullptr, 0, &key);
    }
    // The library is reset first, then the fake service is removed, then the private lock
    // directory.
    ~Session() {
        ukeylink::library_reset();
        fakepcsc::Uninstall();
        std::error_code ec;
        if (!lock_dir.empty()) std::filesystem::remove_all(lock_dir, ec);
    }
    std::string lock_dir;
};

// A function-local static: the first benchmark to call S() pays the setup, and every later
// benchmark reuses the same handles.
Session& S() {
    static Session s;
    return s;
}

// Lock and handle search only: a value no list holds.
void BM_InvalidHandle(benchmark::State& state) {
    // Builds the session before timing starts, so the loop never includes setup.
    S();
    int stray = 0;
    // A stack address matches no handle, so each call times only the lock and the search before
    // the error return.
    for (auto _ : state) benchmark::DoNotOptimize(SKF_CloseHandle(&stray));
}
BENCHMARK(BM_InvalidHandle);

void BM_GenRandom8(benchmark::State& state) {
    BYTE r[8];
    for (auto _ : state) {
        if (SKF_GenRandom(S().dev, r, sizeof r) != SAR_OK) state.SkipWithError("GenRandom failed");
    }
}
BENCHMARK(BM_GenRandom8);

void BM_GetDevInfo(benchmark::State& state) {
    DEVINFO info;
    for (auto _ : state) {
        if (SKF_GetDevInfo(S().dev, &info) != SAR_OK) state.SkipWithError("GetDevInfo failed");
    }
}
BENCHMARK(BM_GetDevInfo);

void BM_VerifyPIN(benchmark::State& state) {
    ULONG retry = 0;
    for (auto _ : state) {
        if (SKF_VerifyPIN(S().app, USER_TYPE, const_cast<char*>("12345678"), &retry) != SAR_OK)
            state.SkipWithError("VerifyPIN failed");
    }
}
BENCHMARK(BM_VerifyPIN);

void BM_Encrypt(benchmark::State& state) {
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    p.PaddingType = 1;
    // The input is 32 or 4096 bytes, from Arg. The output has 16 extra bytes of room for a padding
    // block.
    std::vector<BYTE> in(static_cast<std::size_t>(state.range(0)), 0x31), out(in.size() + 16);
    for (auto _ : state) {
        ULONG len = static_cast<ULONG>(out.size());
        // The key is initialised again on every iteration, so each timing covers one init plus one
        // encrypt.
        if (SKF_EncryptInit(S().key, p) != SAR_OK ||
            SKF_Encrypt(S().key, in.data(), static_cast<ULONG>(in.size()), out.data(), &len) != SAR_OK)
            state.SkipWithError("Encrypt failed");
    }
    // For example, 1000 iterations at 4096 bytes give 4,096,000 bytes, and the report shows this
    // as throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(32)->Arg(4096);

void BM_ReadFile(benchmark::State& state) {
    BYTE buf[140];
    BYTE data[140] = {};
    // Writes 140 zero bytes once, before the loop, so each read finds the file filled. The write's
    // result is not checked.
    SKF_WriteFile(S().app, const_cast<char*>("FILENAME_BASEINFO"), 0, data, sizeof data);
    for (auto _ : state) {
        ULONG len = sizeof buf;
        if (SKF_ReadFile(S().app, const_cast<char*>("FILENAME_BASEINFO"), 0, 140, buf, &len) != SAR_OK)
            state.SkipWithError("ReadFile failed");
    }
}
BENCHMARK(BM_ReadFile);

}  // namespace

BENCHMARK_MAIN();
