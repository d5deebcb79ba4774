// Serving requests inside qtx-sim, without the network: the parse-and-answer path of a read, the
// DES envelope around it, and a stored key generation (which commits to the store).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace {

// Each benchmark builds its own machine over a fresh temporary data directory, so keys stored by
// one benchmark never reach another. If the machine cannot open, the process aborts rather than
// timing a broken machine. The connection is filled in before the first Call, because every Call
// dispatches through it.
struct Bench {
    Bench() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qtx-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        qtxsim::Options options;
        options.dataDir = dir;
        std::string error;
        if (!machine.Open(options, error)) std::abort();
        conn.peer = "127.0.0.1";
        conn.passwordSession = true;
        Call({0xC0, 0x00, 0x50, 0x07});  // the test DMK
    }
    ~Bench() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Hands the request straight to Dispatch with no envelope, so only parsing and answering are
    // timed.
    qtxsim::Reply Call(const qtxsim::Secret& req) { return machine.Dispatch(conn, qtxsim::View(req)); }

    std::string dir;
    qtxsim::Machine machine;
    qtxsim::Connection conn;
};

// Builds a stored-key generation request: the command word and the index as big-endian 32-bit
// values, the text "000R", then "bench" in a 16-byte field filled with '*'.
qtxsim::Secret Generate(uint32_t index) {
    qtxsim::Writer w;
    w.Be32(0xC0001003).Be32(index).Text("000R").Field("bench", 16, '*');
    return w.Take();
}

void BM_KeyInfo(benchmark::State& state) {
    Bench b;
    // Key 1 is stored first so that the information request reads a stored slot.
    b.Call(Generate(1));
    qtxsim::Writer w;
    w.Be32(0xC0001001).Be32(1);
    qtxsim::Secret req = w.Take();
    for (auto _ : state) benchmark::DoNotOptimize(b.Call(req));
}
BENCHMARK(BM_KeyInfo);

void BM_KeyInfoDesEnvelope(benchmark::State& state) {
    Bench b;
    b.Call(Generate(1));
    // The request is padded to 8-byte blocks and DES-encrypted once, outside the loop, so every
    // iteration gives Handle the same ciphertext and times only its work.
    qtxsim::Secret key = qtxsim::Random(16);
    b.conn.sessionKey = key;
    b.conn.protection = qtxsim::Connection::Protection::kDes;
    qtxsim::Writer w;
    w.Be32(0xC0001001).Be32(1);
    qtxsim::Secret padded = qtxsim::Pad(qtxsim::View(w.bytes()), 8);
    qtxsim::Secret enc = qtxsim::EcbEncrypt(qtxsim::BlockCipher::kDes, qtxsim::View(key), qtxsim::View(padded));
    qtxsim::Bytes payload(enc.begin(), enc.end());
    for (auto _ : state) benchmark::DoNotOptimize(b.machine.Handle(b.conn, payload));
}
BENCHMARK(BM_KeyInfoDesEnvelope);

void BM_GenerateStoredKey(benchmark::State& state) {
    Bench b;
    uint32_t index = 0;
    // The slots 1 to 2048 are used in turn: the counter value 2047 gives slot 2048, and 2048 gives
    // slot 1 again.
    for (auto _ : state) benchmark::DoNotOptimize(b.Call(Generate(index++ % 2048 + 1)));
}
BENCHMARK(BM_GenerateStoredKey);

}  // namespace

BENCHMARK_MAIN();
