// The console's messages carry printf-style placeholders; this fills one into a string of any
// length, checked against its arguments by the compiler.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace keldor {

__attribute__((format(printf, 1, 0))) inline std::string VPrintf(const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

__attribute__((format(printf, 1, 2))) inline std::string Printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = VPrintf(format, ap);
    va_end(ap);
    return text;
}

}  // namespace keldor
