// Devices: listing, connecting, device information, locks, raw transmit, device authentication,
// random numbers and device events.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "skf/device/events.h"
#include "skf/device/locks.h"
#include "skf/device/registry.h"
#include "skf/device/settings.h"
#include "skf/interface/api.h"
#include "skf/interface/common.h"

namespace ukeylink::api {

namespace {

constexpr std::size_t kEnumListBuffer = 4096;
constexpr std::size_t kEventListBuffer = 2048;

// An event whose names did not fit the caller's buffer waits here for the next call, so that
// asking again with a larger buffer gets it instead of losing it.
std::mutex g_pending_mutex;
std::string g_pending_list;
ULONG g_pending_event = 0;

ULONG hand_over(const std::string& list, ULONG event, LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    *pulEvent = event;
    if (!szDevName || *pulDevNameLen < list.size()) {
        *pulDevNameLen = static_cast<ULONG>(list.size());
        g_pending_list = list;
        g_pending_event = event;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szDevName, list.data(), list.size());
    *pulDevNameLen = static_cast<ULONG>(list.size());
    g_pending_list.clear();
    g_pending_event = 0;
    return SAR_OK;
}

void fill_devinfo(const Bytes& answer, DEVINFO* info) {
    uint8_t raw[288] = {};
    // A token may answer 9000 with no data at all: nothing to copy then.
    if (!answer.empty()) std::memcpy(raw, answer.data(), std::min<std::size_t>(answer.size(), sizeof raw));
    std::memset(info, 0, sizeof *info);
    info->Version.major = raw[0];
    info->Version.minor = raw[1];
    std::memcpy(info->Manufacturer, raw + 4, 64);
    std::memcpy(info->Issuer, raw + 68, 64);
    std::memcpy(info->Label, raw + 132, 32);
    std::memcpy(info->SerialNumber, raw + 164, 32);
    info->HWVersion.major = raw[196];
    info->HWVersion.minor = raw[197];
    info->FirmwareVersion.major = raw[198];
    info->FirmwareVersion.minor = raw[199];
    // The capability words are the token's bytes as stored.
    std::memcpy(&info->AlgSymCap, raw + 200, 4);
    std::memcpy(&info->AlgAsymCap, raw + 204, 4);
    std::memcpy(&info->AlgHashCap, raw + 208, 4);
    std::memcpy(&info->DevAuthAlgId, raw + 212, 4);
    info->TotalSpace = get32(raw + 216);
    info->FreeSpace = get32(raw + 220);
    const uint32_t n = get16(raw + 224);
    info->MaxBufferSize = n > 32 ? n - 32 : 0;
    info->MaxECCBufferSize = n > 101 ? n - 101 : 0;
}

ULONG get_dev_info(const device_handle* dev, Bytes* answer) {
    CommandArgs args;
    args.max_answer = 288;
    return command(dev, Cmd::GetDevInfo, {}, answer, args);
}

// Gives back the reader lock for a handle: every hold when the handle took it (whichever thread
// did), else the calling thread's own holds. False when another thread still holds it.
bool unlock_reader(zq_mutex& lock, bool taken_by_handle) {
    if (taken_by_handle) {
        lock.release_everyone();
        return true;
    }
    lock.release_all();
    return lock.hold_count() == 0;
}

// Giving back a reader lock drops every hold on it: no handle of that device holds it any more.
void forget_lock_holds(uint64_t device_id) {
    for (auto& handle : device_handles())
        if (handle->device_id == device_id) handle->lock_holds = 0;
}

device_handle* connected_device(HANDLE h) {
    device_handle* dev = find_device(h);
    return dev && dev->connected ? dev : nullptr;
}

}  // namespace

ULONG EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    const int readers = refresh_and_purge();
    if (readers == 0) {
        *pulSize = 0;
        return SAR_OK;
    }
    if (!szNameList) {
        // Never less than the list: readers' names are often longer than 30 characters, and a
        // caller that allocates what it is told must get the list on its next call. Every name
        // listed is a reader's, so their sum bounds it without asking each token.
        std::size_t bound = 1;
        for (device_winscard* device : process_state().registry.devices()) bound += device->device_name().size() + 1;
        *pulSize = static_cast<ULONG>(std::max<std::size_t>(static_cast<std::size_t>(readers) * 32 + 2, bound));
        return SAR_OK;
    }
    const std::string names = list_tokens(-1, kEnumListBuffer - 1);
    if (names.empty()) {
        if (*pulSize > 0) szNameList[0] = '\0';
        *pulSize = 0;
        return SAR_OK;
    }
    std::string list = names;
    list.push_back('\0');
    return deliver(reinterpret_cast<const uint8_t*>(list.data()), list.size(), reinterpret_cast<BYTE*>(szNameList),
                   pulSize);
}

