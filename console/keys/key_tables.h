// The tables of the application keys: algorithm letters and their lengths and names, the key-type
// codes, the key classes with their index limits.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace keldor::keys {

// Key classes as the index lists and the asymmetric commands number them.
inline constexpr int kClassSymmetric = 0;
inline constexpr int kClassRsa = 1;
inline constexpr int kClassSm2 = 2;

inline constexpr int kMaxSymmetricIndex = 2048;

// The largest index of a class (also the largest number of indexes in one list); 0 for a class
// that does not exist.
int ClassLimit(int keyClass, bool wideLabel);

// An algorithm letter with its list name and the texts the choices show.
struct AlgorithmRow {
    char letter;
    std::string_view listName;    // the list's "算法" column
    std::string_view normalText;  // normal-mode choice text; empty when not offered
};

// Key length in bytes of a letter: 24 for M, T and Y, 32 for N, 8 for Z, 16 for every other one.
std::size_t AlgorithmKeyLength(char letter);
// The list name of a letter; "STD" for a letter not in the table.
std::string_view AlgorithmListName(char letter);

// The ten normal-mode choices, in order ("Z - 8-字节 DES" ... "T - 24字节 DES3 变种"); the letter
// sent is the first character of the chosen text.
std::span<const std::string_view> NormalAlgorithmChoices();
inline constexpr std::size_t kDefaultNormalAlgorithm = 4;  // "R - 16字节 SM4"

// The eleven wide-label-mode choices ("DES_8Byte" ... "ZUC_16Byte") and their letters.
struct WideAlgorithmChoice {
    std::string_view name;
    char letter;
};
std::span<const WideAlgorithmChoice> WideAlgorithmChoices();
// The letter of a wide-label choice by exact name; 0 when the name is not one of them.
char WideAlgorithmLetter(std::string_view name);

// The key-type table: display text and three-character code, in the table's order.
struct KeyTypeRow {
    std::string_view text;
    std::string_view code;
};
std::span<const KeyTypeRow> KeyTypes();
// The choices of the dialogs: the table without "010-ECC" (20 rows).
std::span<const std::string_view> KeyTypeChoices();
// Text to code by exact match; "000" when the text is not in the table.
std::string_view KeyTypeCode(std::string_view text);
// Code to text by exact match; "STD" when the code is not in the table.
std::string_view KeyTypeText(std::string_view code);

}  // namespace keldor::keys
