/*
 * Implements the field checks on top of UTF-8 to GBK conversion. Lengths are measured after
 * conversion. Integers are parsed with from_chars after the spaces at both ends are trimmed.
 * Secrets are converted with iconv straight into a wiping buffer.
 */
#include "console/dmk/field_text.h"

#include <iconv.h>

#include <charconv>

#include "console/session/text.h"

namespace keldor::dmk {

std::optional<std::size_t> GbkLength(std::string_view utf8) {
    auto gbk = Utf8ToGbk(utf8);
    if (!gbk) return std::nullopt;
    return gbk->size();
}

std::optional<int> IntegerField(std::string_view text, int lo, int hi, std::string* message) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    long long value = 0;
    // Only spaces are trimmed, so a tab fails as not an integer. from_chars takes no '+', and it
    // stops at the first non-digit, so both "+3" and "3a" give the not-an-integer message.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
        *message = "请输入一个整数。";
        return std::nullopt;
    }
    // An overflow and a parsed value outside lo-hi get the same range message; for example "9"
    // with 2-8 gives it.
    if (ec == std::errc::result_out_of_range || value < lo || value > hi) {
        *message = "请输入一个 " + std::to_string(lo) + " 至 " + std::to_string(hi) + " 之间的整数。";
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::string LengthMessage(std::string_view utf8, std::size_t maxBytes) {
    auto len = GbkLength(utf8);
    // A text that GBK cannot hold is reported as too long.
    if (len && *len <= maxBytes) return {};
    return "输入的字符请不要多于 " + std::to_string(maxBytes) + " 个。";
}

bool SecretToGbk(const secret::Bytes& utf8, secret::Bytes* gbk) {
    gbk->assign(utf8.size() + 4, 0);  // GBK never takes more bytes than UTF-8
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(utf8.data()));
    std::size_t srcLeft = utf8.size();
    char* dst = reinterpret_cast<char*>(gbk->data());
    std::size_t dstLeft = gbk->size();
    // An empty secret skips iconv and converts to an empty result.
    bool ok = srcLeft == 0 || ::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    // A partial conversion also counts as failure, and the output is cleared so no half-converted
    // bytes remain.
    if (!ok || srcLeft != 0) {
        gbk->clear();
        return false;
    }
    // dstLeft is the unused tail of the buffer, so trimming it leaves exactly the converted bytes.
    gbk->resize(gbk->size() - dstLeft);
    return true;
}

}  // namespace keldor::dmk
