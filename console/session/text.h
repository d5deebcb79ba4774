// The text layer: inside the programs text is UTF-8; every text that leaves them (files on keys,
// device command fields, log files) is GBK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldor {

// UTF-8 to GBK; nullopt when the text is not valid UTF-8 or holds a character GBK cannot hold.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// GBK to UTF-8; nullopt when the bytes are not valid GBK.
std::optional<std::string> GbkToUtf8(std::string_view gbk);

}  // namespace keldor
