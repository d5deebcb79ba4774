/*
 * Reads and writes the settings file holding the host and port. ParseConnectionSettings starts
 * from the defaults, so missing keys keep them, and scans the text line by line with later lines
 * overriding earlier ones. ReadConnectionSettings feeds it the whole file, or writes the defaults
 * when the file cannot be opened. WriteConnectionSettings writes a temporary file beside the
 * target and renames it over the target.
 */
#include "console/login/cipher_ini.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace keldor {

namespace {

// Only the first 255 characters of a line are examined, and at most 127 of a value.
constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kMaxValue = 127;

// The same set of characters as isspace in the C locale, without depending on the current locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Case folding covers ASCII only, so "HOST", "Host" and "host" all match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Like atoi: optional blanks and sign, then the leading digits; 0 when there are none.
int LeadingInteger(std::string_view s) {
    s = TrimLeft(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFF) break;  // far beyond any port; validation rejects it
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

ConnectionSettings ParseConnectionSettings(const std::string& text) {
    ConnectionSettings settings;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line(raw);
        if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
        line = TrimLeft(line);
        if (line.empty() || line.front() == '#') continue;
        // The first '=' splits key from value. A line without one is skipped, and an empty key
        // matches neither known key.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = TrimRight(line.substr(0, eq));
        std::string_view value = TrimLeft(line.substr(eq + 1));
        // Everything from the last '#' onward is dropped. For example, "port = 8013 # mgmt" gives
        // key "port" and value "8013", while a value "a#b#c" keeps "a#b".
        if (std::size_t hash = value.rfind('#'); hash != std::string_view::npos) {
            value = value.substr(0, hash);
        }
        value = TrimRight(value);
        if (value.size() > kMaxValue) value = value.substr(0, kMaxValue);
        if (EqualsNoCase(key, "host")) {
            // A longer host is cut to 15 characters, not rejected. Whether it is an address at all
            // is judged later by the login form.
            settings.host = std::string(value.substr(0, kMaxHostLength));
        } else if (EqualsNoCase(key, "port")) {
            // A non-numeric port becomes 0, and "8013x" becomes 8013.
            settings.port = LeadingInteger(value);
        }
    }
    return settings;
}

std::optional<ConnectionSettings> ReadConnectionSettings(const std::string& path) {
    // The file is read whole in binary mode, so the '\r' of CRLF lines survives and the parser
    // trims it as a blank.
    std::ifstream file(path, std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        return ParseConnectionSettings(text.str());
    }
    ConnectionSettings defaults;
    // When the file cannot be opened, the defaults are written so the file exists next time.
    // nullopt is returned only if that write fails too.
    if (!WriteConnectionSettings(defaults, path)) return std::nullopt;
    return defaults;
}

bool WriteConnectionSettings(const ConnectionSettings& settings, const std::string& path) {
    // Written beside the target and renamed over it, so a failed write never leaves half a file.
    std::string temp = path + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file << "host=" << settings.host << "\nport=" << settings.port << "\n";
        file.flush();
        // flush makes a write error visible before the close. On failure the temporary file is
        // removed and the target is left untouched.
        if (!file) {
            file.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    // The stream's scope has already closed the temporary file when it is renamed.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace keldor
