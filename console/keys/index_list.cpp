#include "console/keys/index_list.h"

#include <cstdint>
#include <utility>

#include "console/keys/key_tables.h"

namespace keldor::keys {
namespace {

constexpr char kBadCharacter[] = "密钥索引中存在非法字符！";
constexpr char kBadFormat[] = "输入索引非法，格式为num,num,num-num";
constexpr char kBadRange[] = "输入索引非法，当格式为numa-numb时(numa<numb)";

// A number as typed: its digits without leading zeros ("0" for zero). Compared by length, then
// digit by digit, so no value is ever wrapped or clipped.
struct Number {
    std::string_view digits;
    bool operator<(const Number& o) const {
        if (digits.size() != o.digits.size()) return digits.size() < o.digits.size();
        return digits < o.digits;
    }
    // The value, or limit + 1 for anything above the limit.
    int Clamped(int limit) const {
        if (digits.size() > 9) return limit + 1;
        int64_t v = 0;
        for (char c : digits) v = v * 10 + (c - '0');
        return v > limit ? limit + 1 : static_cast<int>(v);
    }
};

Number ReadNumber(std::string_view part) {
    std::size_t i = part.find_first_not_of('0');
    if (i == std::string_view::npos) return {"0"};
    return {part.substr(i)};
}

std::string RangeMessage(std::string_view shown, int limit) {
    return "索引" + std::string(shown) + "超出范围[1-" + std::to_string(limit) + "]！";
}

// Splits at sep, dropping empty pieces.
std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

IndexList ParseIndexList(std::string_view text, int keyClass, bool wideLabel) {
    IndexList result;
    std::string cleaned;
    cleaned.reserve(text.size() + 1);
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        cleaned.push_back(c);
    }
    cleaned.push_back(',');
    for (char c : cleaned) {
        if (!(c >= '0' && c <= '9') && c != ',' && c != '-') {
            result.error = kBadCharacter;
            return result;
        }
    }

    // Every piece is read before any index is checked against the class: a format fault anywhere
    // is reported before a range fault.
    std::vector<std::pair<Number, Number>> ranges;
    for (std::string_view piece : Split(cleaned, ',')) {
        std::vector<std::string_view> parts = Split(piece, '-');
        if (parts.empty() || parts.size() > 2) {
            result.error = kBadFormat;
            return result;
        }
        const Number first = ReadNumber(parts.front());
        const Number last = ReadNumber(parts.back());
        if (last < first) {
            result.error = kBadRange;
            return result;
        }
        ranges.emplace_back(first, last);
    }

    const int limit = ClassLimit(keyClass, wideLabel);
    // Marked as they are checked; the marks are the sorted set without repeats.
    std::vector<bool> present(static_cast<std::size_t>(limit) + 1, false);
    for (const auto& [first, last] : ranges) {
        // In the order written: the first index of the range, then the first one past the limit.
        const int a = first.Clamped(limit);
        if (a < 1 || a > limit) {
            result.error = RangeMessage(first.digits, limit);
            return result;
        }
        const int b = last.Clamped(limit);
        if (b > limit) {
            result.error = RangeMessage(std::to_string(limit + 1), limit);
            return result;
        }
        for (int i = a; i <= b; ++i) present[static_cast<std::size_t>(i)] = true;
    }
    for (int i = 1; i <= limit; ++i) {
        if (present[static_cast<std::size_t>(i)]) result.indexes.push_back(i);
    }
    return result;
}

}  // namespace keldor::keys
