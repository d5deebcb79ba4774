/*
 * Fakes the SKF token API within the process, so that key handling can run without hardware. One
 * process-wide Token holds the keys by name, their enumeration order, pending device events and a
 * log of write attempts, and every extern "C" function works on it under its mutex. Handles are
 * heap records that carry their kind and their device's name. Each call looks the handle up in the
 * token's set, checks its kind, then checks that the named key is still present, so pulling a key
 * makes its open handles fail without freeing them. Tests build keys with MakeKey, Plug and Pull
 * them, queue events, and call Reset to free the handles and clear all state.
 */
#include "tests/console/ukey/fake_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace faketoken {

namespace {

enum Kind { kDevice, kApplication, kContainer };

struct Handle {
    Kind kind;
    std::string device;
};

// Membership is checked before the cast, so an unknown pointer is never dereferenced. A handle of
// the wrong kind also gives null.
Handle* Find(Token& t, void* h, Kind kind) {
    if (!t.handles.count(h)) return nullptr;
    auto* handle = static_cast<Handle*>(h);
    return handle->kind == kind ? handle : nullptr;
}

// This gives null for a null handle, a name with no entry, or a key that was pulled, since Pull
// keeps the entry and only clears present.
Key* Live(Token& t, const Handle* h) {
    if (!h) return nullptr;
    auto it = t.keys.find(h->device);
    if (it == t.keys.end() || !it->second.present) return nullptr;
    return &it->second;
}

// The handle belongs to the token until CloseHandleOf or Reset deletes it.
void* NewHandle(Token& t, Kind kind, const std::string& device) {
    auto* h = new Handle{kind, device};
    t.handles.insert(h);
    return h;
}

// Closing does not consult Live, so handles of a pulled key can still be closed. A second close of
// the same handle fails, because it has already been erased. A bad device handle gives
// SAR_INVALIDPARAMERR and any other bad handle gives SAR_INVALIDHANDLEERR.
ULONG CloseHandleOf(void* h, Kind kind) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    Handle* handle = Find(t, h, kind);
    if (!handle) return kind == kDevice ? SAR_INVALIDPARAMERR : SAR_INVALIDHANDLEERR;
    t.handles.erase(h);
    delete handle;
    return SAR_OK;
}

}  // namespace

Token& Get() {
    static Token token;
    return token;
}

// This frees every handle that is still open and puts the flags and the random-call count back to
// their starting values.
void Reset() {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (void* h : t.handles) delete static_cast<Handle*>(h);
    t.handles.clear();
    t.keys.clear();
    t.order.clear();
    t.events.clear();
    t.writes.clear();
    t.cancelled = false;
    t.realCrypto = false;
    t.randomCalls = 0;
}

// The base-info file is the raw bytes of a formatted UKeyBaseInfo, given the caller's role and
// holder. The eight other files are each kFormatWipeSize bytes of one fixed value.
Key MakeKey(const std::string& serial, uint32_t role, const std::string& holder) {
    Key key;
    key.serial = serial;
    // The fixed format time makes every made key's base info the same, apart from role and holder.
    keldor::UKeyBaseInfo info = keldor::FormattedBaseInfo("2026-01-02 03:04:05");
    info.role = role;
    keldor::SetFieldUtf8(info.holderId, holder);
    auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    key.files[keldor::kFileBaseInfo].assign(bytes, bytes + sizeof info);
    for (const char* file : {keldor::kFilePowerOn, keldor::kFileConfigure, keldor::kFileDmkComponent,
                             keldor::kFileAuth, keldor::kFileKeyBackup, keldor::kFileService,
                             keldor::kFileKeyCipher, keldor::kFileManager}) {
        key.files[file].assign(keldor::kFormatWipeSize, 0x5A);
    }
    return key;
}

// This replaces any key of that name and moves the name to the end of the order without
// duplicating it. With event false the key is simply there, with nothing queued.
void Plug(const std::string& name, Key key, bool event) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.keys[name] = std::move(key);
    t.order.erase(std::remove(t.order.begin(), t.order.end(), name), t.order.end());
    t.order.push_back(name);
    if (event) t.events.push_back({SKF_DEV_EVENT_INSERTED, {name}});
    t.cv.notify_all();
}

// The entry and its files stay, so StoredBaseInfo still reads a pulled key. operator[] creates an
// entry for an unknown name.
void Pull(const std::string& name) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.keys[name].present = false;
    t.order.erase(std::remove(t.order.begin(), t.order.end(), name), t.order.end());
    t.events.push_back({SKF_DEV_EVENT_REMOVED, {name}});
    t.cv.notify_all();
}

