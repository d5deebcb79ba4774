// The cost of the management channel's protection: refreshing the occupancy and information of
// 2048 stored symmetric keys (one map command and 2048 information commands) with the channel
// plain, under the DES key of a test login, and under an SM4 session key held in a virtual UKey,
// beside the bare TCP round trip. The machine is an in-process stand-in that answers at once, so
// the differences are the protection alone; one run ends with the SM4/DES ratio.
//
// The SM4 case needs the PC/SC harness (scripts/pcsc-harness) and ukey-sim; without them it is
// skipped with the reason.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/session/codec.h"
#include "console/session/des.h"
#include "console/session/device_commands.h"
#include "console/session/secure_exchange.h"
#include "console/session/transport.h"
#ifdef UKEY_SIM_PATH
#include "tests/console/session/virtual_ukey.h"
#endif

using namespace keldor;
using Buffer = std::vector<uint8_t>;

namespace {

constexpr int kKeys = 2048;
constexpr int kCommandsPerRefresh = kKeys + 1;
const uint8_t kDesKey[16] = {1, 35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152, 118, 84, 50, 16};
const uint8_t kSm4Key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

enum class Mode { Echo, Plain, Des, Sm4 };

Buffer Sm4Ecb(const Buffer& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, kSm4Key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Buffer out(in.size() + 16);
    int len = 0, fin = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

Buffer Des(const Buffer& in, bool encrypt) {
    Buffer out(in.size());
    int len = 0;
    (encrypt ? Crypto_DesEncryptDataECB_Raw : Crypto_DesDecryptDataECB_Raw)(
        kDesKey, 16, in.data(), static_cast<int>(in.size()), out.data(), &len);
    return out;
}

Buffer Protect(Mode mode, const Buffer& plain, bool encrypt) {
    if (mode != Mode::Des && mode != Mode::Sm4) return plain;
    const int block = mode == Mode::Sm4 ? 16 : 8;
    if (encrypt) {
        Buffer padded(plain.size() + 16);
        std::size_t len = 0;
        PadBlock(block, plain.data(), plain.size(), padded.data(), &len);
        padded.resize(len);
        return mode == Mode::Sm4 ? Sm4Ecb(padded, true) : Des(padded, true);
    }
    Buffer decrypted = mode == Mode::Sm4 ? Sm4Ecb(plain, false) : Des(plain, false);
    Buffer out(decrypted.size());
    std::size_t len = 0;
    if (UnpadBlock(block, decrypted.data(), decrypted.size(), out.data(), &len) != 0) return {};
    out.resize(len);
    return out;
}

// The answers of a machine that holds 2048 keys.
Buffer Answer(const Buffer& request) {
    if (request.size() >= 4 && request[2] == 0x10 && request[3] == 0x00) {
        Buffer map(4 + 256, 0xFF);
        std::fill(map.begin(), map.begin() + 4, 0);
        return map;
    }
    // The status, then type, letter, check value, label and time (with its NUL).
    static const char kInfo[] = "\0\0\0\0" "000R0123456789ABCDEF" "label***********" "2026-12-12 18:00:00";
    return Buffer(kInfo, kInfo + sizeof kInfo);
}

class StandIn {
public:
    explicit StandIn(Mode mode) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandIn() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    static bool ReadAll(int fd, uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void Serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        for (;;) {
            uint8_t head[2];
            if (!ReadAll(c, head, 2)) break;
            Buffer wire(static_cast<std::size_t>(head[0] << 8 | head[1]));
            if (!ReadAll(c, wire.data(), wire.size())) break;
            Buffer reply = mode_ == Mode::Echo ? wire : Protect(mode_, Answer(Protect(mode_, wire, false)), true);
            Buffer frame(2 + reply.size());
            frame[0] = static_cast<uint8_t>(reply.size() >> 8);
            frame[1] = static_cast<uint8_t>(reply.size());
            std::copy(reply.begin(), reply.end(), frame.begin() + 2);
            if (::send(c, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(c);
    }

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// One refresh as the key list does it: the map, then the information of every marked key.
bool Refresh(SessionState& s) {
    std::array<uint8_t, 256> map{};
    if (cmd::GetSymmetricKeyMap(s, &map) != 0) return false;
    for (int i = 1; i <= kKeys; ++i) {
        if ((map[(i - 1) / 8] & (0x80 >> ((i - 1) % 8))) == 0) continue;
        cmd::SymmetricKeyInfo info;
        if (cmd::GetSymmetricKeyInfo(s, static_cast<uint32_t>(i), &info) != 0) return false;
    }
    return true;
}

void Connect(SessionState& s, int port) {
    s.socket = TcpConnect("127.0.0.1", port, nullptr);
    s.transportMode = kTransportTcp;
}

void BM_TcpRoundTrip(benchmark::State& state) {
    StandIn machine(Mode::Echo);
    int sock = TcpConnect("127.0.0.1", machine.port(), nullptr);
    const uint8_t request[] = {0xC0, 0x00, 0x10, 0x01, 0, 0, 0, 1};
    Buffer reply(kMaxMessage);
    for (auto _ : state) {
        std::size_t len = 0;
        if (TcpExchange(sock, request, sizeof request, reply.data(), &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    TcpClose(sock);
}

void RunRefresh(benchmark::State& state, SessionState& s) {
    for (auto _ : state) {
        if (!Refresh(s)) {
            state.SkipWithError("refresh failed");
            break;
        }
    }
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCommandsPerRefresh,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SessionReset(s);
}

void BM_RefreshPlain(benchmark::State& state) {
    StandIn machine(Mode::Plain);
    SessionState s;
    Connect(s, machine.port());
    RunRefresh(state, s);
}

void BM_RefreshDes(benchmark::State& state) {
    StandIn machine(Mode::Des);
    SessionState s;
    Connect(s, machine.port());
    std::memcpy(s.desKey, kDesKey, 16);
    s.desKeyLength = 16;
    s.passwordSession = kPasswordSessionTestLogin;
    RunRefresh(state, s);
}

void BM_RefreshSm4(benchmark::State& state) {
#ifdef UKEY_SIM_PATH
    testsupport::VirtualUKey key;
    if (key.device() == nullptr) {
        state.SkipWithError(("no virtual UKey: " + key.error()).c_str());
        return;
    }
    StandIn machine(Mode::Sm4);
    SessionState s;
    Connect(s, machine.port());
    s.sessionKey = key.SetSm4Key(kSm4Key);
    s.secureSession = 1;
    RunRefresh(state, s);
#else
    state.SkipWithError("built without ukey-sim");
#endif
}

BENCHMARK(BM_TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshPlain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefreshDes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefreshSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps the real time of each benchmark to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.iterations > 0) {
                seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() const {
        auto find = [&](const char* prefix) -> double {
            for (const auto& [name, t] : seconds_) {
                if (name.rfind(prefix, 0) == 0) return t;
            }
            return 0;
        };
        const double rtt = find("BM_TcpRoundTrip");
        const double plain = find("BM_RefreshPlain") / kCommandsPerRefresh;
        const double des = find("BM_RefreshDes") / kCommandsPerRefresh;
        const double sm4 = find("BM_RefreshSm4") / kCommandsPerRefresh;
        std::printf("\nper command: TCP round trip %.1f us, plain %.1f us, DES %.1f us", rtt * 1e6, plain * 1e6,
                    des * 1e6);
        if (sm4 > 0) {
            std::printf(", SM4 %.1f us\nSM4/DES refresh time ratio: %.2f\n", sm4 * 1e6, sm4 / des);
        } else {
            std::printf(", SM4 not measured\n");
        }
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    benchmark::Shutdown();
    return 0;
}
