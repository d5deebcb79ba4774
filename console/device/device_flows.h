// The machine itself: its host service settings and the restart that makes them take effect, its
// clock, the four diagnostics commands, and the export and clearing of its log. Everything the
// person sees goes through the Ui port; the dialogs only read their fields and call these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/commands/commands_device.h"
#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::device {

// A write, flush, sync, close or rename of a file that failed.
inline constexpr uint32_t kStatusFileWriteFailed = 0xD0000061;

// ---- host service settings ----

// What a change needs before it takes effect.
inline constexpr int kRestartNone = 0;
inline constexpr int kRestartDevice = 1;       // the cipher machine
inline constexpr int kRestartHostService = 2;  // its host service

// Communication modes of the host service.
inline constexpr int kModePlain = 0;
inline constexpr int kModeCipher = 1;

// The host service settings as the console knows them. The address fields, the port and the
// client access control are never edited: they go back to the device exactly as it gave them.
struct HostSettings {
    cmd::HostPortConfig config;  // gateway "" when the device has none
    std::optional<int> mode;     // unknown when it could not be read
};

// The host dialog's memory: the settings last read from or written to the device.
struct HostConfigState {
    bool loaded = false;
    HostSettings reference;
};

// Opening "主机端口属性": reads the settings and the communication mode and writes what it got.
HostConfigState ReadHostConfig(UiPort& ui, SessionState& s);

// The visible fields of the host dialog as the person left them.
struct HostConfigForm {
    std::string keepAlive;     // the number fields' texts
    std::string headerLength;
    uint32_t encoding = 0;     // 1 ASCII, 2 EBCDIC; 0 when nothing is chosen
    std::optional<int> mode;   // nothing chosen: no mode is sent
};

// "重置": checks the fields, sends the mode and the settings, and says which restart the change
// needs (kRestart*); kRestartNone also when anything failed or nothing changed. The state's
// reference moves to the new settings only once the device took them.
int ResetHostConfig(UiPort& ui, SessionState& s, HostConfigState& state, const HostConfigForm& form);

// The first line of the restart dialog after a change of settings, and its second by kind.
inline constexpr char kHostResetSucceeded[] = "重置设备主机服务端口属性成功！";
std::string RestartSecondLine(int kind);
// "立即重启" of the restart dialog.
void RestartNow(UiPort& ui, SessionState& s, int kind);
// "稍候手动重启".
void RestartLater(UiPort& ui);

// ---- the clock ----

// Opening "设备时间": the machine's time, or nullopt when it could not be read (the dialog then
// shows the workstation's).
std::optional<cmd::DeviceTime> ReadDeviceTime(UiPort& ui, SessionState& s);
// "重置": true when the machine took the time (the dialog closes).
bool ResetDeviceTime(UiPort& ui, SessionState& s, const cmd::DeviceTime& time);

// ---- diagnostics ----

void ShowDeviceBaseInfo(UiPort& ui, SessionState& s);
void RunSelfTest(UiPort& ui, SessionState& s);
void ShowServiceStatus(UiPort& ui, SessionState& s);
void ShowResourceUsage(UiPort& ui, SessionState& s);

// The lines of a successful reply, for the commands above and for pictures of them.
void ReportBaseInfo(UiPort& ui, const cmd::DeviceBaseInfo& info);
void ReportSelfTest(UiPort& ui, const std::array<uint32_t, 5>& results);
void ReportServiceStatus(UiPort& ui, const cmd::ServiceStatus& status);
// 0 or kStatusBadDigits when a field is not a decimal number.
uint32_t ReportResourceUsage(UiPort& ui, const cmd::ResourceUsage& usage);

// ---- the device log ----

// The only category offered ("错误日志" at position 0).
inline constexpr int kErrorLogCategory = 1;
inline constexpr uint32_t kLogChunkSize = 2000;
inline constexpr std::size_t kMaxLogPathChars = 255;

// The browse button: the save dialog for a log file.
bool ChooseLogFile(UiPort& ui, std::string* path);
// "导出": copies the machine's log of the category into the file at path. Returns the status.
uint32_t ExportDeviceLog(UiPort& ui, SessionState& s, int category, const std::string& path);
// "清除日志": asks, then clears.
void ClearDeviceLog(UiPort& ui, SessionState& s);

}  // namespace keldor::device
