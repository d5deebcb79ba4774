/*
 * Builds the requests of the asymmetric key commands and decodes their replies into hexadecimal
 * key pairs, key details and certificate request text. Each public function checks its output
 * pointer, lays out fields in the order the device expects, sends with Run and reads with Reply.
 * It writes its result only after ok() holds, so outputs are untouched on any failure.
 * GenerateKeyPair serves both RSA and ECC generation, and KeyInfo serves both the short and the
 * extended key details.
 */
#include "console/commands/commands_asymmetric.h"

#include <openssl/crypto.h>

#include "console/commands/command_io.h"
#include "console/session/secure_exchange.h"

namespace keldor::cmd {

namespace {

Request& KeyType(Request& request, int type) {
    // A type outside one byte refuses the request, so Run returns the error unsent. A valid type
    // goes as two hex characters, 1 as "01".
    if (type < 0 || type > 255) return request.Refuse(kStatusOutOfRange);
    return request.Hex2(static_cast<uint8_t>(type));
}

// Both parts behind BE32 lengths (a length with its top bit set: no data, an empty text).
uint32_t ParseBinaryPair(const std::vector<uint8_t>& data, KeyPairResult* out) {
    Reply r(data);
    // Each length is read before its bytes. A length with the top bit set gives zero bytes and an
    // empty hex text, not a failure.
    std::vector<uint8_t> pub = r.Bytes(r.Length());
    std::vector<uint8_t> priv = r.Bytes(r.Length());
    if (!r.ok()) return kStatusMalformedReply;
    out->publicKey = HexText(pub);
    out->privateKey = HexText(priv);
    return 0;
}

uint32_t GenerateKeyPair(SessionState& s, Request& request, uint32_t index, std::string_view label,
                         KeyPairResult* out) {
    // Index 0 generates without storing, so the request ends after the key parameters. Otherwise
    // the label is padded with '*' to the width the session reports.
    if (index != 0) request.Field(label, static_cast<std::size_t>(s.LabelWidth()), '*');
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    return ParseBinaryPair(data, out);
}

uint32_t KeyInfo(SessionState& s, uint32_t code, int type, uint32_t index, bool extended,
                 AsymmetricKeyInfo* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(code);
    KeyType(request, type).Be32(index);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    AsymmetricKeyInfo got;
    // The reply layout follows the type sent: RSA carries modulus bits and exponent, any other
    // type only a curve.
    if (type == kRsaKey) {
        got.modulusBits = r.Be32();
        got.exponent = r.Be32();
    } else {
        got.curve = r.Be32();
    }
    // The extended command has a 32-byte label and a trailing PIN state; the short one has a
    // 16-byte label.
    got.label = r.Label(extended ? 32 : 16);
    got.updateTime = r.Text(20);
    if (extended) got.pinState = static_cast<int>(r.Be32());
    if (!r.ok()) return kStatusMalformedReply;
    *out = std::move(got);
    return 0;
}

}  // namespace

uint32_t GenerateRsaKeyPair(SessionState& s, uint32_t index, uint32_t modulusBits, uint32_t exponent,
                            std::string_view label, KeyPairResult* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0001012);
    request.Be32(index).Be32(modulusBits).Be32(exponent);
    return GenerateKeyPair(s, request, index, label, out);
}

uint32_t GenerateEccKeyPair(SessionState& s, uint32_t index, uint32_t curve, std::string_view label,
                            KeyPairResult* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC0001013);
    request.Be32(index).Be32(curve);
    return GenerateKeyPair(s, request, index, label, out);
}

uint32_t DeleteAsymmetricKey(SessionState& s, int type, uint32_t index) {
    Request request(0xC0001014);
    KeyType(request, type).Be32(index);
    return Run(s, request);
}

uint32_t ClearAsymmetricKeys(SessionState& s) { return Run(s, Request(0xC0001015)); }

uint32_t GetAsymmetricKeyMap(SessionState& s, int type, std::vector<uint8_t>* map) {
    if (map == nullptr) return kStatusNoOutput;
    Request request(0xC000101A);
    KeyType(request, type);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    *map = std::move(data);
    return 0;
}

uint32_t GetAsymmetricKeyInfo(SessionState& s, int type, uint32_t index, AsymmetricKeyInfo* out) {
    return KeyInfo(s, 0xC000101B, type, index, false, out);
}

uint32_t GetAsymmetricKeyInfoEx(SessionState& s, int type, uint32_t index, AsymmetricKeyInfo* out) {
    return KeyInfo(s, 0xC000101C, type, index, true, out);
}

