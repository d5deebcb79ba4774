#include "console/ukey/ukey_monitor.h"

#include <cstring>
#include <string>
#include <vector>

#include "console/session/secure_exchange.h"
#include "console/ukey/role_file.h"

namespace keldor {

namespace {

// SKF_WaitForDevEvent's name buffer, and the first guess of SKF_EnumDev's list size.
constexpr ULONG kEventNamesSize = 1280;
constexpr ULONG kEnumGuess = 1024;

// The non-empty names of a NUL-separated list, at most the list's capacity of keys.
std::vector<std::string> SplitNames(const char* list, std::size_t size) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < size && names.size() < static_cast<std::size_t>(UKeyList::kMaxEntries)) {
        std::size_t len = strnlen(list + pos, size - pos);
        if (len == 0) break;  // the empty name ends the list
        names.emplace_back(list + pos, len);
        pos += len + 1;
    }
    return names;
}

}  // namespace

uint32_t OpenUKey(const char* deviceName, UKeyListEntry& out) {
    UKeyListEntry e;
    std::size_t nameLen = std::strlen(deviceName);
    // A name that does not fit its field could never be found again at removal.
    if (nameLen == 0 || nameLen >= sizeof e.deviceName) return SAR_NAMELENERR;
    std::memcpy(e.deviceName, deviceName, nameLen);

    uint32_t rv = SKF_ConnectDev(e.deviceName, &e.device);
    if (rv != SAR_OK) return rv;
    rv = SKF_GetDevInfo(e.device, &e.devInfo);
    if (rv == SAR_OK) {
        rv = SKF_OpenApplication(e.device, const_cast<LPSTR>(kUKeyApplication), &e.application);
    }
    if (rv != SAR_OK) {
        SKF_DisConnectDev(e.device);
        return rv;
    }
    rv = ReadBaseInfo(e.application, e.baseInfo);
    for (int i = 0; rv == SAR_OK && i < kUKeyContainers; ++i) {
        std::string name = UKeyContainerName(i);
        rv = SKF_OpenContainer(e.application, name.data(), &e.containers[i]);
        if (rv != SAR_OK) e.containers[i] = nullptr;
    }
    if (rv != SAR_OK) {
        CloseUKey(e);
        return rv;
    }
    out = e;
    return SAR_OK;
}

void CloseUKey(UKeyListEntry& e) {
    for (auto& container : e.containers) {
        if (container) SKF_CloseContainer(container);
        container = nullptr;
    }
    if (e.application) SKF_CloseApplication(e.application);
    e.application = nullptr;
    if (e.device) SKF_DisConnectDev(e.device);
    e.device = nullptr;
}

void ListPresentUKeys(UKeyList& list) {
    ULONG size = kEnumGuess;
    if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK || size <= 1) return;
    std::vector<char> names;
    uint32_t rv = SAR_BUFFER_TOO_SMALL;
    // The first size is an estimate; a short buffer is answered with the exact size.
    for (int attempt = 0; attempt < 2 && rv == SAR_BUFFER_TOO_SMALL; ++attempt) {
        names.assign(size + 1, '\0');
        rv = SKF_EnumDev(TRUE, names.data(), &size);
    }
    if (rv != SAR_OK) return;
    auto lock = list.Lock();
    for (const std::string& name : SplitNames(names.data(), names.size() - 1)) {
        if (list.Count() >= UKeyList::kMaxEntries) break;
        UKeyListEntry entry;
        if (OpenUKey(name.c_str(), entry) == SAR_OK) list.Append(entry);
    }
    list.adminIndex = -1;
}

bool HandleUKeyInserted(UKeyList& list, const char* deviceName) {
    auto lock = list.Lock();
    if (list.Count() >= UKeyList::kMaxEntries) return true;
    // A second insertion event for a key already listed would list it twice.
    if (list.Find(deviceName) >= 0) return true;
    UKeyListEntry entry;
    if (OpenUKey(deviceName, entry) != SAR_OK) return false;
    list.Append(entry);
    return true;
}

void HandleUKeyRemoved(UKeyList& list, SessionState& session, const char* deviceName) {
    auto lock = list.Lock();
    int index = list.Find(deviceName);
    if (index < 0) return;
    UKeyListEntry& entry = list.Entry(index);
    DEVINFO info{};
    if (SKF_GetDevInfo(entry.device, &info) == SAR_OK &&
        std::memcmp(info.SerialNumber, entry.devInfo.SerialNumber, sizeof info.SerialNumber) == 0) {
        return;  // the same key still answers: the event was about something else
    }
    if (index == list.adminIndex && entry.Role() == RoleCode(UKeyRole::Administrator)) {
        EndSecureSession(session);
    }
    CloseUKey(entry);
    list.RemoveAt(index);
}

UKeyMonitor::UKeyMonitor(UKeyList& list, SessionState& session, Notify notify,
                         UKeyMonitorOptions options)
    : list_(list), session_(session), notify_(std::move(notify)), options_(options) {}

UKeyMonitor::~UKeyMonitor() { Stop(); }

void UKeyMonitor::Start() {
    if (thread_.joinable()) return;
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
}

void UKeyMonitor::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    waitCv_.notify_all();
    // A cancel that comes just before the thread enters its wait is lost (the next wait starts
    // afresh), so cancel again until the thread is seen to end.
    std::unique_lock<std::mutex> lock(waitMutex_);
    while (running_) {
        lock.unlock();
        SKF_CancelWaitForDevEvent();
        lock.lock();
        waitCv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !running_.load(); });
    }
    lock.unlock();
    thread_.join();
}

bool UKeyMonitor::Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    return !waitCv_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void UKeyMonitor::Run() {
    ListPresentUKeys(list_);
    ++passes_;
    if (notify_) notify_();

    std::vector<char> names(kEventNamesSize + 1);
    while (!stop_) {
        std::fill(names.begin(), names.end(), '\0');
        ULONG size = kEventNamesSize;
        ULONG event = 0;
        uint32_t rv = SKF_WaitForDevEvent(names.data(), &size, &event);
        if (stop_) break;
        if (rv != SAR_OK) {
            if (!Pause(options_.retryPause)) break;
            continue;
        }
        if (!Pause(options_.settle)) break;
        std::vector<std::string> unopened;
        for (const std::string& name : SplitNames(names.data(), kEventNamesSize)) {
            if (event == SKF_DEV_EVENT_INSERTED) {
                if (!HandleUKeyInserted(list_, name.c_str())) unopened.push_back(name);
            } else if (event == SKF_DEV_EVENT_REMOVED) {
                HandleUKeyRemoved(list_, session_, name.c_str());
            }
        }
        // A key whose first answers failed would otherwise stay unlisted until it is plugged in
        // again; one that is really broken costs a few settles.
        for (int attempt = 0; attempt < options_.openRetries && !unopened.empty(); ++attempt) {
            if (!Pause(options_.settle)) break;
            std::erase_if(unopened, [this](const std::string& name) { return HandleUKeyInserted(list_, name.c_str()); });
        }
        if (stop_) break;
        ++passes_;
        if (notify_) notify_();
    }
    std::lock_guard<std::mutex> lock(waitMutex_);
    running_ = false;
    waitCv_.notify_all();
}

}  // namespace keldor
