// Text helpers of the device flows.
#pragma once

#include <string>

#include "console/session/error_text.h"
#include "console/session/printf.h"

namespace keldor::device {

using keldor::Printf;

// "【what，失败】 - [0X%08X]".
inline std::string FailedEntry(const char* what, uint32_t status) {
    return std::string("【") + what + "，失败】 - " + StatusText(status);
}

}  // namespace keldor::device
