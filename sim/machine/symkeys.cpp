// Symmetric application keys: 2048 slots, keys leave the machine only under the DMK (the LMK of
// the host commands) or under a zone master key.
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

// The fourteen key-type letters this machine accepts; any other letter in a request is refused or
// reported as a host failure.
constexpr uint32_t kKeyMissing = 45;  // the host service's "key does not exist", as a status

bool KnownLetter(char l) { return std::string_view("ZXYPRLMNUTSFWQ").find(l) != std::string_view::npos; }

// Key length in bytes by letter: M, T and Y are 24, N is 32, Z is 8, and every other accepted
// letter is 16. The length also sets how many hex digits are read for a key (twice the byte count,
// so 48 for 'T').
std::size_t KeyLength(char l) {
    switch (l) {
        case 'M': case 'T': case 'Y': return 24;
        case 'N': return 32;
        case 'Z': return 8;
        default: return 16;
    }
}

// SM1 and the other national algorithms without an OpenSSL cipher stand in as SM4.
BlockCipher CipherOf(char l) {
    // The letter chooses the cipher for check values and for wrapping under a ZMK of that letter:
    // Z, X, Y, U and T use DES, L, M and N use AES, and every other accepted letter uses SM4.
    switch (l) {
        case 'Z': case 'X': case 'Y': case 'U': case 'T': return BlockCipher::kDes;
        case 'L': case 'M': case 'N': return BlockCipher::kAes;
        default: return BlockCipher::kSm4;
    }
}

std::string KeyCheck(char letter, ByteView key) { return HexUpper(CheckValue(CipherOf(letter), key)); }

// A key under the LMK as text: its letter, then the triple-DES encryption under the DMK in hex.
std::string UnderLmk(const Secret& dmk, char letter, ByteView key) {
    // The LMK form is always DES under the DMK, whatever cipher the key's own letter selects.
    // ReadKeyRef reads it back as the letter followed by twice the key length in hex digits.
    return std::string(1, letter) + HexUpper(View(EcbEncrypt(BlockCipher::kDes, View(dmk), key)));
}

// Exactly three characters, each a digit or an upper-case letter, such as "000"; lower case is
// refused as bad content.
std::string ReadType(Reader& r) {
    std::string type(r.Text(3));
    for (char c : type) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) Refuse(status::kBadContent);
    }
    return type;
}

char ReadLetter(Reader& r) {
    char l = static_cast<char>(r.U8());
    if (!KnownLetter(l)) Refuse(status::kBadContent);
    return l;
}

// A host-service failure: status 0 and the two digits.
Reply HostError(const char* code) {
    // A host failure is carried in a successful management reply whose body is the two-digit code.
    // A caller must read the body, not the status, to see that the host command failed.
    Writer w;
    w.Text(code);
    return {status::kOk, w.Take()};
}

// Thrown by ReadKeyRef and the ZMK handlers and caught inside those handlers, so a bad key
// reference becomes a host-error reply rather than a Refusal status.
struct HostFailure {
    const char* code;
};

// A key named in a ZMK command: "K" and four digits for a stored key, or a letter and the key
// under the LMK in hex.
struct KeyRef {
    // Stays 0, with type left empty, for a key given under the LMK. The handlers test index != 0
    // to know whether there is a stored type to check.
    uint32_t index = 0;
    char letter = 0;
    Secret key;
    std::string type;
};

}  // namespace

// With index 0 nothing is stored: the key is only returned under the LMK with its check value.
// Otherwise the record is named "sym/" plus four digits (slot 7 is "sym/0007"), and the in-memory
// map is updated only after Commit returns. The LMK text and the check are appended to whatever
// the caller has already written into out.
Reply Machine::StoreSymmetric(uint32_t index, SymmetricKey key, Writer& out) {
    const Secret& dmk = RequireDmk();
    std::string text = UnderLmk(dmk, key.letter, View(key.key));
    std::string check = KeyCheck(key.letter, View(key.key));
    if (index != 0) {
        key.updated = TimeText();
        Batch b;
        b.Put("sym/" + Decimal(index, 4), key.Encode());
        Commit(b);
        symmetric_[index] = std::move(key);
    }
    out.Text(text).Text(check);
    return {status::kOk, out.Take()};
}

