// The cost of the management channel's protection: refreshing the occupancy and information of
// 2048 stored symmetric keys (one map command and 2048 information commands) with the channel
// plain, under the DES key of a test login, and under an SM4 session key held in a virtual UKey,
// beside the bare TCP round trip. The machine is an in-process stand-in that answers at once, so
// the differences are the protection alone; one run ends with the SM4/DES ratio.
//
// The SM4 case needs the PC/SC harness (scripts/pcsc-harness) and ukey-sim; without them it is
// skipped with the reason. The same refresh is then measured against qtx-sim: in a DES test login,
// and in the SM4 session of an administrator login with a virtual key registered for it.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/backup/backup_flows.h"
#include "console/session/codec.h"
#include "console/session/des.h"
#include "console/commands/device_commands.h"
#include "console/keys/symmetric_flows.h"
#include "console/session/sm4_channel.h"
#include "console/session/secure_exchange.h"
#include "console/session/transport.h"
#include "tests/support/loopback.h"
#ifdef UKEY_SIM_PATH
#include "tests/console/session/virtual_ukey.h"
#endif
#ifdef QTX_SIM_PATH
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>

#include "console/login/login.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/session/des_login.h"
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

// A key in backup form, about as long as the machine's record of a symmetric key.
constexpr std::size_t kBackupRecordBytes = 128;

