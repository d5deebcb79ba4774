/*
 * Turns rows of UTF-8 text into fixed-width GBK lines and appends them to a text file under a
 * timestamped banner. AppendKeyList converts every cell with Utf8ToGbk and formats every line with
 * FormatKeyListLine before it opens the file, so a text that cannot be converted returns without
 * touching the file.
 */
#include "console/keys/keylist_file.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "console/session/secure_exchange.h"
#include "console/session/text.h"

namespace keldor::keys {
namespace {

constexpr std::size_t kCellLimit = 127;

// The longest prefix of at most max bytes that ends between two GBK characters.
std::size_t GbkPrefix(const std::string& gbk, std::size_t max) {
    // Any byte at or above 0x81 counts as the lead of a two-byte character. With max 10, "A"
    // followed by five two-byte characters (11 bytes) stops at 9, because the next character would
    // end at 11. A lone lead byte at the very end is dropped.
    std::size_t i = 0;
    while (i < gbk.size()) {
        const std::size_t step = static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
        if (i + step > max || i + step > gbk.size()) break;
        i += step;
    }
    return i;
}

bool Put(std::FILE* f, const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace

std::string FormatKeyListLine(const std::vector<std::string>& gbkCells) {
    const std::size_t n = gbkCells.size();
    std::string line;
    for (std::size_t k = 0; k < n; ++k) {
        // The last three columns are 20 wide and the rest are 10. Six cells give
        // 10,10,10,20,20,20, and three or fewer cells are all 20. Each cell is cut to its width
        // and padded with spaces, so every column starts at a fixed byte offset.
        const std::size_t width = k + 3 < n ? 10 : 20;
        const std::string& cell = gbkCells[k];
        const std::size_t shown = GbkPrefix(cell, std::min(width, kCellLimit));
        line.append(cell, 0, shown);
        line.append(width - shown, ' ');
    }
    line.push_back('\n');
    return line;
}

uint32_t AppendKeyList(const std::string& path, const std::vector<std::string>& headings,
                       const std::vector<std::vector<std::string>>& rows, std::time_t now) {
    // Everything is converted first, so a text without a GBK form leaves the file as it was.
    auto gbkLine = [](const std::vector<std::string>& cells) -> std::optional<std::string> {
        std::vector<std::string> gbk;
        for (const auto& c : cells) {
            auto g = Utf8ToGbk(c);
            if (!g) return std::nullopt;
            gbk.push_back(std::move(*g));
        }
        return FormatKeyListLine(gbk);
    };
    char stamp[32] = {};
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string text = std::string("\n\n\n===== ") + stamp + " =====\n\n";
    auto heading = gbkLine(headings);
    if (!heading) return kStatusBadDigits;
    text += *heading;
    for (const auto& row : rows) {
        auto line = gbkLine(row);
        if (!line) return kStatusBadDigits;
        text += *line;
    }

    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return kStatusListOpenFailed;
    const bool written = Put(f, text) && std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0;
    return written && closed ? 0 : kStatusListWriteFailed;
}

}  // namespace keldor::keys
