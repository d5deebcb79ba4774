// The standard checks of a typed field and their messages, and the GBK form of typed secrets.
// Lengths count GBK bytes: that is what the fields of the files and commands hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace keldor::dmk {

// The count of GBK bytes of a UTF-8 text; nullopt when GBK cannot hold it.
std::optional<std::size_t> GbkLength(std::string_view utf8);

// An integer field between lo and hi: the value, or the message ("请输入一个整数。",
// "请输入一个 %1 至 %2 之间的整数。") in *message.
std::optional<int> IntegerField(std::string_view text, int lo, int hi, std::string* message);

// A text field of at most maxBytes GBK bytes: empty when it fits, else "输入的字符请不要多于 %1 个。"
// (also for a text GBK cannot hold).
std::string LengthMessage(std::string_view utf8, std::size_t maxBytes);

// A typed secret (UTF-8) as GBK bytes, never passing through a buffer that is not wiped. False when
// the text is not UTF-8 or GBK cannot hold it.
bool SecretToGbk(const secret::Bytes& utf8, secret::Bytes* gbk);

}  // namespace keldor::dmk
