// PINs, applications, files, containers and certificates.
#include <cstring>

#include "skf/commands/pin_protection.h"
#include "skf/crypto/soft_crypto.h"
#include "skf/device/registry.h"
#include "skf/interface/api.h"
#include "skf/interface/common.h"

namespace ukeylink::api {

namespace {

// Limit passed to text_arg for each PIN argument of the PIN calls here. It is wider than the 16
// bytes an application record gives each PIN.
constexpr std::size_t kMaxPin = 64;

// Fetches 16 bytes of challenge for one PIN exchange. A too-long-command result is reported as
// SAR_GENRANDERR, and every other result goes through the shared mapping.
ULONG challenge(const device_handle* dev, uint8_t out[16]) {
    const int rc = get_challenge(dev->device_id, out);
    if (rc == kCmdTooLong) return SAR_GENRANDERR;
    return sar_for_result(rc);
}

// Each verification asks for its own challenge and builds the PIN data from it, so a challenge
// serves a single command. The data is wiped after the exchange whatever the result. The logged-in
// flag is set only on SAR_OK; a failure leaves an earlier login as it was.
ULONG verify_pin(const Found& f, ULONG type, std::string_view pin, ULONG* retry) {
    uint8_t chal[16];
    if (ULONG rv = challenge(f.device, chal)) return rv;
    Bytes data = verify_pin_data(f.app->id, pin, chal);
    CommandArgs args;
    args.p2 = static_cast<int>(type);
    const int rc = run_command(f.device->device_id, Cmd::VerifyPin, data, nullptr, args);
    Wipe(data.data(), data.size());
    const ULONG rv = sar_for_pin_result(rc, retry);
    if (rv == SAR_OK) f.app->logged_in = true;
    return rv;
}

// A p2 below zero keeps the default P2 of CommandArgs, as UnblockPIN does by passing -1. ChangePIN
// passes the PIN type here instead.
ULONG send_new_pin(const Found& f, Cmd c, int p2, std::string_view authorising, std::string_view new_pin,
                   ULONG* retry) {
    uint8_t chal[16];
    if (ULONG rv = challenge(f.device, chal)) return rv;
    Bytes data = new_pin_data(f.app->id, authorising, new_pin, chal);
    CommandArgs args;
    if (p2 >= 0) args.p2 = p2;
    const int rc = run_command(f.device->device_id, c, data, nullptr, args);
    Wipe(data.data(), data.size());
    return sar_for_pin_result(rc, retry);
}

// The 80-byte application record.
Bytes application_record(std::string_view name, std::string_view admin_pin, DWORD admin_tries,
                         std::string_view user_pin, DWORD user_tries, DWORD rights) {
    // Byte offsets: name 0-31, admin PIN 32-47, admin tries 48-51, user PIN 52-67, user tries
    // 68-71, rights 72-75, and 76-79 stay zero. The callers' text_arg limits of 31 and 16 size the
    // copies for these fields. The zero fill leaves every byte after a short name or PIN as zero.
    Bytes r(80, 0);
    std::memcpy(r.data(), name.data(), name.size());
    std::memcpy(r.data() + 32, admin_pin.data(), admin_pin.size());
    // Most significant byte first: 10 admin tries are stored as 00 00 00 0A at bytes 48-51.
    r[48] = static_cast<uint8_t>(admin_tries >> 24);
    r[49] = static_cast<uint8_t>(admin_tries >> 16);
    r[50] = static_cast<uint8_t>(admin_tries >> 8);
    r[51] = static_cast<uint8_t>(admin_tries);
    std::memcpy(r.data() + 52, user_pin.data(), user_pin.size());
    r[68] = static_cast<uint8_t>(user_tries >> 24);
    r[69] = static_cast<uint8_t>(user_tries >> 16);
    r[70] = static_cast<uint8_t>(user_tries >> 8);
    r[71] = static_cast<uint8_t>(user_tries);
    // Big-endian like every other integer on the wire.
    r[72] = static_cast<uint8_t>(rights >> 24);
    r[73] = static_cast<uint8_t>(rights >> 16);
    r[74] = static_cast<uint8_t>(rights >> 8);
    r[75] = static_cast<uint8_t>(rights);
    return r;
}

// These are the only create-file rights accepted. Any other value fails the call before a record
// is built.
bool valid_rights(DWORD r) { return r == 0 || r == 1 || r == 0x10 || r == 0x11 || r == 0xFF; }

// The answer must carry at least 10 bytes, with the application id in bytes 8 and 9. The
// application object is owned by the device's list, and the caller receives a raw pointer that is
// valid until that entry is removed.
ULONG open_application(device_handle* dev, std::string_view name, HAPPLICATION* out) {
    Bytes answer;
    CommandArgs args;
    args.max_answer = 10;
    if (ULONG rv = command(dev, Cmd::OpenApplication, Bytes(name.begin(), name.end()), &answer, args)) return rv;
    if (answer.size() < 10) return SAR_FAIL;
    auto app = std::make_unique<application>();
    app->name = std::string(name);
    app->id = static_cast<uint16_t>(get16(answer.data() + 8));
    *out = app.get();
    dev->applications.push_back(std::move(app));
    return SAR_OK;
}

// Checks the same arguments for create and update. The record holds both PINs, so each path wipes
// it before returning.
ULONG create_or_update(bool update, DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD admin_tries,
                       LPSTR szUserPin, DWORD user_tries, DWORD rights, HAPPLICATION* phApplication) {
    device_handle* dev = find_device(hDev);
    std::string_view name, admin, user;
    if (!dev || !dev->connected || !phApplication || !text_arg(szAppName, 31, &name) ||
        !text_arg(szAdminPin, 16, &admin) || !text_arg(szUserPin, 16, &user) || !valid_rights(rights))
        return SAR_INVALIDPARAMERR;
    Bytes record = application_record(name, admin, admin_tries, user, user_tries, rights);
    ULONG rv;
    // Create path: the record is wiped right after the create command, before the open that
    // follows it.
    if (!update) {
        rv = command(dev, Cmd::CreateApplication, record);
        Wipe(record.data(), record.size());
        if (rv) return rv;
        return open_application(dev, name, phApplication);
    }
    // Update path: opens the application first, because the update command needs the application
    // id in front of the record.
    HAPPLICATION opened = nullptr;
    rv = open_application(dev, name, &opened);
    if (rv == SAR_OK) {
        auto* app = static_cast<application*>(opened);
        Bytes data;
        put_app(data, app->id);
        data.insert(data.end(), record.begin(), record.end());
        rv = command(dev, Cmd::UpdateApplication, data);
        Wipe(data.data(), data.size());
        // After a failed update the opened handle is removed again, so the caller is never handed
        // a handle that the failed update left behind.
        if (rv)
            remove_from(dev->applications, app);
        else
            *phApplication = opened;
    }
    Wipe(record.data(), record.size());
    return rv;
}

// Example: offset 0xFFF0 with 16 bytes ends at exactly 0x10000 and passes, while 17 bytes would
// end at 0x10001 and is refused. The sum is taken in 64 bits, so a huge offset cannot wrap back
// under the limit.
ULONG check_offset(ULONG offset, ULONG size) {
    // The token's offsets are 16-bit: a larger one would silently wrap to another place.
    return static_cast<uint64_t>(offset) + size > 0x10000 ? SAR_INVALIDPARAMERR : SAR_OK;
}

// Shared by create and open. The answer must be exactly the two-byte container id. The container
// is owned by the application's list and keeps the application id for later commands.
ULONG open_container(const Found& f, Cmd c, std::string_view name, HCONTAINER* out) {
    Bytes data;
    put_app(data, f.app->id);
    data.insert(data.end(), name.begin(), name.end());
    Bytes answer;
    CommandArgs args;
    args.max_answer = 2;
    if (ULONG rv = command(f.device, c, data, &answer, args)) return rv;
    if (answer.size() != 2) return SAR_FAIL;
    auto con = std::make_unique<container>();
    con->name = std::string(name);
    con->id = static_cast<uint16_t>(get16(answer.data()));
    con->application_id = f.app->id;
    *out = con.get();
    f.app->containers.push_back(std::move(con));
    return SAR_OK;
}

}  // namespace

ULONG VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view pin;
    if (ulPINType > 1 || !text_arg(szPIN, kMaxPin, &pin)) return SAR_INVALIDPARAMERR;
    return verify_pin(f, ulPINType, pin, pulRetryCount);
}

