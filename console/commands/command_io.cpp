/*
 * Encodes device requests field by field, decodes replies field by field, and sends a finished
 * request through SecureExchange. A Request appends to its wiping buffer and keeps only the first
 * encoding failure, so a builder can chain every field and Run still declines to send it. A Reply
 * moves a position over its span. The first read that does not fit clears ok_, and every later
 * read yields zeros or empties, so callers check ok() once at the end. Text fields travel as GBK
 * and come back as UTF-8 through GbkText.
 */
#include "console/commands/command_io.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "console/session/secure_exchange.h"
#include "console/session/text.h"

namespace keldor::cmd {

Request::Request(uint32_t code) { Be32(code); }

Request& Request::Byte(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

Request& Request::Be32(uint32_t value) {
    // Most significant byte first: 0xC0001020 goes out as C0 00 10 20.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
}

Request& Request::Raw(const uint8_t* data, std::size_t len) {
    // Zero length appends nothing, so a null data pointer is accepted in that case.
    if (len != 0) bytes_.insert(bytes_.end(), data, data + len);
    return *this;
}

Request& Request::Ascii(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

Request& Request::Decimal(long long value, int digits) {
    // limit is 10 to the power digits. With digits 4 a value must lie in 0..9999, so 10000 fails
    // and 0 is written instead, which keeps the layout at its length while error() keeps the
    // request from being sent.
    long long limit = 1;
    for (int i = 0; i < digits; ++i) limit *= 10;
    if (value < 0 || value >= limit) {
        Fail(kStatusOutOfRange);
        value = 0;
    }
    char text[24];
    // The width comes from digits: 7 with digits 4 becomes "0007".
    std::snprintf(text, sizeof text, "%0*lld", digits, value);
    return Ascii(text);
}

Request& Request::Hex2(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return Ascii(text);
}

uint32_t Request::ToGbk(std::string_view utf8, std::string* gbk) {
    auto converted = Utf8ToGbk(utf8);
    if (!converted) return kStatusBadDigits;  // "输入包含非法字符": the text holds a character GBK lacks
    *gbk = std::move(*converted);
    return 0;
}

Request& Request::Field(std::string_view utf8, std::size_t width, char fill) {
    std::string gbk;
    // On a failed conversion gbk stays empty, so the field below is still written as width fill
    // bytes.
    if (uint32_t rv = ToGbk(utf8, &gbk); rv != 0) Fail(rv);
    if (gbk.size() > width) {
        Fail(kStatusOutOfRange);
        // Truncating keeps width - gbk.size() below from wrapping around; the request is already
        // failed.
        gbk.resize(width);
    }
    Ascii(gbk);
    // Pads to exactly width bytes: "AB" in a 16-byte field with '*' becomes AB followed by
    // fourteen '*'.
    bytes_.insert(bytes_.end(), width - gbk.size(), static_cast<uint8_t>(fill));
    // The local GBK copy may hold a PIN or password, so it is wiped before the string frees it.
    OPENSSL_cleanse(gbk.data(), gbk.size());
    return *this;
}

Request& Request::Text(std::string_view utf8, std::size_t maxLen) {
    std::string gbk;
    if (uint32_t rv = ToGbk(utf8, &gbk); rv != 0) Fail(rv);
    if (gbk.size() > maxLen) Fail(kStatusOutOfRange);
    Ascii(gbk);
    OPENSSL_cleanse(gbk.data(), gbk.size());
    return *this;
}

bool Reply::Take(std::size_t len) {
    // Once one read has failed, every later Take fails too. The subtraction cannot wrap because
    // pos_ only advances after a Take that fit.
    if (!ok_ || len > data_.size() - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t Reply::Byte() {
    if (!Take(1)) return 0;
    return data_[pos_++];
}

uint32_t Reply::Be32() {
    if (!Take(4)) return 0;
    uint32_t v = 0;
    // Bytes 00 00 01 02 read as 258.
    for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_++];
    return v;
}

uint32_t Reply::Length() {
    uint32_t v = Be32();
    // A value of 0x80000000 or above reads as 0, so a following Bytes(Length()) takes nothing and
    // leaves ok_ set.
    return (v & 0x80000000u) != 0 ? 0 : v;
}

void Reply::Copy(uint8_t* out, std::size_t len) {
    if (!Take(len)) {
        // On a short reply the caller's buffer is zeroed, so it never keeps stale bytes.
        std::fill(out, out + len, 0);
        return;
    }
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + len, out);
    pos_ += len;
}

std::vector<uint8_t> Reply::Bytes(std::size_t len) {
    if (!Take(len)) return {};
    std::vector<uint8_t> out(data_.begin() + pos_, data_.begin() + pos_ + len);
    pos_ += len;
    return out;
}

secret::Bytes Reply::Secret(std::size_t len) {
    if (!Take(len)) return {};
    secret::Bytes out(data_.begin() + pos_, data_.begin() + pos_ + len);
    pos_ += len;
    return out;
}

std::string Reply::Chars(std::size_t len) {
    if (!Take(len)) return {};
    std::string out(data_.begin() + pos_, data_.begin() + pos_ + len);
    pos_ += len;
    return out;
}

std::string Reply::Label(std::size_t width) {
    std::string raw = Chars(width);
    for (char& c : raw) {
        // "ABC*****" becomes "ABC" after the cut at the first NUL below.
        if (c == '*') c = '\0';
    }
    return GbkText(raw.substr(0, raw.find('\0')));
}

std::string Reply::Text(std::size_t width) {
    std::string raw = Chars(width);
    return GbkText(raw.substr(0, raw.find('\0')));
}

int Reply::Decimal(std::size_t len) {
    std::string digits = Chars(len);
    int value = 0;
    for (char c : digits) {
        // Reading stops at the first non-digit: "12 4" reads 12, and a field of spaces reads 0. A
        // short reply gives an empty string, so 0, with ok_ cleared.
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

void Reply::Skip(std::size_t len) {
    if (Take(len)) pos_ += len;
}

namespace {

template <class Buffer>
uint32_t RunInto(SessionState& s, const Request& request, Buffer& data) {
    // The buffer is sized to the largest message first. len carries that capacity in and the reply
    // length out, and the resize drops the unused tail.
    data.assign(kMaxMessage, 0);
    std::size_t len = data.size();
    const secret::Bytes& bytes = request.bytes();
    uint32_t rv = SecureExchange(s, bytes.data(), bytes.size(), data.data(), &len);
    data.resize(len);
    return rv;
}

}  // namespace

uint32_t Run(SessionState& s, const Request& request, std::vector<uint8_t>* reply) {
    if (request.error() != 0) return request.error();
    // Without a buffer, the reply goes to the wiping scratch of the other overload.
    if (reply == nullptr) return Run(s, request, static_cast<secret::Bytes*>(nullptr));
    return RunInto(s, request, *reply);
}

uint32_t Run(SessionState& s, const Request& request, secret::Bytes* reply) {
    if (request.error() != 0) return request.error();
    secret::Bytes scratch;
    return RunInto(s, request, reply != nullptr ? *reply : scratch);
}

std::string HexText(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string GbkText(std::string_view gbk) {
    if (auto utf8 = GbkToUtf8(gbk)) return *utf8;
    std::string out;
    // Fallback when the bytes are not GBK: ASCII stays and every other byte shows as '?'.
    for (char c : gbk) out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    return out;
}

}  // namespace keldor::cmd
