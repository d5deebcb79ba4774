/*
 * Reads and sets the machine's clock through the clock command builders, writing each outcome as
 * an entry line in the output, followed on success by a detail line with the time.
 */
#include "console/device/device_flows.h"
#include "console/device/device_text.h"

namespace keldor::device {

namespace {

std::string TimeLine(const cmd::DeviceTime& t) {
    return Printf("当前设备时间: %04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

// A failed read goes only to the output, with no message box, because the dialog still opens and
// shows the workstation's time instead.
std::optional<cmd::DeviceTime> ReadDeviceTime(UiPort& ui, SessionState& s) {
    cmd::DeviceTime t;
    if (uint32_t rv = cmd::GetDeviceTime(s, &t); rv != 0) {
        ui.OutputLine(FailedEntry("获取设备当前时间", rv), OutputKind::Entry);
        return std::nullopt;
    }
    ui.OutputLine("【获取设备当前时间，成功】", OutputKind::Entry);
    ui.OutputLine(TimeLine(t), OutputKind::Detail);
    return t;
}

bool ResetDeviceTime(UiPort& ui, SessionState& s, const cmd::DeviceTime& time) {
    if (uint32_t rv = cmd::SetDeviceTime(s, time); rv != 0) {
        std::string text = FailedEntry("重置设备当前时间", rv);
        ui.OutputLine(text, OutputKind::Entry);
        ui.ShowMessage(text, UiIcon::Error);
        return false;
    }
    ui.OutputLine("【重置设备当前时间，成功】", OutputKind::Entry);
    // The line shows the time that was sent, not a time read back from the machine.
    ui.OutputLine(TimeLine(time), OutputKind::Detail);
    ui.ShowMessage("重置设备当前时间，成功", UiIcon::Information);
    return true;
}

}  // namespace keldor::device