ULONG ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view old_pin, new_pin;
    if (ulPINType > 1 || !text_arg(szOldPin, kMaxPin, &old_pin) || !text_arg(szNewPin, kMaxPin, &new_pin))
        return SAR_INVALIDPARAMERR;
    // The old PIN is verified first, so a wrong old PIN uses up a try and returns its retry count
    // without sending the change.
    if (ULONG rv = verify_pin(f, ulPINType, old_pin, pulRetryCount)) return rv;
    return send_new_pin(f, Cmd::ChangePin, static_cast<int>(ulPINType), old_pin, new_pin, pulRetryCount);
}

ULONG GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                 BOOL* pbDefaultPin) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    if (ulPINType > 1 || !pulMaxRetryCount || !pulRemainRetryCount) return SAR_INVALIDPARAMERR;
    Bytes data, answer;
    put_app(data, f.app->id);
    CommandArgs args;
    args.p2 = static_cast<int>(ulPINType);
    args.max_answer = 3;
    if (ULONG rv = command(f.device, Cmd::GetPinInfo, data, &answer, args)) return rv;
    // Any other answer length counts as a failure, and the output values are left untouched.
    if (answer.size() != 3) return SAR_FAIL;
    *pulMaxRetryCount = answer[0];
    *pulRemainRetryCount = answer[1];
    if (pbDefaultPin) *pbDefaultPin = answer[2] ? TRUE : FALSE;
    return SAR_OK;
}

