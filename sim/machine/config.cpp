// Host service settings, restarts, the clock, diagnostics and the machine's log.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

// Refusal status for an IP, mask or gateway that is not an IPv4 address.
constexpr uint32_t kBadAddress = 0xE0000802;
// Reported as the connection limit by GetServiceStatus.
constexpr uint32_t kMaxConnections = 64;
// Largest chunk ExportLog returns in one request.
constexpr uint32_t kMaxLogChunk = 8192;

bool ValidAddress(const std::string& text) {
    in_addr a{};
    // AF_INET accepts only dotted-quad IPv4 text; host names and IPv6 fail.
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string AddressField(Reader& r) {
    std::string_view f = r.Text(16);
    // The field is 16 bytes; the text ends at the first NUL, or takes all 16 bytes when there is
    // none.
    return std::string(f.substr(0, f.find('\0')));
}

// For memory, the share of MemTotal that is not MemAvailable: 8000000 kB total and 2000000 kB
// available give 75. Otherwise the first loadavg figure over the online CPU count, capped at 100:
// a load of 2.0 on 4 CPUs gives 50.
double ReadPercent(const char* path, bool memory) {
    std::ifstream in(path);
    if (memory) {
        std::string name;
        double total = 0;
        double avail = 0;
        double value = 0;
        std::string unit;
        while (in >> name >> value >> unit) {
            if (name == "MemTotal:") total = value;
            if (name == "MemAvailable:") avail = value;
        }
        return total > 0 ? (1.0 - avail / total) * 100.0 : 0.0;
    }
    double load = 0;
    in >> load;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    double pct = load * 100.0 / static_cast<double>(cpus > 0 ? cpus : 1);
    return pct > 100.0 ? 100.0 : pct;
}

std::string Percent6(double v) {
    char buf[16];
    // Zero-padded to width 6 with two decimals: 5.5 becomes "005.50" and 100 becomes "100.00"; the
    // substr keeps at most 6 characters.
    std::snprintf(buf, sizeof buf, "%06.2f", v);
    return std::string(buf).substr(0, 6);
}

}  // namespace

Reply Machine::GetHostPortConfig(Connection&, Reader& r) {
    r.End();
    Writer w;
    w.Field(host_.ip, 16).Be32(host_.port).Field(host_.mask, 16);
    // An empty gateway is sent as "*", which SetHostPortConfig turns back into empty.
    w.Field(host_.gateway.empty() ? "*" : host_.gateway, 16);
    w.Be32(host_.headerLength).Be32(host_.encoding).Be32(host_.keepAlive).Be32(host_.accessControl);
    return {status::kOk, w.Take()};
}

Reply Machine::SetHostPortConfig(Connection&, Reader& r) {
    // Edits a copy so host_ is replaced only after every check passes and Commit returns.
    HostConfig next = host_;
    next.ip = AddressField(r);
    next.port = r.Be32();
    next.mask = AddressField(r);
    next.gateway = AddressField(r);
    next.headerLength = r.Be32();
    next.encoding = r.Be32();
    next.keepAlive = r.Be32();
    next.accessControl = r.Be32();
    r.End();
    // A gateway starting with '*' means none, which skips its address check.
    if (!next.gateway.empty() && next.gateway[0] == '*') next.gateway.clear();
    if (!ValidAddress(next.ip) || !ValidAddress(next.mask) || (!next.gateway.empty() && !ValidAddress(next.gateway))) {
        Refuse(kBadAddress);
    }
    // Port 1 to 65535, header length up to 127, encoding 1 or 2, keep-alive 60 to 600 and access
    // control 0 or 1.
    if (next.port < 1 || next.port > 65535 || next.headerLength > 127 || (next.encoding != 1 && next.encoding != 2) ||
        next.keepAlive < 60 || next.keepAlive > 600 || next.accessControl > 1) {
        Refuse(status::kBadContent);
    }
    Batch b;
    b.Put("host", next.Encode());
    Commit(b);
    host_ = std::move(next);
    return {};
}

