/*
 * Converts text between UTF-8 and GBK with iconv: the two public functions only pick the
 * direction, and Convert does the whole run into a growing buffer, giving nullopt on any failure.
 */
#include "console/session/text.h"

#include <iconv.h>

#include <cerrno>

namespace keldor {
namespace {

std::optional<std::string> Convert(const char* to, const char* from, std::string_view in) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // Twice the input plus 4 fits most runs in one pass; empty input ends with out trimmed from 4
    // bytes back to 0, an empty string rather than nullopt.
    out.resize(in.size() * 2 + 4);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    bool ok = true;
    while (srcLeft > 0) {
        if (::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) continue;
        if (errno != E2BIG) {  // EILSEQ: no such character; EINVAL: a cut-off sequence
            ok = false;
            break;
        }
        const std::size_t used = out.size() - dstLeft;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dstLeft = out.size() - used;
    }
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

std::optional<std::string> Utf8ToGbk(std::string_view utf8) { return Convert("GBK", "UTF-8", utf8); }

std::optional<std::string> GbkToUtf8(std::string_view gbk) { return Convert("UTF-8", "GBK", gbk); }

}  // namespace keldor
