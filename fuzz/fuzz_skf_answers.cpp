// ukeylink's handling of what a token answers: a card behind the fake PC/SC service answers each
// APDU with the next piece of the input, and one of the library's call sequences runs on it.
//   byte 0      which sequence (enumeration and device information, files, SM2 container and
//               blobs, streaming ciphers and digests, PINs and device authentication)
//   then        answers, each a length (2 bytes, big-endian) and that many bytes (data, SW1, SW2);
//               once they run out every APDU gets 6F00
// The library must refuse what does not fit and never read or write outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/temp_dir.h"
#include "skf/device/settings.h"
#include "skf/interface/common.h"
#include "skf/interface/skf.h"
#include "tests/skf/support/fake_pcsc.h"

namespace {

constexpr const char* kReader = "KX7000 Virtual Reader 0";

class FuzzCard : public fakepcsc::Card {
public:
    void Feed(const uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        data_.assign(data, data + size);
        pos_ = 0;
    }
    fakepcsc::Bytes Answer(const fakepcsc::Bytes&) override {
        std::lock_guard lock(mutex_);
        if (pos_ + 2 > data_.size()) return {0x6F, 0x00};
        std::size_t len = static_cast<std::size_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        len = std::min(len, data_.size() - pos_);
        fakepcsc::Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
        pos_ += len;
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> data_;
    std::size_t pos_ = 0;
};

char* Str(const char* s) { return const_cast<char*>(s); }

// A list call twice, as its callers do: the size, then the list into a buffer of that size.
template <class Call>
void SizeThenList(Call call) {
    ULONG size = 0;
    if (call(nullptr, &size) != SAR_OK || size > (1u << 20)) return;
    std::vector<char> buf(size + 1);
    call(buf.data(), &size);
}

void Enumerate() {
    SizeThenList([](char* b, ULONG* n) { return SKF_EnumDev(TRUE, b, n); });
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(Str(kReader), &dev) != SAR_OK) return;
    DEVINFO info;
    SKF_GetDevInfo(dev, &info);
    SizeThenList([dev](char* b, ULONG* n) { return SKF_EnumApplication(dev, b, n); });
    ULONG state = 0;
    SKF_GetDevState(Str(kReader), &state);
    SKF_DisConnectDev(dev);
}

HAPPLICATION OpenApp(DEVHANDLE dev) {
    HAPPLICATION app = nullptr;
    if (SKF_OpenApplication(dev, Str("VELD_UKEY"), &app) != SAR_OK) return nullptr;
    return app;
}

void Files(DEVHANDLE dev) {
    HAPPLICATION app = OpenApp(dev);
    if (!app) return;
    SizeThenList([app](char* b, ULONG* n) { return SKF_EnumFiles(app, b, n); });
    FILEATTRIBUTE attr;
    SKF_GetFileInfo(app, Str("UKEY_BASEINFO"), &attr);
    std::vector<BYTE> buf(4096);
    ULONG got = static_cast<ULONG>(buf.size());
    SKF_ReadFile(app, Str("UKEY_BASEINFO"), 0, 2048, buf.data(), &got);
    got = 16;
    SKF_ReadFile(app, Str("UKEY_BASEINFO"), 100, 16, buf.data(), &got);
    SKF_CloseApplication(app);
}

void Container(DEVHANDLE dev) {
    HAPPLICATION app = OpenApp(dev);
    if (!app) return;
    SizeThenList([app](char* b, ULONG* n) { return SKF_EnumContainer(app, b, n); });
    HCONTAINER con = nullptr;
    if (SKF_OpenContainer(app, Str("SM2_Container"), &con) == SAR_OK) {
        ULONG type = 0;
        SKF_GetContainerType(con, &type);
        ULONG len = 0;
        if (SKF_ExportPublicKey(con, TRUE, nullptr, &len) == SAR_OK && len <= 4096) {
            std::vector<BYTE> blob(len);
            SKF_ExportPublicKey(con, TRUE, blob.data(), &len);
        }
        ECCPUBLICKEYBLOB pub;
        SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
        BYTE digest[32] = {1, 2, 3};
        ECCSIGNATUREBLOB sig;
        SKF_ECCSignData(con, digest, sizeof digest, &sig);
        std::vector<BYTE> cipherMem(sizeof(ECCCIPHERBLOB) + 64, 0);
        auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherMem.data());
        HANDLE key = nullptr;
        if (SKF_ECCExportSessionKey(con, SGD_SM4_ECB, &pub, cipher, &key) == SAR_OK) SKF_CloseHandle(key);
        BYTE plain[256];
        ULONG plainLen = sizeof plain;
        cipher->CipherLen = 16;
        SKF_ECCDecrypt(con, TRUE, cipher, plain, &plainLen);
        SizeThenList([con](char* b, ULONG* n) {
            return SKF_ExportCertificate(con, TRUE, reinterpret_cast<BYTE*>(b), n);
        });
        SKF_CloseContainer(con);
    }
    SKF_CloseApplication(app);
}

