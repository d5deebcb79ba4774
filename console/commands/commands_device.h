// Device commands of host-service configuration, the device clock and restart, diagnostics and
// the device log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/session/session_state.h"

namespace keldor::cmd {

struct HostPortConfig {
    std::string ip;       // dotted text, at most 15 characters
    uint32_t port = 0;
    std::string mask;
    std::string gateway;  // as the device reports it ('*' first: none); empty is sent as "*"
    uint32_t headerLength = 0;
    uint32_t encoding = 0;
    uint32_t keepAlive = 0;
    uint32_t accessControl = 0;
};

// 0xC0002010.
uint32_t GetHostPortConfig(SessionState& s, HostPortConfig* out);
// 0xC0002011: address texts longer than 15 characters are refused.
uint32_t SetHostPortConfig(SessionState& s, const HostPortConfig& config);

// 0xC9000010: without newMode reads the mode into *mode; with it sets the mode (0 or 1).
uint32_t HostCipherMode(SessionState& s, std::optional<int> newMode, int* mode);

// 0xC00020F0.
uint32_t RestartHostService(SessionState& s);
// 0xC00020FF: the device drops the connection as it restarts, so a receive failure is success;
// the session is reset either way.
uint32_t RestartDevice(SessionState& s);

struct DeviceTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// 0xC0002020: a non-digit among the 14 characters gives 0xD0000050.
uint32_t GetDeviceTime(SessionState& s, DeviceTime* out);
// 0xC0002021: each field must fit its digits (year 0..9999, others 0..99).
uint32_t SetDeviceTime(SessionState& s, const DeviceTime& time);

struct DeviceBaseInfo {
    std::string dmkCheckValue;  // 16 characters
    std::string hostServiceVersion;
    std::string managementVersion;
    std::string cipherCardVersion;
};

// 0xC0003003.
uint32_t GetDeviceBaseInfo(SessionState& s, DeviceBaseInfo* out);
// 0xC0003007: status only.
uint32_t GetDeviceBaseInfo2(SessionState& s);

struct ServiceStatus {
    uint8_t state = 0;  // 0 running
    uint32_t maxConnections = 0;
    uint32_t connectionsInUse = 0;
};

// 0xC0003002.
uint32_t GetServiceStatus(SessionState& s, ServiceStatus* out);

struct ResourceUsage {
    std::string cpu;     // 6 characters of decimal text (percent)
    std::string memory;  // 6 characters of decimal text (percent)
};

// 0xC0003005.
uint32_t GetResourceUsage(SessionState& s, ResourceUsage* out);

// 0xC0003006: noise source, SM2, SM3, SM4 and key store results (0 = passed).
uint32_t SelfTest(SessionState& s, std::array<uint32_t, 5>* results);

struct LogChunk {
    std::string text;
    uint32_t continuation = 0;  // the export ends when it is 0 or has its top bit set
};

// 0xC0003012.
uint32_t ExportLog(SessionState& s, uint8_t category, uint32_t offset, uint32_t chunkSize, LogChunk* out);
// 0xC0003013.
uint32_t ClearLog(SessionState& s);

}  // namespace keldor::cmd
