/*
 * Parses raw command APDUs by their total length and reads their data fields. ParseCommand tells
 * the ISO 7816-4 cases apart from the byte count and the fifth byte. FieldReader walks a data
 * field with a failure flag that stays set, so a handler can make all its reads and test done()
 * once at the end.
 */
#include "sim/token/apdu.h"

namespace ukeysim {

bool ParseCommand(ByteView raw, CommandApdu& out) {
    out = CommandApdu{};
    const std::size_t n = raw.size();
    if (n < 4) return false;
    out.cla = raw[0];
    out.ins = raw[1];
    out.p1 = raw[2];
    out.p2 = raw[3];
    if (n == 4) return true;  // case 1
    if (n == 5) {             // case 2, short Le
        out.has_le = true;
        // An encoded Le of 00 asks for the maximum: 256 in the short form, 65536 in the extended
        // form.
        out.le = raw[4] ? raw[4] : 256;
        return true;
    }
    // A nonzero fifth byte is a short Lc. With Lc 3, a total of 8 bytes is data only and 9 bytes
    // adds a trailing Le; any other count fails.
    if (raw[4] != 0) {  // short Lc
        const std::size_t lc = raw[4];
        if (n == 5 + lc) {
            out.data = raw.subspan(5, lc);
            return true;
        }
        if (n == 6 + lc) {
            out.data = raw.subspan(5, lc);
            out.has_le = true;
            out.le = raw[n - 1] ? raw[n - 1] : 256;
            return true;
        }
        return false;
    }
    // Extended: 00 then two length bytes.
    if (n < 7) return false;
    // Bytes 5 and 6 are a big-endian length: Le when nothing follows, otherwise Lc. For Lc 0x0100,
    // a total of 263 bytes is data only and 265 bytes adds a two-byte Le.
    const std::size_t first = static_cast<std::size_t>(raw[5]) << 8 | raw[6];
    if (n == 7) {  // case 2, extended Le
        out.has_le = true;
        out.le = first ? static_cast<uint32_t>(first) : 65536;
        return true;
    }
    if (first == 0) return false;  // an extended Lc of zero is not a length
    if (n == 7 + first) {
        out.data = raw.subspan(7, first);
        return true;
    }
    if (n == 9 + first) {
        out.data = raw.subspan(7, first);
        out.has_le = true;
        const uint32_t le = static_cast<uint32_t>(raw[n - 2]) << 8 | raw[n - 1];
        out.le = le ? le : 65536;
        return true;
    }
    return false;
}

ByteView FieldReader::Take(std::size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with the size, keeps a huge n from
    // wrapping around.
    if (!ok_ || n > data_.size() - pos_) {
        ok_ = false;
        return {};
    }
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
}

ByteView FieldReader::Rest() { return Take(left()); }

uint8_t FieldReader::U8() {
    ByteView v = Take(1);
    return ok_ ? v[0] : 0;
}

uint16_t FieldReader::U16() {
    ByteView v = Take(2);
    return ok_ ? static_cast<uint16_t>(v[0] << 8 | v[1]) : 0;
}

uint32_t FieldReader::U32() {
    ByteView v = Take(4);
    return ok_ ? static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                     static_cast<uint32_t>(v[2]) << 8 | v[3]
               : 0;
}

}  // namespace ukeysim
