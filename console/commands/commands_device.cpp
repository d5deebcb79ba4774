/*
 * Wraps each device-management command code in a Request, sends it through Run on the given
 * session and decodes the reply into the caller's struct. The getters share one shape. A null
 * output gives kStatusNoOutput, and a nonzero Run status is passed back unchanged. Reply fields
 * are read in wire order, and r.ok() is checked once after the reads, so the output is written
 * only when the whole reply parsed. The setters append fields in the device's order and return
 * Run's status, and nothing here keeps state beyond the SessionState passed in.
 */
#include "console/commands/commands_device.h"

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

namespace {

// An address text in its 16-byte field, NUL-filled.
void Address(Request& request, const std::string& text) {
    // Too long a text marks the request refused, but the field is still written so the layout
    // stays 16 bytes wide.
    if (text.size() > 15) request.Refuse(kStatusOutOfRange);
    request.Field(text.substr(0, 15), 16, '\0');
}

}  // namespace

uint32_t GetHostPortConfig(SessionState& s, HostPortConfig* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    // Run's status is returned unchanged on failure, and the reply is parsed only on 0.
    if (uint32_t rv = Run(s, Request(0xC0002010), &data); rv != 0) return rv;
    Reply r(data);
    // Built in a local so that *out keeps its old value when the reply turns out short.
    HostPortConfig got;
    // Wire order: ip(16), port(4), mask(16), gateway(16), then four big-endian words, 64 bytes in
    // all.
    got.ip = r.Text(16);
    got.port = r.Be32();
    got.mask = r.Text(16);
    got.gateway = r.Text(16);
    got.headerLength = r.Be32();
    got.encoding = r.Be32();
    got.keepAlive = r.Be32();
    got.accessControl = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    *out = std::move(got);
    return 0;
}

uint32_t SetHostPortConfig(SessionState& s, const HostPortConfig& c) {
    Request request(0xC0002011);
    Address(request, c.ip);
    request.Be32(c.port);
    Address(request, c.mask);
    // An empty gateway is sent as "*", the device's marker for no gateway.
    Address(request, c.gateway.empty() ? std::string("*") : c.gateway);
    request.Be32(c.headerLength).Be32(c.encoding).Be32(c.keepAlive).Be32(c.accessControl);
    return Run(s, request);
}

uint32_t HostCipherMode(SessionState& s, std::optional<int> newMode, int* mode) {
    Request request(0xC9000010);
    if (newMode) {
        // Only 0 and 1 are accepted, checked before anything is sent.
        if (*newMode != 0 && *newMode != 1) return kStatusOutOfRange;
        // Sub-command "1" selects set; the mode goes as a single decimal digit.
        request.Ascii("1").Decimal(*newMode, 1);
        return Run(s, request);
    }
    // The mode pointer is needed only on the read path, so a set call may pass null.
    if (mode == nullptr) return kStatusNoOutput;
    request.Ascii("0");
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // One ASCII digit; r.ok() is tested first so digit[0] is never read from an empty string.
    std::string digit = r.Chars(1);
    if (!r.ok() || digit[0] < '0' || digit[0] > '9') return kStatusMalformedReply;
    *mode = digit[0] - '0';
    return 0;
}

uint32_t RestartHostService(SessionState& s) { return Run(s, Request(0xC00020F0)); }

uint32_t RestartDevice(SessionState& s) {
    // The device restarts on this command, so a dropped connection is the expected outcome.
    uint32_t rv = Run(s, Request(0xC00020FF));
    // A receive failure has reset the session already; a reply means the device is going down
    // and this session with it.
    if (rv == kStatusReceiveFailed) return 0;
    // A send failure never reached the device, so the session is left as it was.
    if (rv != kStatusSendFailed) SessionReset(s);
    return rv;
}

uint32_t GetDeviceTime(SessionState& s, DeviceTime* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0002020), &data); rv != 0) return rv;
    Reply r(data);
    // Fourteen characters, laid out YYYYMMDDhhmmss.
    std::string text = r.Chars(14);
    if (!r.ok()) return kStatusMalformedReply;
    // Every character is checked as a digit first, so std::stoi below cannot meet a non-numeric
    // substring.
    for (char c : text) {
        if (c < '0' || c > '9') return kStatusBadDigits;
    }
    // field(4, 2) takes characters 4 and 5, the month.
    auto field = [&](std::size_t at, std::size_t len) { return std::stoi(text.substr(at, len)); };
    out->year = field(0, 4);
    out->month = field(4, 2);
    out->day = field(6, 2);
    out->hour = field(8, 2);
    out->minute = field(10, 2);
    out->second = field(12, 2);
    return 0;
}

uint32_t SetDeviceTime(SessionState& s, const DeviceTime& t) {
    Request request(0xC0002021);
    // Fixed widths of 4,2,2,2,2,2 rebuild the same 14-digit layout that GetDeviceTime parses.
    request.Decimal(t.year, 4).Decimal(t.month, 2).Decimal(t.day, 2);
    request.Decimal(t.hour, 2).Decimal(t.minute, 2).Decimal(t.second, 2);
    return Run(s, request);
}

uint32_t GetDeviceBaseInfo(SessionState& s, DeviceBaseInfo* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0003003), &data); rv != 0) return rv;
    Reply r(data);
    DeviceBaseInfo got;
    // Fixed widths 16, 8, 8 and 8, so a reply shorter than 40 bytes fails r.ok().
    got.dmkCheckValue = r.Text(16);
    got.hostServiceVersion = r.Text(8);
    got.managementVersion = r.Text(8);
    got.cipherCardVersion = r.Text(8);
    if (!r.ok()) return kStatusMalformedReply;
    *out = std::move(got);
    return 0;
}

uint32_t GetDeviceBaseInfo2(SessionState& s) { return Run(s, Request(0xC0003007)); }

uint32_t GetServiceStatus(SessionState& s, ServiceStatus* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0003002), &data); rv != 0) return rv;
    Reply r(data);
    ServiceStatus got;
    // One state byte, then two big-endian words: 9 bytes in all.
    got.state = r.Byte();
    got.maxConnections = r.Be32();
    got.connectionsInUse = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    *out = got;
    return 0;
}

uint32_t GetResourceUsage(SessionState& s, ResourceUsage* out) {
    if (out == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0003005), &data); rv != 0) return rv;
    Reply r(data);
    ResourceUsage got;
    // Two 6-byte text fields.
    got.cpu = r.Text(6);
    got.memory = r.Text(6);
    if (!r.ok()) return kStatusMalformedReply;
    *out = std::move(got);
    return 0;
}

uint32_t SelfTest(SessionState& s, std::array<uint32_t, 5>* results) {
    if (results == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0003006), &data); rv != 0) return rv;
    Reply r(data);
    // Zero-initialised and filled in order, with one word for each of the five test results.
    std::array<uint32_t, 5> got{};
    for (uint32_t& v : got) v = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    *results = got;
    return 0;
}

uint32_t ExportLog(SessionState& s, uint8_t category, uint32_t offset, uint32_t chunkSize, LogChunk* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0003012);
    // The category byte, the start offset and the chunk size, the last two as big-endian words.
    request.Byte(category).Be32(offset).Be32(chunkSize);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // The text is length-prefixed; the continuation word that follows it tells the caller whether
    // to ask for more.
    std::string text = r.Chars(r.Length());
    uint32_t continuation = r.Be32();
    if (!r.ok()) return kStatusMalformedReply;
    out->text = std::move(text);
    out->continuation = continuation;
    return 0;
}

uint32_t ClearLog(SessionState& s) { return Run(s, Request(0xC0003013)); }

}  // namespace keldor::cmd