ULONG ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    std::string_view name;
    if (!phDev || !text_arg(szName, 255, &name)) return SAR_INVALIDPARAMERR;
    ProcessState& state = process_state();
    device_winscard* device = state.registry.find(std::string(name));
    if (!device) {
        refresh_and_purge();
        (void)list_tokens(-1, kEnumListBuffer - 1);
        device = state.registry.find(std::string(name));
    }
    if (!device) return SAR_DEVICE_REMOVED;
    if (device->connect() != 0) return SAR_DEVICE_REMOVED;
    auto handle = std::make_unique<device_handle>();
    handle->name = std::string(name);
    handle->device_id = device->id();
    Bytes info;
    if (ULONG rv = get_dev_info(handle.get(), &info)) return rv;
    apply_device_info(info, handle.get());
    handle->connected = true;
    *phDev = handle.get();
    device_handles().push_back(std::move(handle));
    return SAR_OK;
}

ULONG DisConnectDev(DEVHANDLE hDev) {
    device_handle* dev = find_device(hDev);
    if (!dev) return SAR_INVALIDPARAMERR;
    // A lock this handle took goes with it; one that another handle holds in another thread is
    // not this handle's to give back.
    if (device_winscard* device = process_state().registry.find_id(dev->device_id)) {
        const bool taken = dev->lock_holds > 0;
        (void)unlock_reader(*device->reader_lock(), taken);
        if (taken) forget_lock_holds(dev->device_id);
    }
    remove_from(device_handles(), dev);
    return SAR_OK;
}

ULONG GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    std::string_view name;
    if (!pulDevState || !text_arg(szDevName, 255, &name)) return SAR_INVALIDPARAMERR;
    device_sc_manager& registry = process_state().registry;
    device_winscard* device = registry.find(std::string(name));
    if (!device) {
        // No purge: a removed device stays for the wait to report.
        registry.refresh(nullptr, nullptr, filter_list());
        device = registry.find(std::string(name));
    }
    *pulDevState = DEV_ABSENT_STATE;
    if (!device) return SAR_OK;
    if (!device->connected() && device->connect() != 0) return SAR_OK;
    Bytes answer;
    CommandArgs args;
    args.max_answer = 4;
    if (run_command(device->id(), Cmd::GetFSMaxCap, {}, &answer, args) == kCmdOk && answer.size() == 4 &&
        get32(answer.data()) != 0)
        *pulDevState = DEV_PRESENT_STATE;
    return SAR_OK;
}

ULONG SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    device_handle* dev = connected_device(hDev);
    std::string_view label;
    if (!dev || !text_arg(szLabel, 31, &label)) return SAR_INVALIDPARAMERR;
    return command(dev, Cmd::SetLabel, Bytes(label.begin(), label.end()));
}

ULONG GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    device_handle* dev = find_device(hDev);
    if (!dev || !pDevInfo) return SAR_INVALIDPARAMERR;
    Bytes info;
    if (ULONG rv = get_dev_info(dev, &info)) return rv;
    fill_devinfo(info, pDevInfo);
    return SAR_OK;
}