// The answers of a machine that holds 2048 keys.
Buffer Answer(const Buffer& request) {
    if (request.size() >= 4 && request[2] == 0x10 && (request[3] == 0x20 || request[3] == 0x23)) {
        return Buffer(4, 0);  // BeginKeyBackup, EndKeyBackup
    }
    if (request.size() >= 4 && request[2] == 0x10 && request[3] == 0x22) {  // ExportKeyForBackup
        Buffer reply = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(kBackupRecordBytes)};
        reply.resize(reply.size() + kBackupRecordBytes, 0x5A);
        return reply;
    }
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
        listener_ = testsupport::ListenLoopback(1, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandIn() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void Serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        while (auto wire = testsupport::ReadFrame(c)) {
            Buffer reply = mode_ == Mode::Echo ? *wire : Protect(mode_, Answer(Protect(mode_, *wire, false)), true);
            if (!testsupport::WriteFrame(c, reply)) break;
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

// Runs body with a session whose channel is SM4 through a virtual UKey, against the stand-in.
void WithSm4Session(benchmark::State& state, const std::function<void(SessionState&)>& body) {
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
    body(s);
    SessionReset(s);
#else
    (void)body;
    state.SkipWithError("built without ukey-sim");
#endif
}

void BM_RefreshSm4(benchmark::State& state) {
    WithSm4Session(state, [&state](SessionState& s) { RunRefresh(state, s); });
}

// The key manager's own refresh (map walk, rows, progress) over the SM4 channel, and the raw parts
// of one of its commands: a TCP round trip (BM_TcpRoundTrip) and the token's work on a request and
// its reply (the encryption and decryption through the session key).
void BM_FlowRefreshSm4(benchmark::State& state) {
    WithSm4Session(state, [&state](SessionState& s) {
        int shown = 0;
        for (auto _ : state) {
            std::vector<keys::SymmetricRow> rows;
            const auto progress = [&shown](int, int) { return ++shown > 0; };
            if (keys::RefreshSymmetricKeys(s, &rows, progress) != 0 || rows.size() != static_cast<std::size_t>(kKeys)) {
                state.SkipWithError("refresh failed");
                break;
            }
        }
    });
}

void BM_TokenSm4PerCommand(benchmark::State& state) {
#ifdef UKEY_SIM_PATH
    testsupport::VirtualUKey key;
    if (key.device() == nullptr) {
        state.SkipWithError(("no virtual UKey: " + key.error()).c_str());
        return;
    }
    void* handle = key.SetSm4Key(kSm4Key);
    // The sizes of an information request and its reply once padded.
    uint8_t request[16] = {0xC0, 0x00, 0x10, 0x01, 0, 0, 0, 1, 0x80};
    uint8_t reply[64] = {};
    uint8_t out[kMaxMessage];
    for (auto _ : state) {
        std::size_t n = sizeof out;
        if (Sm4ChannelEncrypt(handle, request, sizeof request, out, &n) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        n = sizeof out;
        if (Sm4ChannelDecrypt(handle, reply, sizeof reply, out, &n) != 0) {
            state.SkipWithError("decrypt failed");
            break;
        }
    }
    Sm4ChannelRelease(handle);
#else
    state.SkipWithError("built without ukey-sim");
#endif
}

// The console at its quietest: what it says is kept only for an error report.
struct QuietUi : UiPort {
    std::string last;
    void OutputLine(std::string_view text, OutputKind) override { last = text; }
    void ShowMessage(std::string_view text, UiIcon) override { last = text; }
    bool AskYesNo(std::string_view, UiIcon) override { return false; }
    bool PickUKey(int, PickMode, bool) override { return false; }
    bool VerifyPin(int) override { return true; }
};

// A backup of 2048 symmetric keys to a file, as the file page writes it over the SM4 channel of s,
// against its raw parts measured in the same run: for each key the TCP round trip of an export
// request and its reply (to a stand-in that protects nothing) and the token's work on them (SM4 of
// the padded request and of the padded reply through the session key). The counter flow_over_raw
// is the ratio of the two; what it shows above 1 is the console's own cost (the flow, the
// protection's framing, the file's writes and its sync) and, against qtx-sim, the machine's.
void MeasureBackup(benchmark::State& state, SessionState& s) {
    QuietUi ui;
    UKeyList list;
    dmk::Context c{ui, s, list};
    keys::KeySelection selection;
    selection.saveMode = 1;
    for (int i = 1; i <= kKeys; ++i) selection.symmetric.push_back(i);
    backup::BackupRun run;
    if (!backup::StartBackup(c, selection, &run)) {
        state.SkipWithError(("backup did not start: " + ui.last).c_str());
        return;
    }
    char folder[] = "/tmp/keldor-bench-backup-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = std::string(folder) + "/backup_keys.dat";

    StandIn plain(Mode::Plain);
    const int sock = TcpConnect("127.0.0.1", plain.port(), nullptr);
    const uint8_t request[] = {0xC0, 0x00, 0x10, 0x22, 0, 0, 0, 0, 1};
    uint8_t paddedRequest[16] = {0xC0, 0x00, 0x10, 0x22, 0, 0, 0, 0, 1, 0x80};
    std::vector<uint8_t> reply(kMaxMessage), out(kMaxMessage);
    void* key = s.sessionKey.load();

    double flow = 0, raw = 0;
    std::size_t record = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        dmk::WizardState w;
        if (backup::WriteBackupFile(c, w, run, path, {}) != dmk::Step::Finished) {
            state.SkipWithError(("backup failed: " + ui.last).c_str());
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        // The reply as the channel carries it: status, length and the record as long as the
        // machine made them, padded.
        std::error_code ec;
        record = static_cast<std::size_t>(std::filesystem::file_size(path, ec)) / kKeys - 4;
        std::vector<uint8_t> paddedReply((8 + record) / 16 * 16 + 16, 0);
        bool ok = !ec;
        auto t2 = std::chrono::steady_clock::now();
        for (int i = 0; i < kKeys && ok; ++i) {
            std::size_t len = 0, n = out.size();
            ok = TcpExchange(sock, request, sizeof request, reply.data(), &len) == 0 &&
                 Sm4ChannelEncrypt(key, paddedRequest, sizeof paddedRequest, out.data(), &n) == 0;
            n = out.size();
            ok = ok && Sm4ChannelDecrypt(key, paddedReply.data(), paddedReply.size(), out.data(), &n) == 0;
        }
        auto t3 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("raw parts failed");
            break;
        }
        flow += std::chrono::duration<double>(t1 - t0).count();
        raw += std::chrono::duration<double>(t3 - t2).count();
    }
    TcpClose(sock);
    backup::EndBackup(c, run, true);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (raw > 0) {
        state.counters["flow_over_raw"] = flow / raw;
        state.counters["raw_ms"] = raw * 1e3 / static_cast<double>(state.iterations());
        state.counters["record_bytes"] = static_cast<double>(record);
    }
}

// Against a stand-in that answers at once, the session key in a virtual UKey.
void BM_BackupFileSm4(benchmark::State& state) {
    WithSm4Session(state, [&state](SessionState& s) { MeasureBackup(state, s); });
}

#ifdef QTX_SIM_PATH
// qtx-sim holding 2048 keys, first in a DES test login, then (once a key is registered, which
// ends the password sessions for good) in an SM4 session of an administrator login.
class QtxWorld {
public:
    static QtxWorld& Get() {
        static QtxWorld world;
        return world;
    }
    ~QtxWorld() {
        SessionReset(des);
        SessionReset(admin);
        {
            auto lock = list.Lock();
            for (int i = 0; i < list.Count(); ++i) CloseUKey(list.Entry(i));
            list.Clear();
        }
        key.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The DES session with the keys stored; empty error() when ready.
    const std::string& PrepareDes() {
        if (!error_.empty() || des.passwordSession != 0) return error_;
        char tmpl[] = "/tmp/keldor-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return error_ = "mkdtemp failed";
        dir_ = tmpl;
        if (Run({QTX_SIM_PATH, "export-platform-keys", "--data", dir_ + "/machine", "--out", dir_ + "/platform.txt"}) != 0) {
            return error_ = "qtx-sim export-platform-keys failed";
        }
        if (!StartMachine()) return error_ = "qtx-sim did not start";
        if (testsupport::DesTestLogin(des, "127.0.0.1", port_) != 0) return error_ = "test login failed";
        if (cmd::FactoryInitialize(des) != 0) return error_ = "factory initialization failed";
        for (int i = 1; i <= kKeys; ++i) {
            cmd::KeyUnderLmk k;
            if (cmd::GenerateSymmetricKey(des, static_cast<uint32_t>(i), "000", 'R', "bench", &k) != 0) {
                return error_ = "storing key " + std::to_string(i) + " failed";
            }
        }
        return error_;
    }

    // Registers a virtual key as administrator and logs in with it.
    const std::string& PrepareAdmin() {
        if (!error_.empty() || admin.secureSession.load() == 1) return error_;
        if (!PrepareDes().empty()) return error_;
        SessionReset(des);
        key = std::make_unique<testsupport::VirtualUKey>(std::vector<std::string>{"--platform-keys", dir_ + "/platform.txt"});
        if (key->device() == nullptr) return error_ = "no virtual UKey: " + key->error();
        ListPresentUKeys(list);
        admin.ui = &ui_;
        admin.onReset = [this] {
            auto lock = list.Lock();
            list.selected = 0;
            list.adminIndex = -1;
        };
        LoginForm form{"127.0.0.1", port_, kDefaultPassword};
        if (RegisterButton(ui_, admin, list, form) != 0) return error_ = "registration failed: " + ui_.last;
        if (!LoginButton(ui_, admin, list, form, dir_ + "/cipher.ini")) return error_ = "login failed: " + ui_.last;
        return error_;
    }

    SessionState des;
    SessionState admin;
    UKeyList list;
    std::unique_ptr<testsupport::VirtualUKey> key;

private:
    // The person at the console: picks the virtual key and types its PIN.
    struct BenchUi : UiPort {
        QtxWorld* world = nullptr;
        std::string last;
        void OutputLine(std::string_view text, OutputKind) override { last = text; }
        void ShowMessage(std::string_view text, UiIcon) override { last = text; }
        bool AskYesNo(std::string_view, UiIcon) override { return false; }
        bool PickUKey(int, PickMode, bool) override {
            UKeyList& list = world->list;
            auto lock = list.Lock();
            int index = list.Find(world->key->readerName());
            if (index < 0) return false;
            ULONG retries = 0;
            if (SKF_VerifyPIN(list.Entry(index).application, USER_TYPE,
                              const_cast<LPSTR>(testsupport::VirtualUKey::kPin), &retries) != SAR_OK) {
                return false;
            }
            list.Entry(index).pinVerified = 1;
            list.selected = index;
            return true;
        }
        bool VerifyPin(int) override { return true; }
    };

    QtxWorld() { ui_.world = this; }

    static int Run(std::vector<std::string> args) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    bool StartMachine() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> args = {QTX_SIM_PATH, "--listen", "127.0.0.1:0", "--data", dir_ + "/machine"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[128] = {};
        bool ok = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
        if (out != nullptr) std::fclose(out);
        unsigned a = 0, b = 0, c = 0, d = 0;
        return ok && std::sscanf(line, "listening on %u.%u.%u.%u:%d", &a, &b, &c, &d, &port_) == 5;
    }

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
    BenchUi ui_;
};

void BM_QtxRefreshDes(benchmark::State& state) {
    QtxWorld& world = QtxWorld::Get();
    if (const std::string& error = world.PrepareDes(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Refresh(world.des)) {
            state.SkipWithError("refresh failed");
            break;
        }
    }
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCommandsPerRefresh,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Against qtx-sim in the SM4 session of an administrator login.
void BM_QtxBackupFileSm4(benchmark::State& state) {
    QtxWorld& world = QtxWorld::Get();
    if (const std::string& error = world.PrepareAdmin(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    MeasureBackup(state, world.admin);
}

void BM_QtxRefreshSm4(benchmark::State& state) {
    QtxWorld& world = QtxWorld::Get();
    if (const std::string& error = world.PrepareAdmin(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Refresh(world.admin)) {
            state.SkipWithError("refresh failed");
            break;
        }
    }
    state.counters["per_command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCommandsPerRefresh,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif

BENCHMARK(BM_TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshPlain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefreshDes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RefreshSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FlowRefreshSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TokenSm4PerCommand)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_BackupFileSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#ifdef QTX_SIM_PATH
BENCHMARK(BM_QtxRefreshDes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QtxRefreshSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QtxBackupFileSm4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
#endif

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
        const double flow = find("BM_FlowRefreshSm4") / kCommandsPerRefresh;
        const double token = find("BM_TokenSm4PerCommand");
        if (flow > 0 && token > 0) {
            std::printf("key manager refresh over SM4: %.1f us per command; raw parts (TCP round trip + "
                        "token) %.1f us\nflow/raw-parts ratio: %.2f\n",
                        flow * 1e6, (rtt + token) * 1e6, flow / (rtt + token));
        }
        const double qtxDes = find("BM_QtxRefreshDes") / kCommandsPerRefresh;
        const double qtxSm4 = find("BM_QtxRefreshSm4") / kCommandsPerRefresh;
        if (qtxDes > 0 && qtxSm4 > 0) {
            std::printf("qtx-sim per command: DES test login %.1f us, SM4 administrator login %.1f us\n"
                        "qtx-sim SM4/DES refresh time ratio: %.2f\n",
                        qtxDes * 1e6, qtxSm4 * 1e6, qtxSm4 / qtxDes);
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
