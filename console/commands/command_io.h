// Building device requests and reading device replies, for the command builders only.
//
// A Request collects the bytes of one command and remembers the first field that could not be
// encoded (a text too long for its field, a text GBK cannot hold, a number too wide for its
// digits). Its bytes live in the wiping buffer, since requests carry PINs, key components, private
// key parts and file passwords: however often it grows, no copy is left in freed memory. A Reply reads
// fields in order and never past the data: a read that does not fit marks the reply malformed and
// yields zeros, so a builder reads every field, then checks ok() once before it fills its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "console/session/session_state.h"

namespace keldor::cmd {

class Request {
public:
    explicit Request(uint32_t code);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Request& Byte(uint8_t value);
    Request& Be32(uint32_t value);
    Request& Raw(const uint8_t* data, std::size_t len);
    Request& Raw(std::span<const uint8_t> data) { return Raw(data.data(), data.size()); }
    Request& Ascii(std::string_view text);  // bytes as they are, no terminator
    // digits decimal digits ("%0Nd"); a negative value or one that needs more digits is an error.
    Request& Decimal(long long value, int digits);
    Request& Hex2(uint8_t value);  // "%02X"
    // A text converted to GBK and, when fill is given, padded with it to width bytes; a text longer
    // than width bytes is an error. fill 0 pads with NULs.
    Request& Field(std::string_view utf8, std::size_t width, char fill);
    // A text converted to GBK as it is (no padding); its GBK length must not pass maxLen.
    Request& Text(std::string_view utf8, std::size_t maxLen);

    // The GBK bytes of a text, or an error status; for length prefixes computed before the text.
    static uint32_t ToGbk(std::string_view utf8, std::string* gbk);

    // Marks the request as one that must not be sent.
    Request& Refuse(uint32_t code) {
        Fail(code);
        return *this;
    }

    uint32_t error() const { return error_; }
    const secret::Bytes& bytes() const { return bytes_; }

private:
    void Fail(uint32_t code) {
        if (error_ == 0) error_ = code;
    }
    secret::Bytes bytes_;
    uint32_t error_ = 0;
};

class Reply {
public:
    explicit Reply(std::span<const uint8_t> data) : data_(data) {}

    uint8_t Byte();
    uint32_t Be32();
    // A BE32 length; one with the top bit set stands for "no data" and reads as 0.
    uint32_t Length();
    void Copy(uint8_t* out, std::size_t len);
    std::vector<uint8_t> Bytes(std::size_t len);
    // The same for bytes that are secret: they go straight into the wiping buffer.
    secret::Bytes Secret(std::size_t len);
    std::string Chars(std::size_t len);  // raw characters, as many as asked
    // A fixed text field: '*' padding becomes NUL, the text ends at the first NUL, GBK to UTF-8.
    std::string Label(std::size_t width);
    // A fixed text field that ends at its first NUL (no '*' rule), GBK to UTF-8.
    std::string Text(std::size_t width);
    // len decimal digits: the number read up to the first non-digit.
    int Decimal(std::size_t len);
    void Skip(std::size_t len);

    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    bool ok() const { return ok_; }

private:
    bool Take(std::size_t len);
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Reply data that may hold secrets (key components, shares, private key parts).
using SecretBytes = secret::Bytes;

// Sends the request through SecureExchange (unless building it failed) and fills reply with the
// reply data. The status is returned unchanged. Without a reply buffer the data goes to a wiping
// scratch buffer.
uint32_t Run(SessionState& s, const Request& request, std::vector<uint8_t>* reply);
uint32_t Run(SessionState& s, const Request& request, secret::Bytes* reply = nullptr);

// Bytes as upper-case hexadecimal text ("%02X" per byte).
std::string HexText(const std::vector<uint8_t>& bytes);

// GBK bytes as UTF-8; bytes that are not GBK are shown as '?', so a damaged label still shows.
std::string GbkText(std::string_view gbk);

}  // namespace keldor::cmd