void QueueEvent(ULONG type, std::vector<std::string> names) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.events.push_back({type, std::move(names)});
    t.cv.notify_all();
}

// at() throws for an unknown name or a missing base-info file. A shorter file fills only the front
// of the info, and the rest stays zero.
keldor::UKeyBaseInfo StoredBaseInfo(const std::string& name) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    keldor::UKeyBaseInfo info{};
    const auto& bytes = t.keys.at(name).files.at(keldor::kFileBaseInfo);
    std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
    return info;
}

// This is the count of handles opened and not yet closed.
std::size_t OpenHandles() {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.handles.size();
}

}  // namespace faketoken

using faketoken::Get;
using faketoken::Token;

extern "C" {

// The list ends in a double NUL: the order {"K1","K2"} gives "K1\0K2\0\0", 7 bytes, and an empty
// order gives one NUL. A null buffer asks only for the size, and a short buffer gets the size back
// with SAR_BUFFER_TOO_SMALL.
ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::string list;
    for (const auto& name : t.order) list += name + '\0';
    list += '\0';
    if (!szNameList) {
        *pulSize = static_cast<ULONG>(list.size());
        return SAR_OK;
    }
    if (*pulSize < list.size()) {
        *pulSize = static_cast<ULONG>(list.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szNameList, list.data(), list.size());
    *pulSize = static_cast<ULONG>(list.size());
    return SAR_OK;
}

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    Token& t = Get();
    std::unique_lock<std::mutex> lock(t.mutex);
    // A cancel is checked before the queue, so it wins over queued events. It works once: the flag
    // is cleared and the waiter gets SAR_NOT_EVENTERR.
    t.cv.wait(lock, [&] { return t.cancelled || !t.events.empty(); });
    if (t.cancelled) {
        t.cancelled = false;
        return SAR_NOT_EVENTERR;
    }
    auto [type, names] = t.events.front();
    t.events.pop_front();
    std::string list;
    for (const auto& name : names) list += name + '\0';
    list += '\0';
    if (*pulDevNameLen < list.size()) return SAR_BUFFER_TOO_SMALL;
    std::memcpy(szDevName, list.data(), list.size());
    *pulDevNameLen = static_cast<ULONG>(list.size());
    *pulEvent = type;
    return SAR_OK;
}

ULONG SKF_CancelWaitForDevEvent(void) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.cancelled = true;
    t.cv.notify_all();
    return SAR_OK;
}

// failConnects counts down: with 2, the first two connects fail with SAR_FAIL and the third
// succeeds. A missing or pulled key gives SAR_DEVICE_REMOVED.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.keys.find(szName);
    if (it == t.keys.end() || !it->second.present) return SAR_DEVICE_REMOVED;
    if (it->second.failConnects > 0) {
        --it->second.failConnects;
        return SAR_FAIL;
    }
    *phDev = faketoken::NewHandle(t, faketoken::kDevice, szName);
    return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) { return faketoken::CloseHandleOf(hDev, faketoken::kDevice); }

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    faketoken::Key* key = faketoken::Live(t, faketoken::Find(t, hDev, faketoken::kDevice));
    if (!key) return SAR_INVALIDPARAMERR;
    // The struct is zeroed first, so a serial shorter than the field ends in NUL.
    std::memset(pDevInfo, 0, sizeof *pDevInfo);
    std::memcpy(pDevInfo->SerialNumber, key->serial.data(),
                std::min(key->serial.size(), sizeof pDevInfo->SerialNumber));
    return SAR_OK;
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto* dev = faketoken::Find(t, hDev, faketoken::kDevice);
    if (!faketoken::Live(t, dev)) return SAR_INVALIDPARAMERR;
    // Only the application named kUKeyApplication exists.
    if (std::string(szAppName) != keldor::kUKeyApplication) return SAR_APPLICATION_NOT_EXISTS;
    *phApplication = faketoken::NewHandle(t, faketoken::kApplication, dev->device);
    return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION h) { return faketoken::CloseHandleOf(h, faketoken::kApplication); }

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto* app = faketoken::Find(t, hApplication, faketoken::kApplication);
    faketoken::Key* key = faketoken::Live(t, app);
    if (!key) return SAR_INVALIDHANDLEERR;
    // The containers are the names UKeyContainerName gives for 0 up to containers-1. Any other
    // name gives SAR_FAIL.
    for (int i = 0; i < key->containers; ++i) {
        if (keldor::UKeyContainerName(i) == szContainerName) {
            *phContainer = faketoken::NewHandle(t, faketoken::kContainer, app->device);
            return SAR_OK;
        }
    }
    return SAR_FAIL;
}

