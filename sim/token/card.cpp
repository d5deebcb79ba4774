// The card's dispatch, the device commands, applications and PINs.
#include "sim/token/card.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sim/crypto/sm.h"
#include "sim/token/card_internal.h"

namespace ukeysim {

using simcrypto::Sm4EcbDecrypt;
using simcrypto::Sm4EcbEncrypt;

Bytes CardAtr() {
    // TS, T0 (TD1 follows, 8 historical bytes), TD1 (TD2 follows, T=1), TD2 (TA3 TB3 follow, T=1),
    // TA3 = IFSC 254, TB3 = waiting times, the historical bytes, TCK.
    Bytes atr = {0x3B, 0x88, 0x81, 0x31, 0xFE, 0x45, 'V', 'E', 'L', 'D', 'U', 'K', 'E', 'Y'};
    // TCK makes the XOR of every byte after TS, TCK included, come to zero; the loop starts at
    // index 1 to leave TS out.
    uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

Card::Card(CardState state, CardOptions options) : state_(std::move(state)), options_(options) {}

Card::~Card() = default;

// Clears only the state a power cycle loses: device authentication, the pending challenge, open
// applications with their logins, session keys, the digest and any enumeration in progress.
// state_, which holds the applications, PINs and counters, is kept.
void Card::Reset() {
    dev_authenticated_ = false;
    challenge_.reset();
    sessions_.clear();
    keys_.clear();
    digest_.reset();
    continuation_.reset();
}

// Takes one command and returns its data plus the status word. A parse failure, or data beyond the
// device's command limit, gives 6700 without dispatch. If a handler marked the state changed,
// persist runs afterwards; if it fails the answer becomes 6581, although the in-memory state has
// already changed. Data goes out only with 9000 or 6A9E: a 3-byte answer gives 5 bytes ending 90
// 00, and an error gives just the status word.
SecretBytes Card::Transmit(ByteView raw) {
    Answer a;
    try {
        CommandApdu c;
        if (!ParseCommand(raw, c) || c.data.size() > state_.device.max_command_data) {
            a.sw = sw::kWrongLength;
        } else {
            // Enumerating applications (22), files (34) and containers (46) can continue across
            // commands. Any other command drops the continuation, so the next enumeration starts
            // over.
            const bool enumeration = c.cla == 0x80 && (c.ins == 0x22 || c.ins == 0x34 || c.ins == 0x46);
            if (!enumeration) continuation_.reset();
            a = Dispatch(c);
        }
    } catch (const std::bad_alloc&) {
        a = Answer{sw::kMemoryFailure, {}};
    }
    if (changed_) {
        changed_ = false;
        if (persist && !persist(state_)) a = Answer{sw::kMemoryFailure, {}};
    }
    // Data and status word in one buffer of its final size: nothing is copied on growth.
    SecretBytes out;
    const bool with_data = a.sw == sw::kOk || a.sw == sw::kMoreNames;
    out.reserve((with_data ? a.data.size() : 0) + 2);
    if (with_data) out.assign(a.data.begin(), a.data.end());
    Put16(out, a.sw);
    return out;
}

Card::Answer Card::Dispatch(const CommandApdu& c) {
    // A negative argument accepts any value: p1p2(0, -1) requires P1 = 0 and lets any P2 through.
    auto p1p2 = [&](int p1, int p2) { return (p1 < 0 || c.p1 == p1) && (p2 < 0 || c.p2 == p2); };
    const Answer bad_p1p2{sw::kBadP1P2, {}};
    const Answer unsupported{sw::kNotSupported, {}};
    if (c.cla == 0x80) {
        // Application-scoped file commands carry the application in P1 P2.
        switch (c.ins) {
            case 0x30: return CreateFile(c);
            case 0x32: return DeleteFile(c);
            case 0x34: return Enumerate(c);
            case 0x36: return GetFileInfo(c);
            default: break;
        }
        // Every other CLA 80 command checks P1 P2 as its case states, and a mismatch gives 6A86
        // before the handler runs.
        const bool zero = p1p2(0, 0);
        switch (c.ins) {
            case 0x02: return zero ? SetLabel(c) : bad_p1p2;
            case 0x04: return zero ? GetDevInfo() : bad_p1p2;
            case 0x10: return zero ? DevAuth(c) : bad_p1p2;
            case 0x14: return p1p2(0, -1) ? GetPinInfo(c) : bad_p1p2;
            case 0x18: return p1p2(0, -1) ? VerifyPin(c) : bad_p1p2;
            case 0x1C: return zero ? ClearSecureState(c) : bad_p1p2;
            case 0x20: return zero ? CreateApplication(c, false) : bad_p1p2;
            case 0x22: return zero ? Enumerate(c) : bad_p1p2;
            case 0x24: return zero ? DeleteApplication(c) : bad_p1p2;
            case 0x26: return zero ? OpenApplication(c) : bad_p1p2;
            case 0x28: return zero ? CloseApplication(c) : bad_p1p2;
            case 0x38: return zero ? ReadFile(c) : bad_p1p2;
            case 0x3A: return zero ? WriteFile(c) : bad_p1p2;
            case 0x40: return zero ? CreateContainer(c) : bad_p1p2;
            case 0x42: return zero ? OpenContainer(c) : bad_p1p2;
            case 0x44: return zero ? CloseContainer(c) : bad_p1p2;
            case 0x46: return zero ? Enumerate(c) : bad_p1p2;
            case 0x48: return zero ? DeleteContainer(c) : bad_p1p2;
            case 0x4A: return zero ? GetContainerInfo(c) : bad_p1p2;
            case 0x4C: return zero ? ImportCertificate(c) : bad_p1p2;
            case 0x4E: return p1p2(-1, 0) ? ExportCertificate(c) : bad_p1p2;
            case 0x50: return zero ? GenRandom(c) : bad_p1p2;
            case 0x54: case 0x56: case 0x58: case 0x5A: case 0x5C: case 0x5E: case 0x60:
                return unsupported;  // RSA: this key holds SM2 pairs only
            case 0x70: return zero ? GenEccKeyPair(c) : bad_p1p2;
            case 0x72: return zero ? ImportEnvelopedKeyPair(c) : bad_p1p2;
            case 0x74: return p1p2(2, 0) ? EccSign(c) : bad_p1p2;
            case 0x76: return zero ? EccVerify(c) : bad_p1p2;
            case 0x78: return zero ? ExportSessionKey(c, false) : bad_p1p2;
            case 0x7A: return zero ? EccEncrypt(c) : bad_p1p2;
            case 0x80: return zero ? ExportSessionKey(c, true) : bad_p1p2;
            case 0x82: case 0x86:
                return unsupported;  // the initiator's side of the agreement has no agreed layout
            case 0x84: return zero ? AgreeKey(c) : bad_p1p2;
            case 0x88: return p1p2(-1, 0) ? ExportPublicKey(c) : bad_p1p2;
            case 0xA0: return p1p2(-1, 0) ? ImportSessionKey(c) : bad_p1p2;
            case 0xA4: return zero ? CipherInit(c, false, false) : bad_p1p2;
            case 0xA8: return zero ? CipherUpdate(c, false, false) : bad_p1p2;
            case 0xAA: return zero ? CipherUpdate(c, false, true) : bad_p1p2;
            case 0xAC: return zero ? CipherInit(c, true, false) : bad_p1p2;
            case 0xB0: return zero ? CipherUpdate(c, true, false) : bad_p1p2;
            case 0xB2: return zero ? CipherUpdate(c, true, true) : bad_p1p2;
            case 0xB4: return p1p2(0, -1) ? DigestInit(c) : bad_p1p2;
            case 0xB6: return zero ? DigestData(c, false, true) : bad_p1p2;
            case 0xB8: return zero ? DigestData(c, true, false) : bad_p1p2;
            case 0xBA: return zero ? DigestData(c, false, true) : bad_p1p2;
            case 0xBC: return zero ? CipherInit(c, false, true) : bad_p1p2;
            case 0xC0: return zero ? MacUpdate(c, false) : bad_p1p2;
            case 0xC2: return zero ? MacUpdate(c, true) : bad_p1p2;
            case 0xC4: return zero ? DestroySessionKey(c) : bad_p1p2;
            default: return Answer{sw::kInsNotSupported, {}};
        }
    }
    // CLA 84 carries the PIN change and unblock commands.
    if (c.cla == 0x84) {
        switch (c.ins) {
            case 0x16: return p1p2(0, -1) ? NewPin(c, false) : bad_p1p2;
            case 0x1A:
                if (p1p2(0, 0)) return NewPin(c, true);
                // Unblocking from a remote authority needs that authority's protocol, which this
                // key does not have.
                return p1p2(1, 0) ? unsupported : bad_p1p2;
            default: return Answer{sw::kInsNotSupported, {}};
        }
    }
    // CLA C0 holds the extension commands. Unknown instructions give 6D00 here, and an unknown
    // class gives 6E00 below.
    if (c.cla == 0xC0) {
        switch (c.ins) {
            case 0x02: return p1p2(0, 0) ? GetFsMaxCap() : bad_p1p2;
            case 0x10: return p1p2(0, 0) ? SetSessionKey(c, false) : bad_p1p2;
            case 0x12: return p1p2(0, 0) ? SetSessionKey(c, true) : bad_p1p2;
            case 0x16: case 0x18: case 0x1A: case 0x1C: case 0x20: case 0x80: case 0x82:
                return unsupported;  // RSA
            case 0x28: return p1p2(-1, 0) ? EccDecrypt(c) : bad_p1p2;
            case 0x2C: return p1p2(-1, 0) ? ImportExtEccKeyPair(c) : bad_p1p2;
            case 0x36: return p1p2(0, 0) ? ChangeDevAuthKey(c) : bad_p1p2;
            case 0x52: return Answer{};  // file-system cursor: this key keeps no cursor
            case 0x62: return p1p2(0, 0) ? CreateApplication(c, true) : bad_p1p2;
            case 0x84: case 0x86: case 0x88:
                return unsupported;  // keys in RAM: no agreed layout
            default: return Answer{sw::kInsNotSupported, {}};
        }
    }
    return Answer{sw::kClaNotSupported, {}};
}

std::array<uint8_t, 2> Card::FirmwareVersion() const {
    // A firmware version set in the options overrides the one stored with the device.
    return options_.fw_version.value_or(std::array<uint8_t, 2>{state_.device.fw_version[0], state_.device.fw_version[1]});
}

// ---- helpers ----------------------------------------------------------------------------------

Application* Card::FindApp(uint16_t id) {
    for (auto& a : state_.apps)
        if (a.id == id) return &a;
    return nullptr;
}

Application* Card::FindAppByName(std::string_view name) {
    for (auto& a : state_.apps)
        if (a.name == name) return &a;
    return nullptr;
}

Container* Card::FindContainer(Application& app, uint16_t id) {
    for (auto& c : app.containers)
        if (c.id == id) return &c;
    return nullptr;
}

Container* Card::FindContainerByName(Application& app, std::string_view name) {
    for (auto& c : app.containers)
        if (c.name == name) return &c;
    return nullptr;
}

File* Card::FindFile(Application& app, std::string_view name) {
    for (auto& f : app.files)
        if (f.name == name) return &f;
    return nullptr;
}

// Rights 0xFF let anyone act. Otherwise the application must be open: bit 0x10 admits a logged-in
// user and bit 0x01 a logged-in administrator. So 0x11 admits either, and 0x10 refuses an
// administrator who is the only one logged in.
bool Card::Allowed(const Application& app, uint32_t rights) const {
    if (rights == 0xFF) return true;
    auto it = sessions_.find(app.id);
    if (it == sessions_.end()) return false;
    return ((rights & 0x10) && it->second.user) || ((rights & 0x01) && it->second.admin);
}

bool Card::UserLoggedIn(const Application& app) const {
    auto it = sessions_.find(app.id);
    return it != sessions_.end() && it->second.user;
}

// A challenge serves one check. It is consumed here whether or not the check that follows
// succeeds, and only its first 8 bytes are used.
bool Card::TakeChallenge(std::array<uint8_t, 8>& out) {
    if (!challenge_) return false;
    std::copy_n(challenge_->bytes.begin(), out.size(), out.begin());
    challenge_.reset();
    return true;
}

// The counter never drops below zero, and the change is saved. The status word carries the tries
// left, capped at kMaxPinTries: going from 3 tries to 2 gives 63C2.
Card::Answer Card::WrongTry(uint32_t& remaining) {
    if (remaining > 0) --remaining;
    Changed();
    return Answer{static_cast<uint16_t>(sw::kWrongPin | std::min(remaining, kMaxPinTries)), {}};
}

// A name is 1 to max bytes with no NUL, so it survives storage in a NUL-terminated fixed field.
bool ValidName(ByteView name, std::size_t max) {
    return !name.empty() && name.size() <= max && std::find(name.begin(), name.end(), 0) == name.end();
}

// The text up to the first NUL, or the whole field when there is none.
std::string FixedText(ByteView field) {
    auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

// The PIN is zero-padded to hashed bytes, and the first hashed bytes go into SHA-1. The key is the
// first 16 bytes of the 20-byte digest. With PIN "1234" and hashed 16, SHA-1 takes the four digits
// and twelve zeros.
SecretBytes PinKey(const SecretBytes& pin, std::size_t hashed) {
    SecretBytes buffer(std::max(hashed, pin.size()), 0);
    std::copy(pin.begin(), pin.end(), buffer.begin());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(buffer.data(), hashed, digest);
    SecretBytes key(digest, digest + 16);
    OPENSSL_cleanse(digest, sizeof digest);
    return key;
}

// ---- device ------------------------------------------------------------------------------------

Card::Answer Card::GetDevInfo() {
    // A fixed 288-byte block, zero-filled first. The version sits at 0, then manufacturer, issuer,
    // label and serial at 4, 68, 132 and 164, each cut one byte short of its width so a NUL always
    // ends it. Hardware and firmware versions follow at 196 to 199 and the capability words at 200
    // to 215. From 216 come total space, free space and the largest command data, big-endian.
    const DeviceConfig& d = state_.device;
    Answer a;
    a.data.assign(288, 0);
    uint8_t* p = a.data.data();
    auto text = [](uint8_t* at, const std::string& s, std::size_t width) {
        std::memcpy(at, s.data(), std::min(s.size(), width - 1));
    };
    p[0] = d.version[0];
    p[1] = d.version[1];
    text(p + 4, d.manufacturer, 64);
    text(p + 68, d.issuer, 64);
    text(p + 132, d.label, 32);
    text(p + 164, d.serial, 32);
    const auto hw = options_.hw_version.value_or(std::array<uint8_t, 2>{d.hw_version[0], d.hw_version[1]});
    const auto fw = FirmwareVersion();
    p[196] = hw[0];
    p[197] = hw[1];
    p[198] = fw[0];
    p[199] = fw[1];
    // Capabilities as the library copies them into DEVINFO (host order there): little-endian.
    auto le32 = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    le32(p + 200, 0x00000401 | 0x00000402 | 0x00000410);  // SM4 ECB, CBC, MAC
    le32(p + 204, 0x00020100 | 0x00020200 | 0x00020400);  // SM2 signature, exchange, encryption
    le32(p + 208, 0x00000001 | 0x00000002 | 0x00000004);  // SM3, SHA-1, SHA-256
    le32(p + 212, 0x00000401);                            // device authentication with SM4 ECB
    const uint32_t used = UsedSpace(state_);
    // Free space is clamped at zero when usage exceeds the configured total.
    const uint32_t free = d.total_space > used ? d.total_space - used : 0;
    Bytes words;
    Put32(words, d.total_space);
    Put32(words, free);
    Put16(words, d.max_command_data);
    std::memcpy(p + 216, words.data(), words.size());
    return a;
}

Card::Answer Card::GetFsMaxCap() {
    Answer a;
    a.data.reserve(4);
    Put32(a.data, state_.device.total_space);
    return a;
}

Card::Answer Card::SetLabel(const CommandApdu& c) {
    // At most 31 bytes, so the label keeps its terminating NUL in the 32-byte device-information
    // field.
    if (!ValidName(c.data, 31)) return Answer{sw::kWrongLength, {}};
    state_.device.label = std::string(AsText(c.data));
    Changed();
    return {};
}

Card::Answer Card::GenRandom(const CommandApdu& c) {
    // One answer must fit the 2048 bytes a reader hands back, status word included.
    if (!c.data.empty() || !c.has_le || c.le > 1024) return Answer{sw::kWrongLength, {}};
    auto random = simcrypto::RandomBytes(c.le);
    if (!random) return Answer{sw::kMemoryFailure, {}};
    // An answer of 8 bytes or more becomes the pending challenge and replaces any older one. A
    // shorter answer leaves an earlier challenge in place.
    if (c.le >= 8) {
        Challenge chal;
        chal.size = std::min<std::size_t>(c.le, chal.bytes.size());
        std::copy_n(random->begin(), chal.size, chal.bytes.begin());
        challenge_ = chal;
    }
    return Answer{sw::kOk, AnswerData(*random)};
}

Card::Answer Card::DevAuth(const CommandApdu& c) {
    DeviceConfig& d = state_.device;
    if (c.data.size() != 16) return Answer{sw::kWrongLength, {}};
    // A locked device is refused before the challenge is touched, so the challenge remains for
    // another command.
    if (d.dev_auth_remaining == 0) return Answer{sw::kPinLocked, {}};
    if (!challenge_) return Answer{sw::kConditions, {}};
    const Challenge chal = *challenge_;
    // The challenge is consumed before the comparison, so each challenge allows exactly one
    // attempt.
    challenge_.reset();
    // The host encrypts the challenge as it was issued under the device key: its first 8 bytes
    // padded with zeros to one block, or all 16 when it asked for 16 or more.
    bool match = false;
    // Both forms are tried, each compared in constant time. An 8-byte challenge can only match the
    // zero-padded form; a challenge of 16 bytes or more can match either.
    for (std::size_t used : {std::size_t{8}, std::size_t{16}}) {
        if (used > chal.size) break;
        Bytes block(16, 0);
        std::copy_n(chal.bytes.begin(), used, block.begin());
        auto expected = Sm4EcbEncrypt({d.dev_auth_key.data(), d.dev_auth_key.size()}, block);
        if (expected && CRYPTO_memcmp(expected->data(), c.data.data(), 16) == 0) match = true;
    }
    if (!match) {
        dev_authenticated_ = false;
        return WrongTry(d.dev_auth_remaining);
    }
    // The counter is restored and saved only when it had dropped, so an ordinary success causes no
    // write.
    if (d.dev_auth_remaining != d.dev_auth_max) {
        d.dev_auth_remaining = d.dev_auth_max;
        Changed();
    }
    dev_authenticated_ = true;
    return {};
}

Card::Answer Card::ChangeDevAuthKey(const CommandApdu& c) {
    // Allowed only after a successful device authentication since the last reset; the new 16-byte
    // key is taken as given.
    if (!dev_authenticated_) return Answer{sw::kNotLoggedIn, {}};
    if (c.data.size() != 16) return Answer{sw::kWrongLength, {}};
    state_.device.dev_auth_key.assign(c.data.begin(), c.data.end());
    Changed();
    return {};
}

// ---- applications ------------------------------------------------------------------------------

Card::Answer Card::CreateApplication(const CommandApdu& c, bool update) {
    if (!dev_authenticated_) return Answer{sw::kNotLoggedIn, {}};
    // The data is an 80-byte record, preceded by the application ID when updating. Layout: name 0
    // to 31, administrator PIN 32 to 47, its tries 48 to 51, user PIN 52 to 67, its tries 68 to
    // 71, file-creation rights 72 to 75; bytes 76 to 79 are not read.
    FieldReader r(c.data);
    const uint16_t app_id = update ? r.U16() : 0;
    ByteView rec = r.Take(80);
    // done() also catches a short record, because Take(80) then fails, so the subspans below
    // always have 80 bytes.
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    const std::string name = FixedText(rec.subspan(0, 32));
    SecretBytes admin_pin(rec.begin() + 32, std::find(rec.begin() + 32, rec.begin() + 48, 0));
    SecretBytes user_pin(rec.begin() + 52, std::find(rec.begin() + 52, rec.begin() + 68, 0));
    FieldReader words(rec.subspan(48));
    const uint32_t admin_tries = words.U32();
    words.Take(16);
    const uint32_t user_tries = words.U32();
    uint32_t rights = words.U32();
    // The accepted rights are 0, 1, 0x10, 0x11 and 0xFF. A word read as 0x10000000 fails as
    // big-endian and is accepted after the byte swap as 0x10.
    auto valid_rights = [](uint32_t v) { return v == 0 || v == 1 || v == 0x10 || v == 0x11 || v == 0xFF; };
    if (!valid_rights(rights)) {
        // Hosts that write the word in their own (little-endian) order are understood too.
        const uint32_t swapped = __builtin_bswap32(rights);
        if (!valid_rights(swapped)) return Answer{sw::kBadData, {}};
        rights = swapped;
    }
    // Both PINs must be non-empty, and both try counts must be between 1 and kMaxPinTries.
    if (name.empty() || admin_pin.empty() || user_pin.empty() || admin_tries == 0 || user_tries == 0 ||
        admin_tries > kMaxPinTries || user_tries > kMaxPinTries)
        return Answer{sw::kBadData, {}};
    Application* app = nullptr;
    if (update) {
        app = FindApp(app_id);
        if (!app) return Answer{sw::kAppNotFound, {}};
        // An update keeps the identifier, containers and files, but the record must name the same
        // application.
        if (app->name != name) return Answer{sw::kBadData, {}};
    } else {
        if (FindAppByName(name)) return Answer{sw::kAppExists, {}};
        if (state_.apps.size() >= options_.max_apps) return Answer{sw::kNoRoom, {}};
        Application fresh;
        // Identifiers come from a persisted counter, which skips 0 when it wraps.
        fresh.id = state_.next_app_id++;
        if (state_.next_app_id == 0) state_.next_app_id = 1;
        fresh.name = name;
        state_.apps.push_back(std::move(fresh));
        app = &state_.apps.back();
    }
    // Both PINs restart with full tries and are flagged as defaults.
    app->admin = Pin{std::move(admin_pin), admin_tries, admin_tries, true};
    app->user = Pin{std::move(user_pin), user_tries, user_tries, true};
    app->create_file_rights = rights;
    // Any open session of the application is dropped, so logins made under the old PINs do not
    // survive.
    sessions_.erase(app->id);
    Changed();
    return {};
}

Card::Answer Card::DeleteApplication(const CommandApdu& c) {
    if (!dev_authenticated_) return Answer{sw::kNotLoggedIn, {}};
    if (!ValidName(c.data, 32)) return Answer{sw::kWrongLength, {}};
    Application* app = FindAppByName(AsText(c.data));
    if (!app) return Answer{sw::kAppNotFound, {}};
    const uint16_t id = app->id;
    // The application's logins and session keys are dropped before the application itself is
    // removed.
    sessions_.erase(id);
    DropSessionKeys(id, std::nullopt);
    std::erase_if(state_.apps, [&](const Application& a) { return a.id == id; });
    Changed();
    return {};
}

Card::Answer Card::OpenApplication(const CommandApdu& c) {
    if (!ValidName(c.data, 32)) return Answer{sw::kWrongLength, {}};
    Application* app = FindAppByName(AsText(c.data));
    if (!app) return Answer{sw::kAppNotFound, {}};
    // try_emplace keeps the login flags of an application that is already open.
    sessions_.try_emplace(app->id);
    Answer a;
    // Two informative words (remaining administrator and user PIN tries), then the identifier.
    Put32(a.data, app->admin.remaining);
    Put32(a.data, app->user.remaining);
    Put16(a.data, app->id);
    return a;
}

Card::Answer Card::CloseApplication(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!FindApp(id)) return Answer{sw::kAppNotFound, {}};
    // Closing drops the logins and session keys. Nothing persistent changes, so no save follows.
    sessions_.erase(id);
    DropSessionKeys(id, std::nullopt);
    return {};
}

Card::Answer Card::ClearSecureState(const CommandApdu& c) {
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!FindApp(id)) return Answer{sw::kAppNotFound, {}};
    // Logs both roles out but leaves the application open.
    sessions_[id] = AppSession{};
    return {};
}

// ---- PINs --------------------------------------------------------------------------------------

Card::Answer Card::GetPinInfo(const CommandApdu& c) {
    // P2 0 selects the administrator PIN and P2 1 the user PIN. The three reply bytes are the
    // maximum tries, the tries left, and whether the PIN is still the default.
    if (c.p2 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    Application* app = FindApp(r.U16());
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    if (!app) return Answer{sw::kAppNotFound, {}};
    const Pin& pin = c.p2 == 0 ? app->admin : app->user;
    return Answer{sw::kOk, {static_cast<uint8_t>(pin.max_tries), static_cast<uint8_t>(pin.remaining),
                            static_cast<uint8_t>(pin.is_default ? 1 : 0)}};
}

Card::Answer Card::VerifyPin(const CommandApdu& c) {
    // The host sends one block, SM4-ECB under the PIN key: 08 00, the 8 challenge bytes, 80, then
    // zeros. A 4-character PIN hashes 16 bytes, a 20-character PIN hashes 20, and a 40-character
    // PIN is cut to 32.
    if (c.p2 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    ByteView block = r.Take(16);
    if (!r.done()) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Pin& pin = c.p2 == 0 ? app->admin : app->user;
    // A locked PIN is refused before the challenge is taken, so the challenge stays available.
    if (pin.remaining == 0) return Answer{sw::kPinLocked, {}};
    std::array<uint8_t, 8> chal;
    if (!TakeChallenge(chal)) return Answer{sw::kConditions, {}};
    // The host hashes max(length, 16) bytes of a PIN cut to 32 characters.
    SecretBytes cut(pin.value.begin(), pin.value.begin() + std::min<std::size_t>(pin.value.size(), 32));
    const SecretBytes key = PinKey(cut, std::max<std::size_t>(cut.size(), 16));
    auto plain = Sm4EcbDecrypt({key.data(), key.size()}, block);
    uint8_t expected[16] = {0x08, 0x00};
    std::memcpy(expected + 2, chal.data(), 8);
    expected[10] = 0x80;
    AppSession& session = sessions_[id];
    bool& flag = c.p2 == 0 ? session.admin : session.user;
    // A wrong block, or a failed decryption, logs that role out and costs a try.
    if (!plain || CRYPTO_memcmp(plain->data(), expected, 16) != 0) {
        flag = false;
        return WrongTry(pin.remaining);
    }
    if (pin.remaining != pin.max_tries) {
        pin.remaining = pin.max_tries;
        Changed();
    }
    flag = true;
    return {};
}

// ChangePin (the PIN of type P2, authorised by the same PIN) and UnblockPin (the user PIN,
// authorised by the administrator PIN): the new PIN comes encrypted under the authorising PIN's
// key, with a CBC-MAC over it chained from the challenge.
Card::Answer Card::NewPin(const CommandApdu& c, bool unblock) {
    // P2 is checked only for a change. Unblock always sets the user PIN under the administrator
    // PIN.
    if (!unblock && c.p2 > 1) return Answer{sw::kBadP1P2, {}};
    FieldReader r(c.data);
    const uint16_t id = r.U16();
    // Data: the application ID, the encrypted PIN block (a non-empty multiple of 16 bytes), then
    // the 4-byte MAC that takes whatever follows the block.
    if (r.left() < 4) return Answer{sw::kWrongLength, {}};
    ByteView secret = r.Take(r.left() - 4);
    ByteView mac = r.Take(4);
    if (!r.done() || secret.empty() || secret.size() % 16 != 0) return Answer{sw::kWrongLength, {}};
    Application* app = FindApp(id);
    if (!app) return Answer{sw::kAppNotFound, {}};
    Pin& authorising = unblock || c.p2 == 0 ? app->admin : app->user;
    Pin& target = unblock || c.p2 == 1 ? app->user : app->admin;
    if (authorising.remaining == 0) return Answer{sw::kPinLocked, {}};
    std::array<uint8_t, 8> chal;
    if (!TakeChallenge(chal)) return Answer{sw::kConditions, {}};
    // Exactly 16 bytes of the authorising PIN are hashed here (a longer PIN is cut).
    SecretBytes cut(authorising.value.begin(),
                    authorising.value.begin() + std::min<std::size_t>(authorising.value.size(), 16));
    const SecretBytes key = PinKey(cut, 16);
    auto plain = Sm4EcbDecrypt({key.data(), key.size()}, secret);
    // Layout: length (2, little-endian), the PIN, 80, zeros to ((n + 2) / 16 + 1) blocks.
    bool sound = plain.ok() && plain->size() >= 3;
    std::size_t n = 0;
    if (sound) {
        // n is little-endian. For n = 6 the block must be 16 bytes (2 + 6 + 1 = 9 used, zeros up
        // to 16). For n = 14 it must be 32, since (14 + 2) / 16 + 1 = 2 blocks.
        n = static_cast<std::size_t>((*plain)[0]) | static_cast<std::size_t>((*plain)[1]) << 8;
        sound = n + 3 <= plain->size() && ((n + 2) / 16 + 1) * 16 == plain->size() && (*plain)[2 + n] == 0x80 &&
                std::all_of(plain->begin() + static_cast<long>(3 + n), plain->end(), [](uint8_t b) { return b == 0; });
    }
    SecretBytes new_pin;
    if (sound) {
        new_pin.assign(plain->begin() + 2, plain->begin() + 2 + static_cast<long>(n));
        // ISO/IEC 9797-1 method 2 padding of the new PIN, CBC-MAC chained from the challenge.
        SecretBytes padded = new_pin;
        padded.push_back(0x80);
        while (padded.size() % 16) padded.push_back(0);
        uint8_t iv[16] = {};
        // The IV is the 8 challenge bytes followed by 8 zeros, and only the first 4 bytes of the
        // MAC are compared.
        std::memcpy(iv, chal.data(), 8);
        auto expected = simcrypto::Sm4CbcMac({key.data(), key.size()}, {padded.data(), padded.size()}, iv);
        sound = expected.ok() && CRYPTO_memcmp(expected->data(), mac.data(), 4) == 0;
    }
    AppSession& session = sessions_[id];
    if (!sound) {
        // A wrong authorising PIN gives a different key, so nothing decrypts or checks.
        (unblock || c.p2 == 0 ? session.admin : session.user) = false;
        return WrongTry(authorising.remaining);
    }
    // A new PIN that passes the MAC but is empty, longer than 16 bytes or contains a NUL is
    // refused. It costs no try and does not restore the authorising counter.
    if (new_pin.empty() || new_pin.size() > 16 || std::find(new_pin.begin(), new_pin.end(), 0) != new_pin.end())
        return Answer{sw::kBadData, {}};
    // On success the authorising counter is restored, the target PIN gets full tries and loses its
    // default flag, and the authorising role is logged in.
    authorising.remaining = authorising.max_tries;
    target.value = std::move(new_pin);
    target.remaining = target.max_tries;
    target.is_default = false;
    if (unblock) session.admin = true;
    else (c.p2 == 0 ? session.admin : session.user) = true;
    Changed();
    return {};
}

}  // namespace ukeysim
