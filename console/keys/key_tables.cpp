/*
 * Static lookup tables for algorithm letters, key-type codes and class index limits, each exposed
 * through an accessor that returns a span or does a linear search by exact match. Lookups that
 * find nothing return a fixed value instead of signalling failure: "STD" for list names and type
 * texts, "000" for type codes, and 0 for wide letters and unknown classes.
 */
#include "console/keys/key_tables.h"

#include <array>

#include "console/commands/commands_symmetric.h"

namespace keldor::keys {
namespace {

// The letters are all distinct, so AlgorithmListName's first match is the only one. The last four
// rows have no normal-mode text, and F, W and Q, which only the wide choices offer, appear in the
// list as "STD".
constexpr std::array<AlgorithmRow, 14> kAlgorithms{{
    {'Z', "DES", "Z - 8-字节 DES"},
    {'X', "DES2", "X - 16字节 DES2"},
    {'Y', "DES3", "Y - 24字节 DES"},
    {'P', "SM1", "P - 16字节 SM1"},
    {'R', "SM4", "R - 16字节 SM4"},
    {'L', "AES128", "L - 16字节 AES"},
    {'M', "AES192", "M - 24字节AES"},
    {'N', "AES256", "N - 32字节AES"},
    {'U', "DES2", "U - 16字节 DES2 变种"},
    {'T', "DES3", "T - 24字节 DES3 变种"},
    {'S', "SM4", ""},
    {'F', "STD", ""},
    {'W', "STD", ""},
    {'Q', "STD", ""},
}};

// Must equal the normalText of the first ten kAlgorithms rows, in the same order;
// kDefaultNormalAlgorithm (4) selects the SM4 entry.
constexpr std::array<std::string_view, 10> kNormalChoices{
    "Z - 8-字节 DES", "X - 16字节 DES2", "Y - 24字节 DES", "P - 16字节 SM1", "R - 16字节 SM4",
    "L - 16字节 AES", "M - 24字节AES",   "N - 32字节AES",  "U - 16字节 DES2 变种", "T - 24字节 DES3 变种",
};

constexpr std::array<WideAlgorithmChoice, 11> kWideChoices{{
    {"DES_8Byte", 'Z'},
    {"DES2_16Byte", 'X'},
    {"DES3_24Byte", 'Y'},
    {"SM1_16Byte", 'P'},
    {"SM4_16Byte", 'R'},
    {"AES_16Byte", 'L'},
    {"AES_24Byte", 'M'},
    {"AES_32Byte", 'N'},
    {"SSF33_16Byte", 'F'},
    {"RC4_16Byte", 'W'},
    {"ZUC_16Byte", 'Q'},
}};

constexpr std::array<KeyTypeRow, 21> kKeyTypes{{
    {"000-KEK/ZMK", "000"},  {"001-ZPK", "001"},      {"002-PVK/TPK/TMK", "002"},
    {"402-CVK", "402"},      {"003-TAK", "003"},      {"008-ZAK", "008"},
    {"009-BDK", "009"},      {"109-MDK/MKAC", "109"}, {"209-MKSMI", "209"},
    {"309-MKSMC", "309"},    {"409-MKDAK", "409"},    {"509-MKDN", "509"},
    {"00A-DEK/ZEK", "00A"},  {"00B-TEK", "00B"},      {"00C-RSASK", "00C"},
    {"10C-HMAC", "10C"},     {"00D-RSAMAC", "00D"},   {"010-ECC", "010"},
    {"011-KMC", "011"},      {"007-EDK", "007"},      {"004-OPK", "004"},
}};

// Built at compile time: the 21 rows minus the single "010" row fill exactly 20 slots, so n never
// passes the end. Adding or removing a key-type row means changing this size too.
constexpr std::array<std::string_view, 20> kKeyTypeChoices = [] {
    std::array<std::string_view, 20> out{};
    std::size_t n = 0;
    for (const auto& row : kKeyTypes) {
        if (row.code != "010") out[n++] = row.text;
    }
    return out;
}();

}  // namespace

int ClassLimit(int keyClass, bool wideLabel) {
    switch (keyClass) {
        case kClassSymmetric:
            return kMaxSymmetricIndex;
        case kClassRsa:
        case kClassSm2:
            // Only the asymmetric classes depend on the mode, rising from 64 to 256 in wide-label
            // mode; the symmetric limit is the same in both.
            return wideLabel ? 256 : 64;
        default:
            return 0;
    }
}

std::size_t AlgorithmKeyLength(char letter) { return cmd::KeyLengthOf(letter); }

std::string_view AlgorithmListName(char letter) {
    for (const auto& row : kAlgorithms) {
        if (row.letter == letter) return row.listName;
    }
    return "STD";
}

std::span<const std::string_view> NormalAlgorithmChoices() { return kNormalChoices; }

std::span<const WideAlgorithmChoice> WideAlgorithmChoices() { return kWideChoices; }

char WideAlgorithmLetter(std::string_view name) {
    for (const auto& c : kWideChoices) {
        if (c.name == name) return c.letter;
    }
    return 0;
}

std::span<const KeyTypeRow> KeyTypes() { return kKeyTypes; }

std::span<const std::string_view> KeyTypeChoices() { return kKeyTypeChoices; }

std::string_view KeyTypeCode(std::string_view text) {
    for (const auto& row : kKeyTypes) {
        if (row.text == text) return row.code;
    }
    return "000";
}

std::string_view KeyTypeText(std::string_view code) {
    for (const auto& row : kKeyTypes) {
        if (row.code == code) return row.text;
    }
    return "STD";
}

}  // namespace keldor::keys
