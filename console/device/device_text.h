// Text helpers of the device flows.
#pragma once

#include <cstdio>
#include <string>

#include "console/session/error_text.h"

namespace keldor::device {

template <class... Args>
std::string Format(const char* format, Args... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

// "【what，失败】 - [0X%08X]".
inline std::string FailedEntry(const char* what, uint32_t status) {
    return std::string("【") + what + "，失败】 - " + StatusText(status);
}

}  // namespace keldor::device
