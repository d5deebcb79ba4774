// Status codes as text: the token's SKF codes, the IC-card statuses of the machine, and the
// lookup behind the "错误码查询" dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldor {

// The text of an SKF code (0x0A000001..0x0A000032); "未知错误" for any other code.
const char* SkfErrorText(uint32_t code);

// The text of a status of an IC-card operation: remaining tries, locked card, or "[0X%08X]".
std::string IcCardErrorText(uint32_t code);

// The status shown in every failure line and message: "[0X%08X]".
std::string StatusText(uint32_t code);

// The answer of the error-code lookup for a typed code text (letter case and surrounding blanks
// ignored): the source and message of the first matching row, or "查不到该错误码".
std::string LookupErrorCode(std::string_view typed);

}  // namespace keldor
