// The virtual key's card: it answers the token command set as a USB key does. Feed it command
// APDUs with Transmit; it answers data followed by SW1 SW2. A malformed command gets a status word,
// never a crash.
//
// What survives a power cycle lives in CardState (and, through the persist callback, in the image
// file); the security state (logins, device authentication), session keys, digests and the last
// challenge are lost on power off or reset, as on a real card.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/crypto/sm2.h"
#include "sim/token/apdu.h"
#include "sim/token/card_state.h"

namespace ukeysim {

struct CardOptions {
    // Largest enumeration answer; the library reads at most 1024 bytes per answer.
    std::size_t enum_chunk = 1024;
    std::size_t max_apps = 8;
    std::size_t max_files = 32;
    std::size_t max_containers = 32;
    std::size_t max_session_keys = 64;
    // What the device information reports instead of the image's versions (not saved).
    std::optional<std::array<uint8_t, 2>> hw_version, fw_version;
};

class Card {
  public:
    explicit Card(CardState state, CardOptions options = {});
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // One command in, one answer (data || SW1 SW2) out.
    SecretBytes Transmit(ByteView command);
    // Power off, power on and reset all drop the volatile state.
    void Reset();

    const CardState& state() const { return state_; }
    // Called after every change of the persistent state, before the answer goes out; returning
    // false turns the answer into 6581 (the change could not be kept).
    std::function<bool(const CardState&)> persist;

  private:
    struct Answer {
        uint16_t sw = sw::kOk;
        SecretBytes data;  // decrypted data and keys go out in answers
    };
    struct AppSession {
        bool admin = false;
        bool user = false;
    };
    struct CipherState;
    struct SessionKey {
        uint16_t app = 0, con = 0;  // 0, 0: a key of the device
        uint32_t algorithm = 0;
        SecretBytes key;
        std::unique_ptr<CipherState> op;
    };
    struct DigestState;

    Answer Dispatch(const CommandApdu& c);

    // Device, applications and PINs (card.cpp).
    Answer GetDevInfo();
    Answer SetLabel(const CommandApdu& c);
    Answer GenRandom(const CommandApdu& c);
    Answer DevAuth(const CommandApdu& c);
    Answer ChangeDevAuthKey(const CommandApdu& c);
    Answer CreateApplication(const CommandApdu& c, bool update);
    Answer DeleteApplication(const CommandApdu& c);
    Answer OpenApplication(const CommandApdu& c);
    Answer CloseApplication(const CommandApdu& c);
    Answer ClearSecureState(const CommandApdu& c);
    Answer GetPinInfo(const CommandApdu& c);
    Answer VerifyPin(const CommandApdu& c);
    Answer NewPin(const CommandApdu& c, bool unblock);

    // Files and containers (card_storage.cpp).
    Answer CreateFile(const CommandApdu& c);
    Answer DeleteFile(const CommandApdu& c);
    Answer GetFileInfo(const CommandApdu& c);
    Answer ReadFile(const CommandApdu& c);
    Answer WriteFile(const CommandApdu& c);
    Answer CreateContainer(const CommandApdu& c);
    Answer OpenContainer(const CommandApdu& c);
    Answer CloseContainer(const CommandApdu& c);
    Answer DeleteContainer(const CommandApdu& c);
    Answer GetContainerInfo(const CommandApdu& c);
    Answer ImportCertificate(const CommandApdu& c);
    Answer ExportCertificate(const CommandApdu& c);
    Answer Enumerate(const CommandApdu& c);

    // SM2 keys (card_ecc.cpp).
    Answer GenEccKeyPair(const CommandApdu& c);
    Answer ImportEnvelopedKeyPair(const CommandApdu& c);
    Answer ImportExtEccKeyPair(const CommandApdu& c);
    Answer ExportPublicKey(const CommandApdu& c);
    Answer EccSign(const CommandApdu& c);
    Answer EccVerify(const CommandApdu& c);
    Answer EccEncrypt(const CommandApdu& c);
    Answer EccDecrypt(const CommandApdu& c);
    Answer ExportSessionKey(const CommandApdu& c, bool by_handle);
    Answer AgreeKey(const CommandApdu& c);
    Answer ImportSessionKey(const CommandApdu& c);

    // Session keys, ciphers, MACs and digests (card_cipher.cpp).
    Answer SetSessionKey(const CommandApdu& c, bool with_key);
    Answer CipherInit(const CommandApdu& c, bool decrypt, bool mac);
    Answer CipherUpdate(const CommandApdu& c, bool decrypt, bool final);
    Answer MacUpdate(const CommandApdu& c, bool final);
    Answer DestroySessionKey(const CommandApdu& c);
    Answer DigestInit(const CommandApdu& c);
    Answer DigestData(const CommandApdu& c, bool update, bool final);
    Answer GetFsMaxCap();

    // Helpers.
    std::array<uint8_t, 2> FirmwareVersion() const;
    Application* FindApp(uint16_t id);
    Application* FindAppByName(std::string_view name);
    Container* FindContainer(Application& app, uint16_t id);
    Container* FindContainerByName(Application& app, std::string_view name);
    File* FindFile(Application& app, std::string_view name);
    bool Allowed(const Application& app, uint32_t rights) const;
    bool UserLoggedIn(const Application& app) const;
    // Finds the key named by APP, CON, KEY at the head of a command.
    SessionKey* FindKey(FieldReader& r, uint16_t& sw_out);
    uint16_t AddSessionKey(uint16_t app, uint16_t con, uint32_t algorithm, SecretBytes key, uint16_t& sw_out);
    void DropSessionKeys(uint16_t app, std::optional<uint16_t> con);
    // Takes the last challenge (one use); false when there is none.
    // The first 8 bytes of the challenge, which serves one try only.
    bool TakeChallenge(std::array<uint8_t, 8>& out);
    // Records a wrong try on a counter and gives the answer for it.
    Answer WrongTry(uint32_t& remaining);
    void Changed() { changed_ = true; }

    CardState state_;
    CardOptions options_;
    bool changed_ = false;

    // Volatile.
    bool dev_authenticated_ = false;
    // The challenge as issued: the first 16 bytes of the last GenRandom of at least 8 bytes.
    struct Challenge {
        std::array<uint8_t, 16> bytes{};
        std::size_t size = 0;
    };
    std::optional<Challenge> challenge_;
    std::map<uint16_t, AppSession> sessions_;
    std::map<uint16_t, SessionKey> keys_;
    uint16_t next_key_id_ = 1;
    std::unique_ptr<DigestState> digest_;
    struct Continuation {
        uint8_t ins = 0;
        uint16_t scope = 0;
        Bytes rest;
    };
    std::optional<Continuation> continuation_;
};

// The ATR of the virtual key: T=1 only, so that pcscd chooses T=1 as the library expects.
Bytes CardAtr();

// SM2 key of a stored pair, and a stored pair of a generated key.
simcrypto::Result<simcrypto::Sm2Key> KeyOf(const EccKeyPair& pair);
EccKeyPair PairOf(const simcrypto::Sm2Key& key);

}  // namespace ukeysim