ULONG UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view admin, user;
    if (!text_arg(szAdminPIN, kMaxPin, &admin) || !text_arg(szNewUserPIN, kMaxPin, &user)) return SAR_INVALIDPARAMERR;
    return send_new_pin(f, Cmd::UnblockPin, -1, admin, user, pulRetryCount);
}

ULONG RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataLen, ULONG* pulRetryCount) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    if (!pbData || ulDataLen == 0 || ulDataLen > 1024) return SAR_INVALIDPARAMERR;
    Bytes data;
    put_app(data, f.app->id);
    data.insert(data.end(), pbData, pbData + ulDataLen);
    // Goes through run_command rather than command so that the raw result can be turned into a
    // retry count.
    const int rc = run_command(f.device->device_id, Cmd::RemoteUnblockPin, data, nullptr);
    Wipe(data.data(), data.size());
    return sar_for_pin_result(rc, pulRetryCount);
}

ULONG ClearSecureState(HAPPLICATION hApplication) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    Bytes data;
    put_app(data, f.app->id);
    const ULONG rv = command(f.device, Cmd::ClearSecureState, data);
    if (rv == SAR_OK) f.app->logged_in = false;
    return rv;
}

ULONG CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                        LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                        HAPPLICATION* phApplication) {
    return create_or_update(false, hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                            dwCreateFileRights, phApplication);
}

ULONG UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                        LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                        HAPPLICATION* phApplication) {
    return create_or_update(true, hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                            dwCreateFileRights, phApplication);
}

ULONG EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    device_handle* dev = find_device(hDev);
    if (!dev || !dev->connected || !pulSize) return SAR_INVALIDPARAMERR;
    Bytes names;
    if (ULONG rv = enumerate(dev, Cmd::EnumApplication, {}, -1, -1, &names)) return rv;
    return deliver(names.data(), names.size(), reinterpret_cast<BYTE*>(szAppName), pulSize);
}

