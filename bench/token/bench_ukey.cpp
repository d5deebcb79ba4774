// APDUs per second through pcscd to ukey-sim: raw SCardTransmit beside ukeylink's SKF_GenRandom of
// 8 bytes (one GenRandom command each), and their ratio, which is what the library itself costs.
// Needs the PC/SC harness (scripts/pcsc-harness start; run as root) and build/bin/ukey-sim.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/token/raw_pcsc.h"
#include "skf/interface/skf.h"
#include "tests/support/pcsc_ukey.h"

namespace {

std::unique_ptr<testsupport::VirtualKey> g_key;

void BM_RawTransmit(benchmark::State& state) {
    benchukey::RawCard card(g_key->reader());
    if (!card.ok()) {
        state.SkipWithError("cannot connect to the virtual key");
        return;
    }
    for (auto _ : state) {
        if (!card.Random8()) {
            state.SkipWithError("GenRandom failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SkfGenRandom(benchmark::State& state) {
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(g_key->reader().c_str()), &dev) != SAR_OK) {
        state.SkipWithError("SKF_ConnectDev failed");
        return;
    }
    BYTE random[8];
    for (auto _ : state) {
        if (SKF_GenRandom(dev, random, sizeof random) != SAR_OK) {
            state.SkipWithError("SKF_GenRandom failed");
            break;
        }
    }
    SKF_DisConnectDev(dev);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawTransmit)->UseRealTime();
BENCHMARK(BM_SkfGenRandom)->UseRealTime();

// Keeps each benchmark's rate so that the ratio can be printed after the run.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && !run.error_occurred) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testsupport::VirtualKeyOptions options;
    options.serial = "BENCH-0001";
    g_key = std::make_unique<testsupport::VirtualKey>(UKEY_SIM_PATH, options);
    if (!g_key->Plug()) {
        std::fprintf(stderr, "bench_ukey: %s\n", g_key->error().c_str());
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.rates.find("BM_RawTransmit/real_time");
    const auto skf = reporter.rates.find("BM_SkfGenRandom/real_time");
    if (raw != reporter.rates.end() && skf != reporter.rates.end() && skf->second > 0) {
        std::printf("APDUs per second: raw %.0f, through ukeylink %.0f; raw / ukeylink = %.2f\n", raw->second,
                    skf->second, raw->second / skf->second);
    }
    g_key.reset();
    benchmark::Shutdown();
    return 0;
}