void Ciphers(DEVHANDLE dev) {
    BYTE key[16] = {0x01, 0x23, 0x45, 0x67};
    HANDLE h = nullptr;
    if (SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &h) == SAR_OK) {
        BLOCKCIPHERPARAM param{};
        BYTE in[40] = {7};
        BYTE out[64];
        ULONG outLen = sizeof out;
        if (SKF_EncryptInit(h, param) == SAR_OK) {
            SKF_EncryptUpdate(h, in, 20, out, &outLen);
            outLen = sizeof out;
            SKF_EncryptUpdate(h, in, 20, out, &outLen);
            outLen = sizeof out;
            SKF_EncryptFinal(h, out, &outLen);
        }
        if (SKF_DecryptInit(h, param) == SAR_OK) {
            outLen = sizeof out;
            SKF_DecryptUpdate(h, in, 32, out, &outLen);
            outLen = sizeof out;
            SKF_DecryptFinal(h, out, &outLen);
        }
        if (SKF_DecryptInit(h, param) == SAR_OK) {
            outLen = sizeof out;
            SKF_Decrypt(h, in, 32, out, &outLen);
        }
        SKF_CloseHandle(h);
    }
    HANDLE hash = nullptr;
    if (SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash) == SAR_OK) {
        BYTE data[100] = {1};
        BYTE md[64];
        ULONG mdLen = sizeof md;
        SKF_DigestUpdate(hash, data, sizeof data);
        SKF_DigestFinal(hash, md, &mdLen);
        SKF_CloseHandle(hash);
    }
}

void Access(DEVHANDLE dev) {
    BYTE random[16];
    SKF_GenRandom(dev, random, sizeof random);
    BYTE auth[16] = {};
    SKF_DevAuth(dev, auth, sizeof auth);
    HAPPLICATION app = OpenApp(dev);
    if (!app) return;
    ULONG max = 0, left = 0;
    BOOL def = FALSE;
    SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def);
    SKF_VerifyPIN(app, USER_TYPE, Str("12345678"), &left);
    SKF_ChangePIN(app, USER_TYPE, Str("12345678"), Str("87654321"), &left);
    SKF_ClearSecureState(app);
    SKF_CloseApplication(app);
}

// One of the call sequences, by number.
void RunSequence(uint8_t which) {
    if (which % 5 == 0) {
        Enumerate();
        return;
    }
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(Str(kReader), &dev) != SAR_OK) return;
    switch (which % 5) {
        case 1: Files(dev); break;
        case 2: Container(dev); break;
        case 3: Ciphers(dev); break;
        case 4: Access(dev); break;
    }
    SKF_DisConnectDev(dev);
}

void FastSettings() {
    auto& s = ukeylink::settings();
    s.retry_pause_ms = 0;
    s.removed_card_wait_ms = 0;
    s.event_settle_ms = 1;
    s.watch_first_wait_ms = 1;
    s.cancel_poll_ms = 1;
    s.service_retry_ms = 1;
    ukeylink::set_lock_dir(fuzzsupport::TempDir("ukeylink-fuzz"));
}

std::shared_ptr<FuzzCard> Setup() {
    FastSettings();
    fakepcsc::Install();
    fakepcsc::AddReader(kReader);
    auto card = std::make_shared<FuzzCard>();
    fakepcsc::InsertCard(kReader, card);
    return card;
}

}  // namespace

// The library paces its exchanges with a real token (a few milliseconds after each command, more
// between retries); against answers from memory that is only time the fuzzer cannot use. Every
// sleep of this process returns at once.
extern "C" int nanosleep(const timespec*, timespec*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<FuzzCard> card = Setup();
    if (size == 0) return 0;
    card->Feed(data + 1, size - 1);
    RunSequence(data[0]);
    ukeylink::library_reset();
    fakepcsc::ClearSent();  // the fake keeps every APDU for the tests; here that only grows
    return 0;
}
