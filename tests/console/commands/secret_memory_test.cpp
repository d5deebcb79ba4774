// Secrets leave nothing behind in freed memory: this program's own operator new and delete search
// every block given back, while a watch is on, for the texts being watched. A buffer that grows by
// reallocating (a plain vector, a string) frees its old block with the secret still in it; the
// wiping buffer wipes it first.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "console/commands/device_commands.h"
#ifdef KELDOR_GUI_DIALOGS
#include "console/ukey/dialogs/ukey_manage.h"
#include "tests/support/scripted_ui.h"
#endif
#include "console/session/codec.h"
#include "console/session/des.h"
#include "console/session/secure_exchange.h"
#include "tests/console/session/loopback_peer.h"

namespace {

// What the allocator looks for; fixed storage, since the search runs inside operator delete.
struct Watch {
    static constexpr int kMax = 8;
    char text[kMax][32] = {};
    std::size_t len[kMax] = {};
    int count = 0;
    std::atomic<bool> on{false};
    std::atomic<int> found{0};
};
Watch g_watch;

void Search(void* p) noexcept {
    if (p == nullptr || !g_watch.on.load()) return;
    const std::size_t size = malloc_usable_size(p);
    for (int i = 0; i < g_watch.count; ++i) {
        if (memmem(p, size, g_watch.text[i], g_watch.len[i]) != nullptr) g_watch.found.fetch_add(1);
    }
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    Search(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Search(p);
    std::free(p);
}

namespace {

using namespace keldor;
using Buffer = std::vector<uint8_t>;

const uint8_t kDesKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Watches the first 24 characters of each text from here until the end of the scope.
class Watching {
public:
    explicit Watching(const std::vector<std::string>& texts) {
        g_watch.count = 0;
        for (const std::string& t : texts) {
            std::size_t n = std::min<std::size_t>(t.size(), 24);
            std::memcpy(g_watch.text[g_watch.count], t.data(), n);
            g_watch.len[g_watch.count++] = n;
        }
        g_watch.found = 0;
        g_watch.on = true;
    }
    ~Watching() { g_watch.on = false; }
    int Found() const { return g_watch.found.load(); }
};

// A machine in a DES session: the wire never carries the components readably, so all a find can
// come from is the console's own buffers. Every request is answered with a new key under the LMK.
Buffer DesReply() {
    const std::string data = std::string(4, '\0') + "N" + std::string(64, '0') + std::string(16, '1');
    Buffer plain(data.size() + 8), wire(data.size() + 8);
    std::size_t n = 0;
    PadBlock(8, reinterpret_cast<const uint8_t*>(data.data()), data.size(), plain.data(), &n);
    int out = 0;
    Crypto_DesEncryptDataECB_Raw(kDesKey, 16, plain.data(), static_cast<int>(n), wire.data(), &out);
    wire.resize(static_cast<std::size_t>(out));
    return wire;
}

TEST(SecretMemory, ComposingAKeyFromSixComponentsLeavesNoComponentInFreedMemory) {
    const Buffer reply = DesReply();
    testsupport::LoopbackPeer peer([&](const Buffer&) { return std::optional(reply); });
    SessionState s;
    peer.Connect(s);
    std::memcpy(s.desKey, kDesKey, 16);
    s.desKeyLength = 16;
    s.passwordSession = kPasswordSessionTestLogin;

    // Six components of 64 digits each (a 32-byte key), each one different.
    std::vector<std::string> texts;
    for (char c : std::string("123456")) {
        std::string t;
        for (int i = 0; i < 32; ++i) t += std::string{"ABCDEF"[i % 6], c};
        texts.push_back(t);
    }
    cmd::KeyUnderLmk key;
    uint32_t rv;
    int found;
    {
        Watching watch(texts);
        {
            std::vector<secret::Bytes> components;
            for (const std::string& t : texts) components.emplace_back(t.begin(), t.end());
            rv = cmd::ComposeSymmetricKey(s, 7, "000", 'N', "label", components, &key);
        }
        found = watch.Found();
    }
    EXPECT_EQ(rv, 0u);
    EXPECT_EQ(key.checkValue, std::string(16, '1'));
    EXPECT_EQ(found, 0);
    SessionReset(s);
}

#ifdef KELDOR_GUI_DIALOGS
// The PIN change takes its PINs from the dialog in the wiping buffer and hands the token library
// NUL-terminated copies made there too. The token here is this program's own SKF_ChangePIN.
std::string g_tokenPin = "Pq7#Lm2$Xz9!Vb5%Hk1@";  // longer than any short-string buffer

}  // namespace

extern "C" ULONG SKF_ChangePIN(HAPPLICATION, ULONG, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
    *pulRetryCount = 10;
    if (g_tokenPin != szOldPin) return SAR_PIN_INCORRECT;
    g_tokenPin.replace(0, std::string::npos, szNewPin);  // in place: no block of the old PIN is freed
    return SAR_OK;
}

namespace {

TEST(SecretMemory, ChangingAPinLeavesNoPinInFreedMemory) {
    UKeyList list;
    UKeyListEntry e;
    std::strcpy(e.deviceName, "reader 0");
    std::memcpy(e.devInfo.SerialNumber, "PINKEY", 6);
    e.application = reinterpret_cast<HAPPLICATION>(0xA11);
    ASSERT_TRUE(list.Append(e));
    g_tokenPin.reserve(64);
    const std::string oldText = g_tokenPin, newText = "Nw4&Rt8*Ks3^";
    testsupport::ScriptedUi ui;
    bool changed;
    int found;
    const std::vector<std::string> watched = {oldText, newText};
    {
        Watching watch(watched);
        secret::Bytes oldPin(oldText.begin(), oldText.end());
        secret::Bytes newPin(newText.begin(), newText.end()), confirm(newText.begin(), newText.end());
        changed = ChangePin(ui, list, 0, oldPin, newPin, confirm);
        EXPECT_TRUE(oldPin.empty() && newPin.empty() && confirm.empty());
        found = watch.Found();
    }
    EXPECT_TRUE(changed) << testing::PrintToString(ui.MessageTexts());
    EXPECT_EQ(g_tokenPin, newText);
    EXPECT_EQ(found, 0);
}
#endif

}  // namespace
