#include <cctype>

#include "console/device/device_flows.h"
#include "console/device/device_text.h"
#include "console/session/secure_exchange.h"

namespace keldor::device {

namespace {

const char* EncodingName(uint32_t encoding) { return encoding == 2 ? "EBCDIC" : "ASCII"; }

const char* ModeName(int mode) { return mode == kModeCipher ? "密文通讯" : "明文通讯"; }

// No gateway: the device marks it with a leading '*', and 0.0.0.0 means the same.
bool NoGateway(const std::string& g) { return g.empty() || g[0] == '*' || g == "0.0.0.0"; }

bool EmptyAddress(const std::string& a) { return a.empty() || a == "0.0.0.0"; }

// The number after the last '.' of a dotted address.
long LastPart(const std::string& a) {
    std::size_t dot = a.rfind('.');
    return std::strtol(a.c_str() + (dot == std::string::npos ? 0 : dot + 1), nullptr, 10);
}

// The check of a number field, with the standard refusals; nullopt once refused.
std::optional<uint32_t> Number(UiPort& ui, const std::string& text, long low, long high) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::size_t digits = b < e && (text[b] == '-' || text[b] == '+') ? b + 1 : b;
    bool number = digits < e;
    for (std::size_t i = digits; i < e; ++i) number = number && std::isdigit(static_cast<unsigned char>(text[i]));
    if (!number) {
        ui.ShowMessage("请输入一个整数。", UiIcon::Exclamation);
        return std::nullopt;
    }
    // More digits than any range here holds are simply out of range.
    long value = e - digits > 9 ? high + 1 : std::strtol(text.c_str() + digits, nullptr, 10);
    if (text[b] == '-') value = -value;
    if (value < low || value > high) {
        ui.ShowMessage(Printf("请输入一个 %ld 至 %ld 之间的整数。", low, high), UiIcon::Exclamation);
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

void SettingLines(UiPort& ui, const cmd::HostPortConfig& c) {
    ui.OutputLine(Printf("KEEP_ALIVE: %u", c.keepAlive), OutputKind::Detail);
    ui.OutputLine(Printf("消息头长  : %u", c.headerLength), OutputKind::Detail);
}

}  // namespace

HostConfigState ReadHostConfig(UiPort& ui, SessionState& s) {
    HostConfigState state;
    cmd::HostPortConfig c;
    if (uint32_t rv = cmd::GetHostPortConfig(s, &c); rv != 0) {
        ui.OutputLine(FailedEntry("获取设备主机服务端口属性", rv), OutputKind::Entry);
        return state;
    }
    ui.OutputLine("【获取设备主机服务端口属性，成功】", OutputKind::Entry);
    if (!c.gateway.empty() && c.gateway[0] == '*') c.gateway.clear();
    SettingLines(ui, c);
    if (c.encoding == 1 || c.encoding == 2) {
        ui.OutputLine(Printf("编码格式  : %s", EncodingName(c.encoding)), OutputKind::Detail);
    } else {
        ui.OutputLine(Printf("编码格式  : %u", c.encoding), OutputKind::Detail);
    }
    state.loaded = true;
    state.reference.config = c;

    // A mode that could not be read is left unknown rather than taken for plain: a "重置" would
    // otherwise switch a machine in cipher mode to plain without anyone choosing it.
    int mode = -1;
    uint32_t rv = cmd::HostCipherMode(s, std::nullopt, &mode);
    if (rv == 0 && mode != kModePlain && mode != kModeCipher) rv = kStatusMalformedReply;
    if (rv != 0) {
        ui.OutputLine(FailedEntry("获取主机服务通讯方式", rv), OutputKind::Entry);
        return state;
    }
    ui.OutputLine(Printf("主机服务通讯方式: %s", ModeName(mode)), OutputKind::Detail);
    state.reference.mode = mode;
    return state;
}

int ResetHostConfig(UiPort& ui, SessionState& s, HostConfigState& state, const HostConfigForm& form) {
    // Nothing was read: the address fields are empty, and the first check that fails is theirs.
    if (!state.loaded) {
        ui.ShowMessage("主机服务IP地址不能为空！", UiIcon::Exclamation);
        return kRestartNone;
    }
    const HostSettings& ref = state.reference;
    HostSettings next = ref;
    auto port = Number(ui, std::to_string(ref.config.port), 1, 65535);
    if (!port) return kRestartNone;
    auto keepAlive = Number(ui, form.keepAlive, 60, 600);
    if (!keepAlive) return kRestartNone;
    auto headerLength = Number(ui, form.headerLength, 0, 127);
    if (!headerLength) return kRestartNone;
    next.config.keepAlive = *keepAlive;
    next.config.headerLength = *headerLength;
    if (form.encoding == 1 || form.encoding == 2) next.config.encoding = form.encoding;
    if (form.mode) next.mode = form.mode;

    const cmd::HostPortConfig& c = next.config;
    if (EmptyAddress(c.ip)) {
        ui.ShowMessage("主机服务IP地址不能为空！", UiIcon::Exclamation);
        return kRestartNone;
    }
    if (long last = LastPart(c.ip); last == 0 || last == 255) {
        ui.ShowMessage("主机服务IP地址非法！", UiIcon::Exclamation);
        return kRestartNone;
    }
    if (EmptyAddress(c.mask)) {
        ui.ShowMessage("子网掩码不能为空！", UiIcon::Exclamation);
        return kRestartNone;
    }

    const cmd::HostPortConfig& old = ref.config;
    bool gatewayChanged = NoGateway(old.gateway) != NoGateway(c.gateway) ||
                          (!NoGateway(c.gateway) && old.gateway != c.gateway);
    bool machine = old.ip != c.ip || old.mask != c.mask || gatewayChanged || next.mode != ref.mode;
    bool service = old.port != c.port || old.keepAlive != c.keepAlive || old.headerLength != c.headerLength ||
                   old.encoding != c.encoding;
    bool access = old.accessControl != c.accessControl;

    if (next.mode) {
        if (uint32_t rv = cmd::HostCipherMode(s, *next.mode, nullptr); rv != 0) {
            std::string text = "重置QTX主机服务通讯方式失败 - " + StatusText(rv);
            ui.ShowMessage(text, UiIcon::Error);
            ui.OutputLine(text, OutputKind::Entry);
            return kRestartNone;
        }
    }
    if (!machine && !service && !access) {
        ui.ShowMessage("配置没有任何变更，无需重置。", UiIcon::Information);
        return kRestartNone;
    }
    cmd::HostPortConfig sent = c;
    if (NoGateway(sent.gateway)) sent.gateway.clear();
    if (uint32_t rv = cmd::SetHostPortConfig(s, sent); rv != 0) {
        ui.ShowMessage("重置QTX主机服务端口属性失败 - " + StatusText(rv), UiIcon::Error);
        ui.OutputLine(FailedEntry("重置QTX主机服务端口属性", rv), OutputKind::Entry);
        return kRestartNone;
    }
    // Only now the device holds the new values: after a failure the old ones stay the reference,
    // so a retry still sees the change.
    state.reference = next;
    ui.OutputLine("【重置QTX主机服务端口属性，成功】", OutputKind::Entry);
    SettingLines(ui, c);
    ui.OutputLine(Printf("编码格式  : %s", EncodingName(c.encoding)), OutputKind::Detail);
    if (next.mode) ui.OutputLine(Printf("主机服务通讯方式  : %s", ModeName(*next.mode)), OutputKind::Detail);
    if (access) {
        ui.ShowMessage("客户端控制的新设置即时生效", UiIcon::Information);
        ui.OutputLine("客户端控制的新设置即时生效", OutputKind::Detail);
    }
    if (machine) return kRestartDevice;
    if (service) return kRestartHostService;
    return kRestartNone;
}

std::string RestartSecondLine(int kind) {
    return kind == kRestartDevice ? "新设置必须重启【密码机】以激活生效。" : "新设置必须重启【主机服务】以激活生效。";
}

void RestartNow(UiPort& ui, SessionState& s, int kind) {
    if (kind == kRestartDevice) {
        // The builder has reset the session whatever the outcome: a machine asked to restart may
        // be going down, and a half-known session is not one to go on with.
        uint32_t rv = cmd::RestartDevice(s);
        if (rv == 0) {
            ui.ShowMessage("密码机已重启，该终端管理软件将断开连接，稍候请重新连接登录。", UiIcon::Information);
            ui.OutputLine("重启密码机以使新配置生效，终端管理软件断开连接", OutputKind::FollowUp);
            SessionReset(s);
        } else {
            std::string text = "重启密码机失败 - " + StatusText(rv);
            ui.ShowMessage(text, UiIcon::Error);
            ui.OutputLine(text, OutputKind::FollowUp);
        }
        return;
    }
    if (uint32_t rv = cmd::RestartHostService(s); rv != 0) {
        std::string text = "重启密码机主机服务失败 - " + StatusText(rv);
        ui.ShowMessage(text, UiIcon::Error);
        ui.OutputLine(text, OutputKind::FollowUp);
        return;
    }
    ui.ShowMessage("密码机主机服务已成功重启。", UiIcon::Information);
    ui.OutputLine("重启密码机主机服务，新设置生效", OutputKind::FollowUp);
}

void RestartLater(UiPort& ui) { ui.OutputLine("【稍候请手动重启密码机，以使新配置生效】", OutputKind::FollowUp); }

}  // namespace keldor::device
