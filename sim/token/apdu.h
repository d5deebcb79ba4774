// Command APDUs as the card receives them (ISO 7816-4 short and extended forms), a bounds-checked
// reader for their data fields, and the status words the card answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ukeysim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Status words. The token library turns each into its SKF result, so the choice matters: the
// comment names what the library reports.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kMoreNames = 0x6A9E;          // enumeration continues
inline constexpr uint16_t kMemoryFailure = 0x6581;      // the image could not be saved
inline constexpr uint16_t kWrongLength = 0x6700;        // SAR_INDATALENERR
inline constexpr uint16_t kNotLoggedIn = 0x6982;        // SAR_USER_NOT_LOGGED_IN
inline constexpr uint16_t kPinLocked = 0x6983;          // SAR_PIN_LOCKED
inline constexpr uint16_t kDataInvalid = 0x6984;        // SAR_INDATAERR
inline constexpr uint16_t kConditions = 0x6985;         // SAR_FAIL (no challenge, no operation)
inline constexpr uint16_t kBadData = 0x6A80;            // SAR_INVALIDPARAMERR
inline constexpr uint16_t kNotSupported = 0x6A81;       // SAR_FAIL
inline constexpr uint16_t kNoRoom = 0x6A84;             // SAR_NO_ROOM
inline constexpr uint16_t kBadP1P2 = 0x6A86;            // SAR_UNKNOWNERR
inline constexpr uint16_t kAppNotFound = 0x6A88;        // SAR_APPLICATION_NOT_EXISTS
inline constexpr uint16_t kAppExists = 0x6A89;          // SAR_APPLICATION_EXISTS
inline constexpr uint16_t kKeyNotFound = 0x6A8C;        // SAR_KEYNOTFOUNTERR
inline constexpr uint16_t kContainerExists = 0x6A91;    // the library's own container code
inline constexpr uint16_t kFileExists = 0x6A92;         // SAR_FILE_ALREADY_EXIST
inline constexpr uint16_t kFileNotFound = 0x6A93;       // SAR_FILE_NOT_EXIST
inline constexpr uint16_t kContainerNotFound = 0x6A94;  // the library's own container code
inline constexpr uint16_t kCertNotFound = 0x6A96;       // SAR_CERTNOTFOUNTERR
inline constexpr uint16_t kVerifyFailed = 0x6A98;       // SAR_HASHNOTEQUALERR
inline constexpr uint16_t kInsNotSupported = 0x6D00;    // SAR_FAIL
inline constexpr uint16_t kClaNotSupported = 0x6E00;    // SAR_UNKNOWNERR
inline constexpr uint16_t kWrongPin = 0x63C0;           // | remaining tries
}  // namespace sw

struct CommandApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    ByteView data;
    bool has_le = false;
    uint32_t le = 0;  // the number of bytes asked for (an encoded 0 is 256 or 65536)
};

// Splits a raw command into header, data and Le. Returns false for any byte count that matches
// none of the ISO 7816-4 cases (the card then answers 6700).
bool ParseCommand(ByteView raw, CommandApdu& out);

// Reads the fields of a command's data in order. Every read is checked; after the first failing
// read `ok()` stays false and reads yield zeros or empty views.
class FieldReader {
  public:
    explicit FieldReader(ByteView data) : data_(data) {}

    uint16_t U16();
    uint32_t U32();
    uint8_t U8();
    ByteView Take(std::size_t n);
    ByteView Rest();  // everything left
    std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
    bool ok() const { return ok_; }
    // True when every read succeeded and nothing is left over.
    bool done() const { return ok_ && pos_ == data_.size(); }

  private:
    ByteView data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

template <class Buffer>
void Put16(Buffer& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
template <class Buffer>
void Put32(Buffer& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}
template <class Buffer>
void Append(Buffer& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
inline std::string_view AsText(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

}  // namespace ukeysim
