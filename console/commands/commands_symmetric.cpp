/*
 * Builds the commands for the symmetric key store, for key transfer under a ZMK and for printing
 * key components, and parses their replies. KeyLengthOf maps an algorithm letter to a key length
 * in bytes. Keys travel as hex text, so each key is 2 × that many characters. Keys made on the
 * device come back through ParseKeyUnderLmk, which reads the letter first because the letter fixes
 * the key's length. Key transfers under a ZMK come back through ParseZmkResult, which reads the
 * host service's two-digit result before anything else.
 */
#include "console/commands/commands_symmetric.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

namespace {

// An empty span counts as hex.
bool IsHex(std::span<const uint8_t> text) {
    for (uint8_t c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!digit) return false;
    }
    return true;
}

void TypeAndLetter(Request& request, std::string_view typeCode, char algorithm) {
    // The type code is a fixed three-character field.
    if (typeCode.size() != 3) request.Refuse(kStatusOutOfRange);
    request.Ascii(typeCode).Byte(static_cast<uint8_t>(algorithm));
}

// The reply of the key-making commands: the letter, the key text of that letter's length, and
// the check value.
uint32_t ParseKeyUnderLmk(const std::vector<uint8_t>& data, KeyUnderLmk* out) {
    Reply r(data);
    std::string letter = r.Chars(1);
    // The letter is checked before letter[0] is used, so an empty reply never indexes an empty
    // string.
    if (!r.ok()) return kStatusMalformedReply;
    // The key text is two hex characters for each byte: 'T' gives 2 × 24 = 48 characters and 'Z'
    // gives 16.
    std::string key = r.Chars(2 * KeyLengthOf(letter[0]));
    std::string check = r.Chars(16);
    if (!r.ok()) return kStatusMalformedReply;
    // The stored key keeps its letter in front, as in "T" followed by 48 characters.
    out->key = letter + key;
    out->checkValue = check;
    return 0;
}

uint32_t ParseZmkResult(const std::vector<uint8_t>& data, ZmkKeyResult* out) {
    // Two host digits, the key text, the 16-character check value. A refusal by the host service
    // carries only its two digits, so they are read before the rest is asked for.
    Reply r(data);
    std::string host = r.Chars(2);
    if (!r.ok()) return kStatusMalformedReply;
    // A refusal such as "05" becomes status 5; digits that are not numeric give a malformed reply.
    if (host != "00") {
        int code = 0;
        for (char c : host) {
            if (c < '0' || c > '9') return kStatusMalformedReply;
            code = code * 10 + (c - '0');
        }
        return static_cast<uint32_t>(code);
    }
    // 2 host digits + 16 check characters = 18; the key text is whatever lies between them.
    if (data.size() < 18) return kStatusMalformedReply;
    std::string key = r.Chars(data.size() - 18);
    std::string check = r.Chars(16);
    out->key = key;
    out->checkValue = check;
    return 0;
}

}  // namespace

// Any letter not listed, including an unknown one, counts as a 16-byte key.
std::size_t KeyLengthOf(char algorithm) {
    switch (algorithm) {
        case 'M':
        case 'T':
        case 'Y':
            return 24;
        case 'N':
            return 32;
        case 'Z':
            return 8;
        default:
            return 16;
    }
}

uint32_t GetSymmetricKeyMap(SessionState& s, std::array<uint8_t, 256>* map) {
    if (map == nullptr) return kStatusNoOutput;
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, Request(0xC0001000), &data); rv != 0) return rv;
    Reply r(data);
    std::array<uint8_t, 256> got{};
    // Exactly 256 bytes are copied; fewer fail r.ok() and leave *map untouched.
    r.Copy(got.data(), got.size());
    if (!r.ok()) return kStatusMalformedReply;
    *map = got;
    return 0;
}

uint32_t GetSymmetricKeyInfo(SessionState& s, uint32_t index, SymmetricKeyInfo* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0001001);
    request.Be32(index);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    SymmetricKeyInfo got;
    got.typeCode = r.Chars(3);
    got.algorithm = static_cast<char>(r.Byte());
    got.checkValue = r.Chars(16);
    // The label's width comes from the session, not from a fixed size.
    got.label = r.Label(static_cast<std::size_t>(s.LabelWidth()));
    got.updateTime = r.Text(20);
    if (!r.ok()) return kStatusMalformedReply;
    *out = std::move(got);
    return 0;
}