ULONG DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    device_handle* dev = find_device(hDev);
    std::string_view name;
    if (!dev || !dev->connected || !text_arg(szAppName, 31, &name)) return SAR_INVALIDPARAMERR;
    // Authentication is checked only after the parameters pass.
    if (!dev->authenticated) return SAR_INVALIDHANDLEERR;
    if (ULONG rv = command(dev, Cmd::DeleteApplication, Bytes(name.begin(), name.end()))) return rv;
    // Drops every cached handle with that name, not only one of them.
    std::erase_if(dev->applications, [&](const auto& a) { return a->name == name; });
    return SAR_OK;
}

ULONG OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    device_handle* dev = find_device(hDev);
    std::string_view name;
    if (!dev || !dev->connected || !phApplication || !text_arg(szAppName, 31, &name)) return SAR_INVALIDPARAMERR;
    return open_application(dev, name, phApplication);
}

ULONG CloseApplication(HAPPLICATION hApplication) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    Bytes data;
    put_app(data, f.app->id);
    if (ULONG rv = command(f.device, Cmd::CloseApplication, data)) return rv;
    remove_from(f.device->applications, f.app);
    return SAR_OK;
}

ULONG CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                 ULONG ulWriteRights) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!text_arg(szFileName, 32, &name)) return SAR_INVALIDPARAMERR;
    // The name sits in a zero-filled 32-byte head, and the three values are appended after it,
    // making a 44-byte record.
    Bytes record(32, 0);
    std::memcpy(record.data(), name.data(), name.size());
    put32(record, ulFileSize);
    put32(record, ulReadRights);
    put32(record, ulWriteRights);
    CommandArgs args;
    // The 16-bit application id is split across the two parameters: id 0x0102 gives P1 0x01 and P2
    // 0x02.
    args.p1 = f.app->id >> 8;
    args.p2 = f.app->id & 0xFF;
    return command(f.device, Cmd::CreateFile, record, nullptr, args);
}

ULONG DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!text_arg(szFileName, 32, &name)) return SAR_INVALIDPARAMERR;
    CommandArgs args;
    args.p1 = f.app->id >> 8;
    args.p2 = f.app->id & 0xFF;
    return command(f.device, Cmd::DeleteFile, Bytes(name.begin(), name.end()), nullptr, args);
}

ULONG EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    Bytes names;
    if (ULONG rv = enumerate(f.device, Cmd::EnumFiles, {}, f.app->id >> 8, f.app->id & 0xFF, &names)) return rv;
    return deliver(names.data(), names.size(), reinterpret_cast<BYTE*>(szFileList), pulSize);
}

ULONG GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!pFileInfo || !text_arg(szFileName, 32, &name)) return SAR_INVALIDPARAMERR;
    Bytes answer;
    CommandArgs args;
    args.p1 = f.app->id >> 8;
    args.p2 = f.app->id & 0xFF;
    args.max_answer = 12;
    if (ULONG rv = command(f.device, Cmd::GetFileInfo, Bytes(name.begin(), name.end()), &answer, args)) return rv;
    if (answer.size() != 12) return SAR_FAIL;
    std::memset(pFileInfo, 0, sizeof *pFileInfo);
    std::memcpy(pFileInfo->FileName, name.data(), name.size());
    pFileInfo->FileSize = get32(answer.data());
    pFileInfo->ReadRights = get32(answer.data() + 4);
    pFileInfo->WriteRights = get32(answer.data() + 8);
    return SAR_OK;
}