ULONG SKF_CloseContainer(HCONTAINER h) { return faketoken::CloseHandleOf(h, faketoken::kContainer); }

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE* pbOutData, ULONG* pulOutLen) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    faketoken::Key* key = faketoken::Live(t, faketoken::Find(t, hApplication, faketoken::kApplication));
    if (!key) return SAR_INVALIDHANDLEERR;
    // pulOutLen is in/out: it holds the capacity on entry and is set to the requested size first,
    // so a caller with too small a buffer learns the size it needs.
    ULONG capacity = *pulOutLen;
    *pulOutLen = ulSize;
    if (capacity < ulSize) return SAR_BUFFER_TOO_SMALL;
    auto it = key->files.find(szFileName);
    if (it == key->files.end()) return SAR_FILE_NOT_EXIST;
    const auto& data = it->second;
    // Reads past the end are cut short: a 100-byte file read at offset 90 for 20 bytes gives 10,
    // and an offset at or past the end gives 0.
    ULONG n = ulOffset >= data.size() ? 0 : std::min<ULONG>(ulSize, static_cast<ULONG>(data.size() - ulOffset));
    std::memcpy(pbOutData, data.data() + ulOffset, n);
    *pulOutLen = n;
    return SAR_OK;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                    ULONG ulSize) {
    Token& t = Get();
    std::lock_guard<std::mutex> lock(t.mutex);
    faketoken::Key* key = faketoken::Live(t, faketoken::Find(t, hApplication, faketoken::kApplication));
    if (!key) return SAR_INVALIDHANDLEERR;
    // Every attempt is logged as name@offset+size, for example "X@0+16", whether or not it then
    // fails.
    t.writes.push_back(std::string(szFileName) + "@" + std::to_string(ulOffset) + "+" +
                       std::to_string(ulSize));
    // A nonzero failWrite is returned as the error. With failWriteFile empty it applies to every
    // file.
    if (key->failWrite && (key->failWriteFile.empty() || key->failWriteFile == szFileName)) {
        return key->failWrite;
    }
    auto it = key->files.find(szFileName);
    if (it == key->files.end()) return SAR_FILE_NOT_EXIST;
    auto& data = it->second;
    // Writes cannot grow a file, and any part beyond its size gives SAR_WRITEFILEERR.
    if (ulOffset + ulSize > data.size()) return SAR_WRITEFILEERR;
    std::memcpy(data.data() + ulOffset, pbData, ulSize);
    return SAR_OK;
}

ULONG SKF_CloseHandle(HANDLE) { return SAR_OK; }

// Enough of the key's cryptography for the login's failure paths: the device's signature always
// verifies, so a test can reach the checks that follow it.
ULONG SKF_GenRandom(DEVHANDLE, BYTE* pbRandom, ULONG ulRandomLen) {
    Token& t = Get();
    ++t.randomCalls;
    // Random bytes come from OpenSSL only with realCrypto set; otherwise every byte has one fixed
    // value, so outputs repeat between runs.
    if (t.realCrypto)
        RAND_bytes(pbRandom, static_cast<int>(ulRandomLen));
    else
        std::memset(pbRandom, 0x11, ulRandomLen);
    return SAR_OK;
}

ULONG SKF_DigestInit(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG, HANDLE* phHash) {
    // The hash handle is the address of a static and is never added to handles, so OpenHandles
    // does not count it and SKF_CloseHandle accepts it.
    static int digest;
    *phHash = &digest;
    return SAR_OK;
}

ULONG SKF_Digest(HANDLE, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    // With realCrypto the digest is a real SM3 through OpenSSL; otherwise it is 32 zero bytes.
    if (Get().realCrypto) {
        unsigned int len = 32;
        EVP_Digest(pbData, ulDataLen, pbHashData, &len, EVP_sm3(), nullptr);
        *pulHashLen = len;
        return SAR_OK;
    }
    std::memset(pbHashData, 0, 32);
    *pulHashLen = 32;
    return SAR_OK;
}

ULONG SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*) { return SAR_OK; }

// A fixed public key: enough for the registration to reach the device's answer.
ULONG SKF_GenECCKeyPair(HCONTAINER, ULONG, ECCPUBLICKEYBLOB* pBlob) {
    std::memset(pBlob, 0, sizeof *pBlob);
    pBlob->BitLen = 256;
    // Each coordinate fills the last 32 bytes of its field, with the leading bytes left zero.
    std::memset(pBlob->XCoordinate + 32, 0x44, 32);
    std::memset(pBlob->YCoordinate + 32, 0x55, 32);
    return SAR_OK;
}

}  // extern "C"