uint32_t ComposeSymmetricKey(SessionState& s, uint32_t index, std::string_view typeCode, char algorithm,
                             std::string_view label, const std::vector<secret::Bytes>& components,
                             KeyUnderLmk* out) {
    if (out == nullptr) return kStatusNoOutput;
    // The count is sent as a single decimal digit, hence 1 to 9.
    if (components.empty() || components.size() > 9) return kStatusOutOfRange;
    const std::size_t digits = 2 * KeyLengthOf(algorithm);
    for (const secret::Bytes& c : components) {
        // Each component must be hex text of the full key length, e.g. 32 characters for a 16-byte
        // key.
        if (c.size() != digits) return kStatusOutOfRange;
        if (!IsHex(c)) return kStatusBadDigits;
    }
    Request request(0xC0001002);
    request.Be32(index);
    TypeAndLetter(request, typeCode, algorithm);
    // Index 0 sends no label; any other index sends a 16-byte label filled with '*'.
    if (index > 0) request.Field(label, 16, '*');
    // "00" and then the component count digit come before the components themselves.
    request.Ascii("00").Decimal(static_cast<long long>(components.size()), 1);
    for (const secret::Bytes& c : components) request.Raw(c);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    return ParseKeyUnderLmk(data, out);
}

uint32_t GenerateSymmetricKey(SessionState& s, uint32_t index, std::string_view typeCode, char algorithm,
                              std::string_view label, KeyUnderLmk* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0001003);
    request.Be32(index);
    TypeAndLetter(request, typeCode, algorithm);
    // Here the label width comes from the session.
    if (index != 0) request.Field(label, static_cast<std::size_t>(s.LabelWidth()), '*');
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    return ParseKeyUnderLmk(data, out);
}

uint32_t DeleteSymmetricKey(SessionState& s, uint32_t index) {
    Request request(0xC0001004);
    request.Be32(index);
    return Run(s, request);
}

uint32_t ClearSymmetricKeys(SessionState& s) { return Run(s, Request(0xC0001005)); }

std::string StoredKey(int index) {
    char text[16];
    // Index 7 gives "K0007"; the 16-byte buffer holds any int.
    std::snprintf(text, sizeof text, "K%04d", index);
    return text;
}

uint32_t ExportKeyUnderZmk(SessionState& s, std::string_view typeCode, std::string_view zmk,
                           std::string_view key, uint8_t scheme, ZmkKeyResult* out) {
    if (out == nullptr) return kStatusNoOutput;
    if (typeCode.size() != 3) return kStatusOutOfRange;
    Request request(0xC0001006);
    // "A8" and the type code come first, then the ZMK text, the key text and a scheme byte, each
    // with no length field.
    request.Ascii("A8").Ascii(typeCode).Ascii(zmk).Ascii(key).Byte(scheme);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    return ParseZmkResult(data, out);
}

uint32_t ImportKeyUnderZmk(SessionState& s, std::string_view typeCode, std::string_view zmk,
                           std::string_view keyCipher, uint8_t scheme, int storeIndex,
                           std::string_view label, ZmkKeyResult* out) {
    if (out == nullptr) return kStatusNoOutput;
    if (typeCode.size() != 3 || storeIndex > 9999) return kStatusOutOfRange;
    Request request(0xC0001007);
    request.Ascii("A6").Ascii(typeCode).Ascii(zmk).Ascii(keyCipher).Byte(scheme);
    // A negative storeIndex sends no storage fields, and the key is only returned.
    if (storeIndex >= 0) {
        std::string gbk;
        // A label that cannot be converted to GBK fails with the conversion's status before
        // anything is sent.
        if (uint32_t rv = Request::ToGbk(label, &gbk); rv != 0) return rv;
        // The slot name, such as "K0012", then the GBK label's byte count as two digits, then the
        // label.
        request.Ascii(StoredKey(storeIndex)).Decimal(static_cast<long long>(gbk.size()), 2).Ascii(gbk);
    }
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    return ParseZmkResult(data, out);
}

uint32_t LoadPrintFormat(SessionState& s, std::string_view format) {
    Request request(0xC0007001);
    // The format text is limited to kMaxMessage - 64 bytes.
    request.Text(format, kMaxMessage - 64);
    return Run(s, request);
}

uint32_t PrintComponent(SessionState& s, uint8_t kind, int number, std::size_t componentLength,
                        PrintedComponent* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0007002);
    // The number goes as one decimal digit.
    request.Byte(kind).Decimal(number, 1);
    SecretBytes data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    // With componentLength 16 the reply must hold at least 32 hex characters plus 16 check
    // characters, 48 bytes.
    if (data.size() < 2 * componentLength + 16) return kStatusMalformedReply;
    out->component.assign(data.begin(), data.begin() + 2 * componentLength);
    out->checkValue.assign(data.begin() + 2 * componentLength, data.begin() + 2 * componentLength + 16);
    return 0;
}

}  // namespace keldor::cmd
