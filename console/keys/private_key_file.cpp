/*
 * Checks and reads private key files before their contents are used. PrivateKeyFileKind picks the
 * format from the file name, ReadKeyFile loads a size-bounded regular file, and ParseRsa1310
 * checks the nine-line rsa_1310 text and hex-decodes it into an Rsa1310Key. Every step reports
 * failure as a message string to show, and an empty string means success.
 */
#include "console/keys/private_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "console/session/codec.h"
#include "console/session/printf.h"

namespace keldor::keys {
namespace {

constexpr char kFormat[] = "读取私钥文件失败,文件格式非法";
constexpr std::size_t kMaxLine = 1023;

// A line's value checks: its name, how many digits it holds, and its two messages.
struct HexField {
    std::string_view name;  // compared whole, or only its first character
    bool firstOnly;
    // Hex digits a value must hold: bits/4 for m and d (512 for a 2048-bit key) and bits/8 for the
    // primes and CRT parts (256).
    int divisor;            // digits = bits / divisor
    const char* lengthText;
    const char* charsText;
    secret::Bytes Rsa1310Key::*target;
};

constexpr HexField kHexFields[] = {
    {"m", true, 4, "私钥文件中密钥M数据段值非法,数据长度不正确", "M字段数据包含非法字符 ", &Rsa1310Key::m},
    {"d", true, 4, "私钥文件中密钥D数据段值非法,数据长度不正确", "D字段数据包含非法字符 ", &Rsa1310Key::d},
    {"p", true, 8, "私钥文件中密P数据段值非法,数据长度不正确", "P字段数据包含非法字符 ", &Rsa1310Key::p},
    {"q", true, 8, "私钥文件中密钥Q数据段值非法,数据长度不正确", "Q字段数据包含非法字符", &Rsa1310Key::q},
    {"dp", false, 8, "私钥文件中密钥DP数据段值非法,数据长度不正确", "DP字段数据包含非法字符", &Rsa1310Key::dp},
    {"dq", false, 8, "私钥文件中密钥DQ数据段值非法,数据长度不正确", "DQ字段数据包含非法字符", &Rsa1310Key::dq},
    {"qinv", false, 8, "私钥文件中密钥QINV数据段值非法,数据长度不正确", "QINV字段数据包含非法字符", &Rsa1310Key::qinv},
};

bool IsHex(std::string_view v) {
    for (char c : v) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool ReadDecimal(std::string_view v, long long* out) {
    // Nine digits at most keeps the value well inside long long. from_chars must consume the whole
    // text, so "65537x" and " 3" are refused.
    if (v.empty() || v.size() > 9) return false;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
    return ec == std::errc() && ptr == v.data() + v.size();
}

bool NameMatches(std::string_view name, std::string_view want, bool firstOnly) {
    return firstOnly ? !name.empty() && name[0] == want[0] : name == want;
}

}  // namespace

int PrivateKeyFileKind(std::string_view path) {
    // Only the text after the last dot counts, and case must match exactly. "key.Pem" gives 0, and
    // so does "dir.d/key", whose extension reads "d/key".
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const std::string_view ext = path.substr(dot + 1);
    if (ext == "p12" || ext == "pfx" || ext == "PFX") return kFilePkcs12;
    if (ext == "pem" || ext == "PEM") return kFilePem;
    if (ext == "rsa_1310") return kFileRsa1310;
    return 0;
}

std::string ReadKeyFile(const std::string& path, secret::Bytes* bytes) {
    bytes->clear();
    // O_NONBLOCK: opening a FIFO without a writer must not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Printf("打开私钥文件失败，[0X%08X]", static_cast<unsigned>(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "读取私钥文件失败,文件读取不完整";
    }
    // One byte more than allowed tells a file that is too long, whatever its size claims.
    bytes->resize(kMaxKeyFile + 1);
    std::size_t got = 0;
    bool failed = false;
    // Reads until the kMaxKeyFile + 1 byte buffer is full or read returns 0 or an error; a read
    // interrupted by EINTR is retried.
    while (got < bytes->size()) {
        const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!failed && got > kMaxKeyFile) {
        bytes->clear();
        return "读取私钥文件失败，文件超长";
    }
    // A byte count that differs from the size fstat reported means the file changed or ended early
    // while it was being read.
    if (failed || got != static_cast<std::size_t>(st.st_size)) {
        bytes->clear();
        return "读取私钥文件失败,文件读取不完整";
    }
    bytes->resize(got);
    return {};
}

std::string ParseRsa1310(std::string_view text, Rsa1310Key* key) {
    *key = Rsa1310Key{};
    std::size_t pos = 0;
    for (int line = 1; line <= 9; ++line) {
        const std::size_t end = text.find('\n', pos);
        // A missing line, or one without its line break, leaves the file short.
        if (end == std::string_view::npos) return kFormat;
        std::string_view l = text.substr(pos, end - pos);
        pos = end + 1;
        // The CR of a CRLF ending is removed before the length check, so both line endings allow
        // the same 1023 characters.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.size() > kMaxLine) return kFormat;
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) return kFormat;
        const std::string_view name = l.substr(0, eq);
        const std::string_view value = l.substr(eq + 1);
        if (line == 1) {
            long long bits = 0;
            if (name != "bits") return kFormat;
            // The wire carries the primes in bits/16 bytes: a size that is not a multiple of 16
            // cannot travel whole.
            if (!ReadDecimal(value, &bits) || bits < 1024 || bits > 2048 || bits % 16 != 0) {
                return "私钥文件中密钥bits数据段值非法,必须取值1024-2048";
            }
            key->bits = static_cast<int>(bits);
            continue;
        }
        if (line == 3) {
            long long e = 0;
            if (!NameMatches(name, "e", true)) return kFormat;
            if (!ReadDecimal(value, &e) || (e != 3 && e != 65537)) return "私钥文件中密钥E数据段值非法,必须取值3/65537";
            key->e = static_cast<uint32_t>(e);
            continue;
        }
        // Lines 2, 4..9 in order: m, d, p, q, dp, dq, qinv.
        const HexField& f = kHexFields[line == 2 ? 0 : line - 3];
        // m, d, p and q are matched by their first letter only, so "modulus=" is accepted as m.
        // dp, dq and qinv need the exact name.
        if (!NameMatches(name, f.name, f.firstOnly)) return kFormat;
        // Because bits is a multiple of 16, bits/8 is even and the halves decode to whole bytes:
        // 1040 bits gives 130 digits and 65 bytes, while 1032 would give an odd 129.
        const std::size_t digits = static_cast<std::size_t>(key->bits / f.divisor);
        if (value.size() != digits) return f.lengthText;
        if (!IsHex(value)) return f.charsText;
        secret::Bytes& out = key->*f.target;
        out.resize(digits / 2);
        HexDecode(value.data(), out.data(), digits);
    }
    return {};
}

}  // namespace keldor::keys