ULONG ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
               ULONG* pulOutLen) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!pulOutLen || !text_arg(szFileName, 32, &name)) return SAR_INVALIDPARAMERR;
    // The required size is written before the room check, so a caller whose buffer is too small
    // learns ulSize together with SAR_BUFFER_TOO_SMALL.
    const ULONG room = *pulOutLen;
    *pulOutLen = ulSize;
    if (room < ulSize) return SAR_BUFFER_TOO_SMALL;
    // A zero-size read succeeds before pbOutData or the offset is checked.
    if (ulSize == 0) {
        *pulOutLen = 0;
        return SAR_OK;
    }
    if (!pbOutData) return SAR_INVALIDPARAMERR;
    if (ULONG rv = check_offset(ulOffset, ulSize)) return rv;
    // M bounds each chunk. A read shorter than M takes one command, and a longer read takes as
    // many full chunks of M as fit.
    const std::size_t m = static_cast<std::size_t>(f.device->max_command_data);
    std::size_t received = 0;
    // One read command carries the application id, the absolute offset, the chunk size, the name
    // length and the name. The answer is copied to the same place in the caller's buffer, and an
    // answer shorter than the chunk means the file has ended.
    auto read_chunk = [&](std::size_t offset, std::size_t size, std::size_t* got) -> ULONG {
        Bytes data, answer;
        put_app(data, f.app->id);
        put16(data, static_cast<uint32_t>(ulOffset + offset));
        put16(data, static_cast<uint32_t>(size));
        put16(data, static_cast<uint32_t>(name.size()));
        data.insert(data.end(), name.begin(), name.end());
        CommandArgs args;
        args.le = static_cast<int>(size);
        args.max_answer = size;
        if (ULONG rv = command(f.device, Cmd::ReadFile, data, &answer, args)) return rv;
        if (!answer.empty()) std::memcpy(pbOutData + offset, answer.data(), answer.size());  // 9000 alone: end of file
        *got = answer.size();
        return SAR_OK;
    };
    // Example with M = 1024: a 500-byte read is one command. A 2500-byte read asks for 1024 bytes
    // at offset 0 and 1024 at offset 1024, then 452 at offset 2048. If the second chunk returns
    // only 600 bytes, the loop stops with 1624 received and no tail is asked for.
    if (ulSize < m) {
        std::size_t got = 0;
        if (ULONG rv = read_chunk(0, ulSize, &got)) return rv;
        received = got;
    } else {
        bool short_answer = false;
        while (ulSize - received >= m) {
            std::size_t got = 0;
            if (ULONG rv = read_chunk(received, m, &got)) return rv;
            received += got;
            if (got < m) {
                short_answer = true;  // end of file
                break;
            }
        }
        // Asks only for the remainder below M, and only when every full chunk came back full.
        if (!short_answer && received < ulSize) {
            std::size_t got = 0;
            if (ULONG rv = read_chunk(received, ulSize - received, &got)) return rv;
            received += got;
        }
    }
    *pulOutLen = static_cast<ULONG>(received);
    return SAR_OK;
}

ULONG WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!text_arg(szFileName, 32, &name) || (ulSize && !pbData)) return SAR_INVALIDPARAMERR;
    // Writing zero bytes succeeds without checking the offset or sending anything.
    if (ulSize == 0) return SAR_OK;
    if (ULONG rv = check_offset(ulOffset, ulSize)) return rv;
    // M leaves 32 bytes of the token's command size for the fields around the data; those of a
    // WriteFile grow with the name (8 + its length), so a name longer than 24 bytes takes its
    // excess from the chunk instead of pushing the command past what the token accepts.
    const std::size_t overhead = 8 + name.size();
    std::size_t m = static_cast<std::size_t>(f.device->max_command_data);
    // Example: M = 1024 and a 30-byte name give an overhead of 38, so each chunk carries 1018
    // bytes, while a name of 24 bytes or fewer keeps chunks at the full 1024.
    if (overhead > 32) m -= overhead - 32;
    std::size_t done = 0;
    // Each chunk carries its own absolute offset, ulOffset plus what is already written.
    while (done < ulSize) {
        const std::size_t n = std::min<std::size_t>(m, ulSize - done);
        Bytes data;
        put_app(data, f.app->id);
        put16(data, static_cast<uint32_t>(ulOffset + done));
        put16(data, static_cast<uint32_t>(name.size()));
        data.insert(data.end(), name.begin(), name.end());
        put16(data, static_cast<uint32_t>(n));
        data.insert(data.end(), pbData + done, pbData + done + n);
        const ULONG rv = command(f.device, Cmd::WriteFile, data);
        // Wiped before the result is checked, so the data is cleared on failure too.
        Wipe(data.data(), data.size());
        if (rv) return rv;
        done += n;
    }
    return SAR_OK;
}