Reply Machine::HostCipherMode(Connection&, Reader& r) {
    // The op byte is the ASCII digit '0' to read the mode or '1' to set it; the mode is also an
    // ASCII digit.
    char op = static_cast<char>(r.U8());
    if (op == '0') {
        r.End();
        Writer w;
        w.U8(static_cast<uint8_t>('0' + host_.cipherMode));
        return {status::kOk, w.Take()};
    }
    if (op != '1') Refuse(status::kBadContent);
    char mode = static_cast<char>(r.U8());
    r.End();
    if (mode != '0' && mode != '1') Refuse(status::kBadContent);
    HostConfig next = host_;
    next.cipherMode = static_cast<uint32_t>(mode - '0');
    Batch b;
    b.Put("host", next.Encode());
    Commit(b);
    host_ = std::move(next);
    return {};
}

Reply Machine::RestartHostService(Connection&, Reader& r) {
    r.End();
    return {};
}

Reply Machine::RestartDevice(Connection& c, Reader& r) {
    r.End();
    // A restart ends what lasts "until power-off" and every session; the simulator itself goes on.
    for (auto& u : auth_.until) {
        if (u == -1) u = 0;
    }
    ++authEpoch_;  // backups, restores and authorizations in progress go with their connections
    // Clears any component import in progress, so ComposeDmk needs a new BeginDmkComponentImport.
    components_.clear();
    componentCount_ = 0;
    // The connection gets no reply and is dropped.
    c.sendNoReply = true;
    c.dropAfterReply = true;
    if (restartHook_) restartHook_();
    return {};
}

Reply Machine::GetDeviceTime(Connection&, Reader& r) {
    r.End();
    std::time_t t = static_cast<std::time_t>(DeviceNow());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    // UTC time as 14 digits, year first down to seconds.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    Writer w;
    w.Text(buf);
    return {status::kOk, w.Take()};
}

Reply Machine::SetDeviceTime(Connection&, Reader& r) {
    std::tm tm{};
    // Fixed-width digit fields, year first; tm wants years since 1900 and months from 0.
    tm.tm_year = static_cast<int>(r.Digits(4)) - 1900;
    tm.tm_mon = static_cast<int>(r.Digits(2)) - 1;
    tm.tm_mday = static_cast<int>(r.Digits(2));
    tm.tm_hour = static_cast<int>(r.Digits(2));
    tm.tm_min = static_cast<int>(r.Digits(2));
    tm.tm_sec = static_cast<int>(r.Digits(2));
    r.End();
    std::tm check = tm;
    // Normalising a copy keeps tm for comparison: month 04 with day 31 becomes 05-01, and that
    // mismatch is refused, as is any year before 1970.
    std::time_t t = timegm(&check);
    // timegm normalises out-of-range fields; a date that moved was not a date.
    if (t == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon ||
        check.tm_mday != tm.tm_mday || check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min ||
        check.tm_sec != tm.tm_sec || tm.tm_year < 70) {
        Refuse(status::kBadContent);
    }
    // Only the difference from Now() is persisted and kept.
    int64_t offset = static_cast<int64_t>(t) - Now();
    Writer rec;
    // Stored big-endian as two 32-bit halves, high half first; a negative offset goes through its
    // 64-bit two's complement.
    rec.Be32(static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32)).Be32(static_cast<uint32_t>(offset));
    Batch b;
    b.Put("clock", rec.Take());
    Commit(b);
    clockOffset_ = offset;
    return {};
}

Reply Machine::GetDeviceBaseInfo(Connection&, Reader& r) {
    r.End();
    Writer w;
    // The DMK check text (all zeros with no DMK), then three fixed 8-byte version fields.
    w.Field(DmkCheckText(), 16).Field("HS-1.2.0", 8).Field("MS-1.4.2", 8).Field("CC-2.0.1", 8);
    return {status::kOk, w.Take()};
}

