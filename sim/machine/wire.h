// Reading requests and writing replies of the management protocol. A request is untrusted: every
// read is checked against what is left, and a request that runs short or carries bytes after its
// last field is refused before any handler acts on it.
#pragma once

#include "sim/crypto/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qtxsim {

using simcrypto::Bytes;
using simcrypto::ByteView;
// Key material and anything decrypted: wiped when released.
using Secret = simcrypto::SecretBytes;

inline Secret ToSecret(ByteView v) { return Secret(v.begin(), v.end()); }
inline ByteView View(const Secret& s) { return {s.data(), s.size()}; }
inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Statuses of the management service.
namespace status {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNotAuthorized = 0xE0000017;
inline constexpr uint32_t kBadContent = 0xE0000600;
inline constexpr uint32_t kNotLoggedIn = 0xE0000601;
inline constexpr uint32_t kUnsupported = 0xE0000602;
inline constexpr uint32_t kBadLength = 0xE0000603;
inline constexpr uint32_t kWrongPassword = 0xE0000605;
inline constexpr uint32_t kCryptoFailed = 0xE0000607;
inline constexpr uint32_t kDmkInvalid = 0xE0000608;
inline constexpr uint32_t kBadIndex = 0xE0000609;
inline constexpr uint32_t kLocked = 0xE0000407;
inline constexpr uint32_t kLogUnreadable = 0xE0000B02;
inline constexpr uint32_t kDmkComponentInvalid = 0xE0000C17;
inline constexpr uint32_t kAuthKeyFailed = 0xE0000C30;
inline constexpr uint32_t kAuthKeyNumber = 0xE0000C31;
inline constexpr uint32_t kAuthMode = 0xE0000C32;
inline constexpr uint32_t kBackupShareNumber = 0xE0000C40;
inline constexpr uint32_t kRestoreCheckFailed = 0xE0000C43;
// Registration and login results the console turns into their own messages: the platform key
// entry the key carries is not this machine's (-20), and no administrator is registered for the
// key (-21).
inline constexpr uint32_t kPlatformKeyMismatch = 0xFFFFFFEC;
inline constexpr uint32_t kNoSuchAdministrator = 0xFFFFFFEB;
// A certificate request subject that cannot be parsed.
inline constexpr uint32_t kBadSubject = 0xFFFFFFFF;
}  // namespace status

// Thrown by Reader and by handlers for a request that cannot be served; the dispatcher turns it
// into the status reply. Nothing has changed when it is thrown.
struct Refusal {
    uint32_t status;
};

[[noreturn]] inline void Refuse(uint32_t code) { throw Refusal{code}; }

class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    std::size_t Left() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }
    // Every request ends exactly after its last field.
    void End() const {
        if (!AtEnd()) Refuse(status::kBadLength);
    }

    uint8_t U8() { return Take(1)[0]; }
    uint32_t Be32() {
        ByteView b = Take(4);
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    int32_t Be32Signed() { return static_cast<int32_t>(Be32()); }
    ByteView Take(std::size_t n) {
        if (n > Left()) Refuse(status::kBadLength);
        ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::string_view Text(std::size_t n) {
        ByteView b = Take(n);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    // n ASCII decimal digits; anything else is bad content.
    uint32_t Digits(std::size_t n) {
        std::string_view t = Text(n);
        uint32_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') Refuse(status::kBadContent);
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        return v;
    }
    std::string_view Rest() { return Text(Left()); }
    char Peek() const {
        if (AtEnd()) Refuse(status::kBadLength);
        return static_cast<char>(data_[pos_]);
    }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Replies and records carry components, keys and decrypted data: the buffer is a wiping one, so
// growing it leaves nothing behind.
class Writer {
public:
    Writer& U8(uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer& Be32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Writer& Put(ByteView b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Writer& Text(std::string_view t) { return Put(View(t)); }
    // Upper-case hexadecimal of data, written straight into the buffer.
    Writer& Hex(ByteView data) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        for (uint8_t b : data) out_.insert(out_.end(), {static_cast<uint8_t>(kDigits[b >> 4]), static_cast<uint8_t>(kDigits[b & 15])});
        return *this;
    }
    // A text in a fixed field: copied over its start, the rest filled with fill.
    Writer& Field(std::string_view t, std::size_t width, uint8_t fill = 0) {
        for (std::size_t i = 0; i < width; ++i) out_.push_back(i < t.size() ? static_cast<uint8_t>(t[i]) : fill);
        return *this;
    }
    // Length-prefixed bytes (BE32), for the records the simulator keeps.
    Writer& Blob(ByteView b) { return Be32(static_cast<uint32_t>(b.size())).Put(b); }
    Writer& Str(std::string_view s) { return Blob(View(s)); }
    Secret& bytes() { return out_; }
    Secret Take() { return std::move(out_); }

private:
    Secret out_;
};

// Reads the records written with Writer::Blob / Str; a damaged record throws Refusal like a bad
// request, so a corrupted store never reads past its data.
class RecordReader : public Reader {
public:
    using Reader::Reader;
    ByteView Blob() { return Take(Be32()); }
    std::string Str() {
        ByteView b = Blob();
        return {b.begin(), b.end()};
    }
};

std::string HexUpper(ByteView data);
// Decodes an even-length hexadecimal text; false for any other character or an odd length.
bool HexToBytes(std::string_view text, Secret& out);
// A label or key PIN in its fixed field: the text runs up to the first '*' of the padding. A NUL
// in the field (a text padded with zeros) is refused as bad content.
std::size_t PaddedLength(std::string_view field);
inline std::string PaddedText(std::string_view field) { return std::string(field.substr(0, PaddedLength(field))); }
// A NUL-padded text (holder IDs, identifiers): up to the first NUL; '*' is an ordinary character.
std::string NulPaddedText(std::string_view field);
// "%0Nd".
std::string Decimal(uint32_t v, int width);

}  // namespace qtxsim