ULONG CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!phContainer || !text_arg(szContainerName, 39, &name)) return SAR_INVALIDPARAMERR;
    if (!f.app->logged_in) return SAR_USER_NOT_LOGGED_IN;
    return open_container(f, Cmd::CreateContainer, name, phContainer);
}

ULONG DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!text_arg(szContainerName, 127, &name)) return SAR_INVALIDPARAMERR;
    if (!f.app->logged_in) return SAR_USER_NOT_LOGGED_IN;
    Bytes data;
    put_app(data, f.app->id);
    data.insert(data.end(), name.begin(), name.end());
    if (ULONG rv = command(f.device, Cmd::DeleteContainer, data)) return rv;
    // Removes every cached handle of that name from the application.
    std::erase_if(f.app->containers, [&](const auto& c) { return c->name == name; });
    return SAR_OK;
}

ULONG OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    std::string_view name;
    if (!phContainer || !text_arg(szContainerName, 127, &name)) return SAR_INVALIDPARAMERR;
    return open_container(f, Cmd::OpenContainer, name, phContainer);
}

ULONG CloseContainer(HCONTAINER hContainer) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    Bytes data;
    put_app(data, f.app->id);
    // Identifies the container by the id from its open, after the application id.
    put16(data, f.con->id);
    if (ULONG rv = command(f.device, Cmd::CloseContainer, data)) return rv;
    remove_from(f.app->containers, f.con);
    return SAR_OK;
}

ULONG EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    const Found f = find_application(hApplication);
    if (!f.app) return SAR_INVALIDHANDLEERR;
    if (!pulSize) return SAR_INVALIDPARAMERR;
    Bytes data, names;
    put_app(data, f.app->id);
    if (ULONG rv = enumerate(f.device, Cmd::EnumContainers, data, -1, -1, &names)) return rv;
    return deliver(names.data(), names.size(), reinterpret_cast<BYTE*>(szContainerName), pulSize);
}

ULONG GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    Bytes data, answer;
    put_app(data, f.app->id);
    data.insert(data.end(), f.con->name.begin(), f.con->name.end());
    CommandArgs args;
    args.max_answer = 11;
    if (ULONG rv = command(f.device, Cmd::GetContainerInfo, data, &answer, args)) return rv;
    // An empty answer fails, and bytes after the first are not read.
    if (answer.empty()) return SAR_FAIL;
    // First byte of the container information: 0 empty, 1 RSA, 2 SM2.
    *pulContainerType = answer[0];
    return SAR_OK;
}

ULONG ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    Bytes data;
    put_app(data, f.app->id);
    put16(data, f.con->id);
    data.push_back(bSignFlag ? 1 : 0);
    put32(data, ulCertLen);
    // The certificate follows its length in the same command; it must fit one command.
    if (data.size() + ulCertLen > static_cast<std::size_t>(f.device->max_command_data) + 32) return SAR_INDATALENERR;
    data.insert(data.end(), pbCert, pbCert + ulCertLen);
    return command(f.device, Cmd::ImportCertificate, data);
}

ULONG ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    const Found f = find_container(hContainer);
    if (!f.con) return SAR_INVALIDHANDLEERR;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    Bytes data, answer;
    put_app(data, f.app->id);
    put16(data, f.con->id);
    CommandArgs args;
    // The sign flag travels in P1, not in the data.
    args.p1 = bSignFlag ? 1 : 0;
    if (ULONG rv = command(f.device, Cmd::ExportCertificate, data, &answer, args)) return rv;
    return deliver(answer.data(), answer.size(), pbCert, pulCertLen);
}

}  // namespace ukeylink::api