ULONG LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    std::shared_ptr<zq_mutex> lock;
    {
        // Only the lookup is guarded: the wait itself may be long and must not stop other calls.
        zq_auto_mutex guard;
        device_handle* dev = find_device(hDev);
        if (!dev) return SAR_INVALIDPARAMERR;
        device_winscard* device = process_state().registry.find_id(dev->device_id);
        if (!device) return SAR_DEVICE_REMOVED;
        lock = device->reader_lock();
    }
    const int timeout = ulTimeOut > 0x7FFFFFFF ? -1 : static_cast<int>(ulTimeOut);
    if (!lock->acquire(timeout)) return SAR_TIMEOUTERR;
    {
        zq_auto_mutex guard;
        if (device_handle* dev = find_device(hDev)) {
            ++dev->lock_holds;
            return SAR_OK;
        }
    }
    // The handle was disconnected while we waited: the lock goes with it.
    lock->release();
    return SAR_INVALIDPARAMERR;
}

ULONG UnlockDev(DEVHANDLE hDev) {
    std::shared_ptr<zq_mutex> lock;
    bool taken = false;
    {
        zq_auto_mutex guard;
        device_handle* dev = find_device(hDev);
        if (!dev) return SAR_INVALIDPARAMERR;
        taken = dev->lock_holds > 0;
        if (taken) forget_lock_holds(dev->device_id);
        device_winscard* device = process_state().registry.find_id(dev->device_id);
        if (!device) return SAR_OK;  // purged: its lock went with it
        lock = device->reader_lock();
    }
    // Never SAR_OK while the lock stays held.
    return unlock_reader(*lock, taken) ? SAR_OK : SAR_FAIL;
}

ULONG Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
    device_handle* dev = connected_device(hDev);
    if (!dev || !pbCommand || ulCommandLen < 4 || !pulDataLen) return SAR_INVALIDPARAMERR;
    if (!pbData) {
        // Asking for the size must not run the command: the caller would run it twice. Any
        // answer fits the largest one a reader hands back.
        *pulDataLen = static_cast<ULONG>(kResponseBuffer);
        return SAR_OK;
    }
    device_winscard* device = process_state().registry.find_id(dev->device_id);
    if (!device) return SAR_FAIL;
    if (device->send(pbCommand, ulCommandLen) != 0) return SAR_FAIL;
    uint8_t answer[kResponseBuffer];
    std::size_t length = 0;
    if (device->receive(answer, sizeof answer, &length) != 0) return SAR_FAIL;
    const ULONG rv = deliver(answer, length, pbData, pulDataLen);
    Wipe(answer, sizeof answer);
    return rv;
}

ULONG DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    device_handle* dev = connected_device(hDev);
    if (!dev || !pbAuthData || ulLen == 0 || ulLen > 255) return SAR_INVALIDPARAMERR;
    Bytes wire(pbAuthData, pbAuthData + ulLen);
    const int rc = run_command(dev->device_id, Cmd::DevAuth, wire, nullptr);
    Wipe(wire.data(), wire.size());
    // 63Cx is a failed authentication with x tries left; it is reported as a SAR code like a
    // wrong PIN rather than as the bare number.
    const ULONG rv = sar_for_pin_result(rc, nullptr);
    if (rv == SAR_OK) dev->authenticated = true;
    return rv;
}

ULONG ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    device_handle* dev = connected_device(hDev);
    if (!dev || !pbKeyValue || ulKeyLen == 0 || ulKeyLen > 255) return SAR_INVALIDPARAMERR;
    if (!dev->authenticated) return SAR_INVALIDHANDLEERR;
    Bytes wire(pbKeyValue, pbKeyValue + ulKeyLen);
    const int rc = run_command(dev->device_id, Cmd::ChangeDevAuthKeyEx, wire, nullptr);
    Wipe(wire.data(), wire.size());
    // Not a PIN: a 63Cx answer goes through the status-word table like any other word.
    return sar_for_result(rc);
}

ULONG GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    device_handle* dev = find_device(hDev);
    if (!dev || !pbRandom) return SAR_INVALIDPARAMERR;
    SecretBytes collected(ulRandomLen);
    std::size_t done = 0;
    while (done < ulRandomLen) {
        const std::size_t n = std::min<std::size_t>(1024, ulRandomLen - done);
        Bytes part;
        CommandArgs args;
        args.le = static_cast<int>(n);
        args.max_answer = n;
        if (ULONG rv = command(dev, Cmd::GenRandom, {}, &part, args)) return rv;
        if (part.size() != n) return SAR_GENRANDERR;
        std::memcpy(collected.data() + done, part.data(), n);
        Wipe(part.data(), part.size());
        done += n;
    }
    if (ulRandomLen) std::memcpy(pbRandom, collected.data(), ulRandomLen);
    return SAR_OK;
}

