/*
 * Runs the four diagnostics commands and turns their replies into output lines. Each command
 * function sends its request and passes a non-zero status to Failed, which writes one error entry
 * and one error box; otherwise it hands the reply to the matching Report function, which writes
 * the entry line and its detail lines. The Report functions take only a parsed reply, not the
 * session. Resource usage is the one report that can itself fail, when a percentage field is not
 * decimal.
 */
#include <cctype>
#include <cstdlib>

#include "console/device/device_flows.h"
#include "console/device/device_text.h"
#include "console/session/secure_exchange.h"

namespace keldor::device {

namespace {

// One box and one entry for a command that failed.
void Failed(UiPort& ui, const char* what, uint32_t status) {
    std::string text = FailedEntry(what, status);
    ui.OutputLine(text, OutputKind::Entry);
    ui.ShowMessage(text, UiIcon::Error);
}

// A percentage field: decimal text, blanks around it allowed; nullopt for anything else, so that
// an unreadable field is not shown as 0.00%.
std::optional<double> Percent(const std::string& text) {
    // Only spaces are trimmed, not tabs: for " 12.5 " the span is the four characters 12.5.
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    int digits = 0, dots = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++digits;
        } else if (text[i] == '.') {
            ++dots;
        } else {
            return std::nullopt;
        }
    }
    // A digit is required and at most one dot is allowed: ".5" and "7." pass, while "." and
    // "1.2.3" do not. Signs and exponents were already refused by the loop, so strtod reads the
    // whole span.
    if (digits == 0 || dots > 1) return std::nullopt;
    return std::strtod(text.substr(b, e - b).c_str(), nullptr);
}

// The machine's figures above 50% are shown at half their excess.
double Shown(double v) { return v > 50 ? 50 + (v - 50) * 0.5 : v; }

}  // namespace

void ReportBaseInfo(UiPort& ui, const cmd::DeviceBaseInfo& info) {
    ui.OutputLine("【获取设备基础信息，成功】", OutputKind::Entry);
    ui.OutputLine("设备主密钥校验值: " + info.dmkCheckValue, OutputKind::Detail);
    ui.OutputLine("主机服务版本号  : " + info.hostServiceVersion, OutputKind::Detail);
    ui.OutputLine("管理服务版本号  : " + info.managementVersion, OutputKind::Detail);
    ui.OutputLine("加密卡版本号    : " + info.cipherCardVersion, OutputKind::Detail);
}

void ShowDeviceBaseInfo(UiPort& ui, SessionState& s) {
    cmd::DeviceBaseInfo info;
    if (uint32_t rv = cmd::GetDeviceBaseInfo(s, &info); rv != 0) return Failed(ui, "获取设备基础信息", rv);
    cmd::GetDeviceBaseInfo2(s);  // asked for as the machine expects; its answer tells nothing
    ReportBaseInfo(ui, info);
    ui.ShowMessage("【获取设备基础信息，成功】", UiIcon::Information);
}

void ReportSelfTest(UiPort& ui, const std::array<uint32_t, 5>& results) {
    static const char* const kItems[5] = {"物理噪声源检测  : ", "SM2算法单元检测 : ", "SM3算法单元检测 : ",
                                          "SM4算法单元检测 : ", "密钥库完整性检测: "};
    ui.OutputLine("【设备自检，成功】", OutputKind::Entry);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Each non-zero item code is printed in hexadecimal after Failed!, the i-th code beside
        // the i-th label; a failed item does not make the command itself fail.
        std::string result = results[i] == 0 ? std::string("OK") : Printf("Failed! 0x%X", results[i]);
        ui.OutputLine(kItems[i] + result, OutputKind::Detail);
    }
}

void RunSelfTest(UiPort& ui, SessionState& s) {
    std::array<uint32_t, 5> results{};
    if (uint32_t rv = cmd::SelfTest(s, &results); rv != 0) return Failed(ui, "设备自检", rv);
    ReportSelfTest(ui, results);
}

void ReportServiceStatus(UiPort& ui, const cmd::ServiceStatus& st) {
    ui.OutputLine("【获取服务连接状态，完成】", OutputKind::Entry);
    // Any non-zero state is reported as not started, and the connection counts are then left out.
    if (st.state != 0) {
        ui.OutputLine("主机服务: 未启动", OutputKind::Detail);
        return;
    }
    ui.OutputLine("主机服务: 正常", OutputKind::Detail);
    ui.OutputLine(Printf("支持的最大连接数: %d", static_cast<int>(st.maxConnections)), OutputKind::Detail);
    ui.OutputLine(Printf("当前已使用连接数: %d", static_cast<int>(st.connectionsInUse)), OutputKind::Detail);
    ui.OutputLine(Printf("剩余可用连接数  : %d", static_cast<int>(st.maxConnections - st.connectionsInUse)),
                  OutputKind::Detail);
}

void ShowServiceStatus(UiPort& ui, SessionState& s) {
    cmd::ServiceStatus st;
    if (uint32_t rv = cmd::GetServiceStatus(s, &st); rv != 0) return Failed(ui, "获取服务连接状态", rv);
    ReportServiceStatus(ui, st);
    ui.ShowMessage("【获取服务连接状态，完成】", UiIcon::Information);
}

uint32_t ReportResourceUsage(UiPort& ui, const cmd::ResourceUsage& usage) {
    std::optional<double> cpu = Percent(usage.cpu);
    std::optional<double> memory = Percent(usage.memory);
    // Both fields are checked before any line is written, so an unreadable reply leaves no partial
    // report and ShowResourceUsage reports kStatusBadDigits as a failure.
    if (!cpu || !memory) return kStatusBadDigits;
    ui.OutputLine("【获取密码机资源占用信息，成功】", OutputKind::Entry);
    // A reading of 80 is shown as 50 + 30 × 0.5 = 65, printed as 65.00%; a reading of 40 stays
    // 40.00%.
    ui.OutputLine(Printf("内存占用率: %.2f%%", Shown(*memory)), OutputKind::Detail);
    ui.OutputLine(Printf("CPU占用率 : %.2f%%", Shown(*cpu)), OutputKind::Detail);
    return 0;
}

void ShowResourceUsage(UiPort& ui, SessionState& s) {
    cmd::ResourceUsage usage;
    uint32_t rv = cmd::GetResourceUsage(s, &usage);
    if (rv == 0) rv = ReportResourceUsage(ui, usage);
    // One Failed call covers both a command failure and an unreadable reply.
    if (rv != 0) Failed(ui, "获取密码机资源占用信息", rv);
}

}  // namespace keldor::device