uint32_t SetAsymmetricKeyPin(SessionState& s, int type, uint32_t index, std::string_view pin) {
    Request request(0xC000101D);
    // The PIN fills a 16-byte '*'-padded field, so an empty PIN sends sixteen '*'.
    KeyType(request, type).Be32(index).Field(pin, 16, '*');
    return Run(s, request);
}

uint32_t ImportPrivateKey(SessionState& s, const PrivateKeyImport& key, KeyPairResult* out) {
    if (out == nullptr) return kStatusNoOutput;
    Request request(0xC000A00B);
    request.Decimal(key.kind, 2);
    if (key.kind == 1 || key.kind == 2) {
        // Password and file each go behind a decimal length: two digits for the password, so at
        // most 99 bytes, and four for the file, at most 9999. A longer one fails the request.
        request.Decimal(static_cast<long long>(key.password.size()), 2).Raw(key.password);
        request.Decimal(static_cast<long long>(key.file.size()), 4).Raw(key.file);
    } else if (key.kind == 3) {
        // For modulusBits 2048, full is 256 bytes for m and d, and half is 128 for p, q, dp, dq
        // and qinv. The % 16 test makes half a whole byte count.
        const std::size_t full = static_cast<std::size_t>(key.modulusBits) / 8;
        const std::size_t half = full / 2;
        if (key.modulusBits <= 0 || key.modulusBits % 16 != 0 || key.m.size() != full ||
            key.d.size() != full) {
            return kStatusOutOfRange;
        }
        for (const auto* part : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
            if (part->size() != half) return kStatusOutOfRange;
        }
        // e goes as a BE32 between m and d.
        request.Decimal(key.modulusBits, 4).Raw(key.m).Be32(key.e).Raw(key.d);
        request.Raw(key.p).Raw(key.q).Raw(key.dp).Raw(key.dq).Raw(key.qinv);
    } else {
        return kStatusOutOfRange;
    }
    request.Decimal(key.targetIndex, 4);
    // 9999 means not stored, so the label goes as the zero length "00". A stored key sends its GBK
    // label behind a two-digit length, so a label over 99 bytes fails the request.
    if (key.targetIndex == 9999) {
        request.Ascii("00");
    } else {
        std::string gbk;
        if (uint32_t rv = Request::ToGbk(key.label, &gbk); rv != 0) return rv;
        request.Decimal(static_cast<long long>(gbk.size()), 2).Ascii(gbk);
    }
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    // Each part follows a four-digit decimal length. A length that is not digits reads as 0 and
    // gives an empty part.
    std::vector<uint8_t> pub = r.Bytes(static_cast<std::size_t>(r.Decimal(4)));
    std::vector<uint8_t> priv = r.Bytes(static_cast<std::size_t>(r.Decimal(4)));
    if (!r.ok()) return kStatusMalformedReply;
    out->publicKey = HexText(pub);
    out->privateKey = HexText(priv);
    return 0;
}

uint32_t GenerateCertificateRequest(SessionState& s, int storedIndex, const std::vector<uint8_t>& keyData,
                                    std::string_view subject, std::string* csr) {
    if (csr == nullptr) return kStatusNoOutput;
    Request request(0xC000A00D);
    // A stored key is named by a four-digit index. Otherwise the key data goes behind a four-digit
    // length, at most 9999 bytes.
    if (storedIndex >= 0) {
        request.Decimal(storedIndex, 4);
    } else {
        request.Decimal(static_cast<long long>(keyData.size()), 4).Raw(keyData);
    }
    std::string gbk;
    if (uint32_t rv = Request::ToGbk(subject, &gbk); rv != 0) return rv;
    // The subject's GBK length, not its UTF-8 length, goes in the four digits.
    request.Decimal(static_cast<long long>(gbk.size()), 4).Ascii(gbk);
    std::vector<uint8_t> data;
    if (uint32_t rv = Run(s, request, &data); rv != 0) return rv;
    Reply r(data);
    int n = r.Decimal(4);
    if (!r.ok()) return kStatusMalformedReply;
    // Longer than any request could be: a damaged reply, not the machine's -1 for a bad subject.
    if (n > 4096) return kStatusMalformedReply;
    std::string text = r.Chars(static_cast<std::size_t>(n));
    if (!r.ok()) return kStatusMalformedReply;
    *csr = std::move(text);
    return 0;
}

}  // namespace keldor::cmd