ULONG WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    if (!pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
    {
        std::lock_guard<std::mutex> hold(g_pending_mutex);
        if (!g_pending_list.empty()) {
            const std::string list = g_pending_list;
            const ULONG rv = hand_over(list, g_pending_event, szDevName, pulDevNameLen, pulEvent);
            // Kept for one more call only: a caller that never grows its buffer must not be
            // handed the same event for ever.
            g_pending_list.clear();
            return rv;
        }
    }
    {
        zq_auto_mutex guard;
        device_sc_manager& registry = process_state().registry;
        if (!registry.baseline_taken()) {
            if (registry.device_count() == 0 && !registry.looked()) {
                // A caller that never looked at the tokens takes those present at its first wait
                // as the baseline, not as events. One that looked and found none learns of a
                // token that came since then as an insertion: it would otherwise never hear of it.
                int removed = 0, arrived = 0;
                registry.refresh(&removed, &arrived, filter_list());
                if (arrived) (void)list_tokens(kStateArrived, kEventListBuffer - 1);
            }
            registry.take_baseline();
        }
    }
    EventQueue& queue = event_queue();
    const uint64_t since = queue.enter();
    // A card just put in may not answer yet (still powering up behind its reader): its arrival
    // stays due and this wait looks again a few times rather than leave it to the next change.
    int arrivalRetries = 0;
    constexpr int kArrivalRetries = 25;
    struct Leave {
        ~Leave() { event_queue().leave(); }
    } leave;
    for (;;) {
        ensure_watch_thread();
        const DevEvent event = queue.wait(since);
        std::this_thread::sleep_for(std::chrono::milliseconds(settings().event_settle_ms.load()));
        if (event.event == kEventEnded) return SAR_NOT_EVENTERR;
        std::string list;
        ULONG reported = 0;
        {
            zq_auto_mutex guard;
            device_sc_manager& registry = process_state().registry;
            // The card left this reader, whatever the reader shows by now: a card put back in
            // the meantime is a new one (reset, logged out) and its device a new device.
            if (event.event == kEventRemoved && !event.reader.empty())
                if (device_winscard* device = registry.find(event.reader)) registry.mark_removed(device);
            registry.refresh(nullptr, nullptr, filter_list());
            // Removals and arrivals stay due until a wait of their own kind reports them, so that
            // changes that overlap are all reported, each in the order of its event.
            if (event.event == kEventRemoved) {
                for (const std::string& name : registry.take_removals(kEventListBuffer - 1)) {
                    list += name;
                    list.push_back('\0');
                }
                reported = kEventRemoved;
                // A card that came back while its removal was due has had its insertion event
                // already: the next wait reports it.
                if (!list.empty() && !registry.unreported_arrivals().empty())
                    event_queue().post({kEventInserted, {}});
            } else if (event.event == kEventInserted) {
                std::vector<uint64_t> ids, listed;
                for (device_winscard* device : registry.unreported_arrivals()) ids.push_back(device->id());
                list = list_tokens(ids, kEventListBuffer - 1, &listed);
                for (uint64_t id : listed)
                    if (device_winscard* device = registry.find_id(id)) device->set_arrival_reported(true);
                reported = kEventInserted;
                if (listed.size() < ids.size() && arrivalRetries < kArrivalRetries) {
                    ++arrivalRetries;
                    event_queue().post({kEventInserted, event.reader});
                }
            }
        }
        if (list.empty()) continue;  // nothing new behind this change: swallowed
        list.push_back('\0');
        std::lock_guard<std::mutex> hold(g_pending_mutex);
        return hand_over(list, reported, szDevName, pulDevNameLen, pulEvent);
    }
}

ULONG CancelWaitForDevEvent() {
    cancel_watch_thread();
    return SAR_OK;
}

}  // namespace ukeylink::api