Reply Machine::GetDeviceBaseInfo2(Connection&, Reader& r) {
    r.End();
    return {};
}

Reply Machine::GetServiceStatus(Connection&, Reader& r) {
    r.End();
    Writer w;
    // A zero byte, the connection limit, then the current connection count.
    w.U8(0).Be32(kMaxConnections).Be32(static_cast<uint32_t>(connections_.load()));
    return {status::kOk, w.Take()};
}

Reply Machine::GetResourceUsage(Connection&, Reader& r) {
    r.End();
    Writer w;
    // CPU percentage first, then memory, each as 6 characters.
    w.Text(Percent6(ReadPercent("/proc/loadavg", false))).Text(Percent6(ReadPercent("/proc/meminfo", true)));
    return {status::kOk, w.Take()};
}

Reply Machine::SelfTest(Connection&, Reader& r) {
    r.End();
    // Known answers where the standards give them; any mismatch is that unit's failure code 1.
    Secret a = Random(32);
    Secret b = Random(32);
    // Two 32-byte draws that come out equal count as a failure of the random source.
    uint32_t noise = SameBytes(a, b) ? 1 : 0;
    uint32_t sm2 = Sm2SelfTest() ? 0 : 1;
    Secret sm3 = Sm3(View(std::string_view("abc")));
    uint32_t sm3Result =
        HexUpper(sm3) == "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0" ? 0 : 1;
    Bytes key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // The SM4 test encrypts the key with itself and compares with a fixed answer.
    Secret enc = EcbEncrypt(BlockCipher::kSm4, key, key);
    uint32_t sm4Result = HexUpper(View(enc)) == "681EDF34D206965E86B3E94F536E4246" ? 0 : 1;
    uint32_t store = store_.Healthy() ? 0 : 1;
    Writer w;
    // Five codes in order: randomness, SM2, SM3, SM4, store; 0 passes and 1 fails.
    w.Be32(noise).Be32(sm2).Be32(sm3Result).Be32(sm4Result).Be32(store);
    return {status::kOk, w.Take()};
}

Reply Machine::ExportLog(Connection&, Reader& r) {
    uint8_t category = r.U8();
    uint32_t offset = r.Be32();
    uint32_t size = r.Be32();
    r.End();
    // Category 1 is the error log and 2 the operation log; size must be 1 to kMaxLogChunk.
    if ((category != 1 && category != 2) || size == 0 || size > kMaxLogChunk) Refuse(status::kBadContent);
    std::ifstream in(logDir_ + (category == 1 ? "/error.log" : "/operation.log"), std::ios::binary);
    std::string text;
    // A missing log file reads as empty.
    if (in) text.assign(std::istreambuf_iterator<char>(in), {});
    // The offset is clamped to the text: for 10000 bytes, offset 9000 and size 8192 give n 1000
    // and remaining 0; an offset past the end gives 0 and 0.
    std::size_t start = offset < text.size() ? offset : text.size();
    std::size_t n = std::min<std::size_t>(size, text.size() - start);
    uint32_t remaining = static_cast<uint32_t>(text.size() - start - n);
    Writer w;
    w.Be32(static_cast<uint32_t>(n)).Text(std::string_view(text).substr(start, n)).Be32(remaining & 0x7FFFFFFF);
    return {status::kOk, w.Take()};
}

Reply Machine::ClearLog(Connection&, Reader& r) {
    r.End();
    // Both logs are truncated in turn; a refusal on the second comes after the first is already
    // empty.
    for (const char* name : {"/error.log", "/operation.log"}) {
        std::ofstream out(logDir_ + name, std::ios::trunc | std::ios::binary);
        if (!out) Refuse(status::kLogUnreadable);
    }
    return {};
}

}  // namespace qtxsim