Reply Machine::GetSymmetricKeyMap(Connection&, Reader& r) {
    r.End();
    // One bit per slot, most significant bit first. Slot 1 is mask 0x80 of byte 0; slot 10 is bit
    // 9, which is byte 1, mask 0x40.
    Secret map(kSymmetricSlots / 8, 0);
    for (const auto& [index, key] : symmetric_) {
        uint32_t bit = index - 1;
        map[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return {status::kOk, map};
}

Reply Machine::GetSymmetricKeyInfo(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    r.End();
    if (index < 1 || index > kSymmetricSlots) Refuse(status::kBadIndex);
    auto it = symmetric_.find(index);
    if (it == symmetric_.end()) Refuse(kKeyMissing);
    const SymmetricKey& k = it->second;
    Writer w;
    // Reply: the type in 3 bytes, the letter, the check value, the label padded with '*' to the
    // label width, then the update time in 20 bytes.
    w.Field(k.type, 3).U8(static_cast<uint8_t>(k.letter)).Text(KeyCheck(k.letter, View(k.key)));
    w.Field(k.label, LabelWidth(), '*').Field(k.updated, 20);
    return {status::kOk, w.Take()};
}

Reply Machine::GenerateSymmetricKey(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    SymmetricKey key;
    key.type = ReadType(r);
    key.letter = ReadLetter(r);
    // A label is present only when the key is to be stored; with index 0 the request ends after
    // the letter.
    if (index != 0) key.label = PaddedText(r.Text(LabelWidth()));
    r.End();
    // Every field is read before the range check, so a request of the wrong length is refused for
    // its length before a bad index is reported.
    if (index > kSymmetricSlots) Refuse(status::kBadIndex);
    RequireDmk();
    key.key = Random(KeyLength(key.letter));
    Writer w;
    return StoreSymmetric(index, std::move(key), w);
}

Reply Machine::ComposeSymmetricKey(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    SymmetricKey key;
    key.type = ReadType(r);
    key.letter = ReadLetter(r);
    if (index > 0) key.label = PaddedText(r.Text(16));
    // The components follow a literal "00" and a one-digit count. Each component is twice the key
    // length in hex digits.
    if (r.Text(2) != "00") Refuse(status::kBadContent);
    uint32_t count = r.Digits(1);
    std::size_t len = KeyLength(key.letter);
    std::vector<Secret> parts;
    for (uint32_t i = 0; i < count; ++i) {
        Secret part;
        if (!HexToBytes(r.Text(2 * len), part)) Refuse(0xE0000707);
        parts.push_back(std::move(part));
    }
    r.End();
    if (index > kSymmetricSlots) Refuse(status::kBadIndex);
    // The count is checked only after all the parts are read, so between two and six components
    // are accepted.
    if (count < 2 || count > 6) Refuse(status::kBadContent);
    RequireDmk();
    key.key.assign(len, 0);
    // The key is the XOR of all components: components starting 11 22 and 33 44 give a key
    // starting 22 66.
    for (const auto& p : parts) {
        for (std::size_t i = 0; i < len; ++i) key.key[i] ^= p[i];
    }
    Writer w;
    return StoreSymmetric(index, std::move(key), w);
}

Reply Machine::DeleteSymmetricKey(Connection&, Reader& r) {
    uint32_t index = r.Be32();
    r.End();
    if (index < 1 || index > kSymmetricSlots) Refuse(status::kBadIndex);
    if (symmetric_.count(index) == 0) Refuse(kKeyMissing);
    Batch b;
    b.Erase("sym/" + Decimal(index, 4));
    Commit(b);
    symmetric_.erase(index);
    return {};
}

Reply Machine::ClearSymmetricKeys(Connection&, Reader& r) {
    r.End();
    Batch b;
    // A single prefix erase clears every slot without listing them, and it is committed as one
    // batch.
    b.ErasePrefix("sym/");
    Commit(b);
    symmetric_.clear();
    return {};
}

namespace {

// A reference starting with 'K' takes its letter, key and type from the stored slot. Any other
// first byte is the key letter, followed by the key under the LMK, which is decrypted with DES
// under the DMK. Every failure throws HostFailure with a two-digit code.
KeyRef ReadKeyRef(Reader& r, const std::map<uint32_t, SymmetricKey>& stored, const Secret& dmk) {
    KeyRef ref;
    if (r.Peek() == 'K') {
        r.U8();
        ref.index = r.Digits(4);
        if (ref.index < 1 || ref.index > kSymmetricSlots) throw HostFailure{"21"};
        auto it = stored.find(ref.index);
        if (it == stored.end()) throw HostFailure{"45"};
        ref.letter = it->second.letter;
        ref.key = it->second.key;
        ref.type = it->second.type;
        return ref;
    }
    ref.letter = static_cast<char>(r.U8());
    if (!KnownLetter(ref.letter)) throw HostFailure{"26"};
    Secret enc;
    if (!HexToBytes(r.Text(2 * KeyLength(ref.letter)), enc)) throw HostFailure{"15"};
    ref.key = EcbDecrypt(BlockCipher::kDes, View(dmk), View(enc));
    return ref;
}

// The key must be a whole number of the ZMK cipher's blocks. A 24-byte 'T' key fails under an AES
// 'L' ZMK (16-byte blocks) but wraps under a DES ZMK (8-byte blocks). The result's length is
// checked the same way.
Secret WrapUnderZmk(const KeyRef& zmk, ByteView key, bool encrypt) {
    BlockCipher c = CipherOf(zmk.letter);
    if (key.size() % BlockSize(c) != 0) throw HostFailure{"27"};
    Secret out = encrypt ? EcbEncrypt(c, View(zmk.key), key) : EcbDecrypt(c, View(zmk.key), key);
    if (out.size() != key.size()) throw HostFailure{"27"};
    return out;
}

}  // namespace

// Request: "A8", a three-character type, the ZMK reference, the key reference and the scheme
// letter. A stored ZMK must have type "000"; a ZMK given under the LMK has no type and is not
// checked. The scheme must have the key's length, so a 16-byte 'X' key can go out as 'U' but not
// as 'Z'.
Reply Machine::ExportKeyUnderZmk(Connection&, Reader& r) {
    if (r.Text(2) != "A8") Refuse(status::kBadContent);
    std::string type = ReadType(r);
    const Secret& dmk = RequireDmk();
    try {
        KeyRef zmk = ReadKeyRef(r, symmetric_, dmk);
        KeyRef key = ReadKeyRef(r, symmetric_, dmk);
        char scheme = static_cast<char>(r.U8());
        r.End();
        if (zmk.index != 0 && zmk.type != "000") return HostError("26");
        if (!KnownLetter(scheme)) return HostError("03");
        if (KeyLength(scheme) != key.key.size()) return HostError("27");
        Secret wrapped = WrapUnderZmk(zmk, View(key.key), true);
        Writer w;
        w.Text("00").U8(static_cast<uint8_t>(scheme)).Text(HexUpper(View(wrapped)));
        // The check value is computed with the key's own letter, not with the scheme.
        w.Text(KeyCheck(key.letter, View(key.key)));
        return {status::kOk, w.Take()};
    } catch (const HostFailure& f) {
        return HostError(f.code);
    }
}

// Request: "A6", a type, the ZMK reference, a letter, the key under the ZMK in hex, the scheme,
// and optionally 'K' with a four-digit slot, a two-digit label length and the label. Without the
// optional part the slot is 0, and the key is only returned under the LMK.
Reply Machine::ImportKeyUnderZmk(Connection&, Reader& r) {
    if (r.Text(2) != "A6") Refuse(status::kBadContent);
    std::string type = ReadType(r);
    const Secret& dmk = RequireDmk();
    try {
        KeyRef zmk = ReadKeyRef(r, symmetric_, dmk);
        char letter = static_cast<char>(r.U8());
        if (!KnownLetter(letter)) throw HostFailure{"26"};
        Secret enc;
        // The letter only sets how many hex digits to read. The scheme, checked below against this
        // length, becomes the stored key's letter.
        if (!HexToBytes(r.Text(2 * KeyLength(letter)), enc)) throw HostFailure{"15"};
        char scheme = static_cast<char>(r.U8());
        uint32_t index = 0;
        std::string label;
        if (!r.AtEnd()) {
            if (r.U8() != 'K') throw HostFailure{"15"};
            index = r.Digits(4);
            uint32_t labelLen = r.Digits(2);
            label = std::string(r.Text(labelLen));
            if (labelLen > 32) throw HostFailure{"96"};
        }
        r.End();
        if (index > kSymmetricSlots) return HostError("21");
        if (zmk.index != 0 && zmk.type != "000") return HostError("26");
        if (!KnownLetter(scheme)) return HostError("03");
        if (KeyLength(scheme) != enc.size()) return HostError("27");
        SymmetricKey key;
        key.type = type;
        key.letter = scheme;
        key.label = label;
        key.key = WrapUnderZmk(zmk, View(enc), false);
        Writer w;
        // StoreSymmetric appends the LMK text and the check value after this "00".
        w.Text("00");
        return StoreSymmetric(index, std::move(key), w);
    } catch (const HostFailure& f) {
        return HostError(f.code);
    }
}

Reply Machine::LoadPrintFormat(Connection&, Reader& r) {
    // The rest of the request, 1 to 4096 bytes, replaces the previous format in memory; nothing is
    // committed here.
    std::string format(r.Rest());
    if (format.empty() || format.size() > 4096) Refuse(status::kBadContent);
    printFormat_ = std::move(format);
    return {};
}

Reply Machine::PrintComponent(Connection&, Reader& r) {
    char letter = ReadLetter(r);
    // A single digit, so component numbers run from 1 to 9.
    uint32_t number = r.Digits(1);
    r.End();
    if (number < 1) Refuse(status::kBadContent);
    // No printer here: the component is generated and handed back for the custodian.
    Secret component = Random(KeyLength(letter));
    Writer w;
    // The component goes back in clear hex with its check value and is not stored.
    w.Hex(View(component)).Text(KeyCheck(letter, View(component)));
    return {status::kOk, w.Take()};
}

}  // namespace qtxsim
