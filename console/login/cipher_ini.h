// The connection settings file "cipher.ini": the host and management port of the cipher machine
// the login dialog opens with, rewritten after every successful login.
#pragma once

#include <optional>
#include <string>

namespace keldor {

inline constexpr char kCipherIniPath[] = "cipher.ini";
inline constexpr char kDefaultDeviceHost[] = "192.168.0.100";
inline constexpr int kDefaultDevicePort = 8013;
// A dotted IPv4 address is at most this long.
inline constexpr std::size_t kMaxHostLength = 15;

struct ConnectionSettings {
    std::string host = kDefaultDeviceHost;
    int port = kDefaultDevicePort;
};

// Parses the text of the file: "key = value" lines, "#" comments, keys "host" and "port" in any
// letter case; unknown keys and malformed lines are ignored, missing keys keep their defaults.
ConnectionSettings ParseConnectionSettings(const std::string& text);

// Reads the file. A file that cannot be opened is created with the defaults, which are returned;
// nullopt only when it can be neither read nor created.
std::optional<ConnectionSettings> ReadConnectionSettings(const std::string& path = kCipherIniPath);

// Replaces the file with "host=%s\nport=%d\n". False when it cannot be written.
bool WriteConnectionSettings(const ConnectionSettings& settings,
                             const std::string& path = kCipherIniPath);

}  // namespace keldor
