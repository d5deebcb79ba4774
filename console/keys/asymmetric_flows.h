// The asymmetric key manager's work without a window: the curve and generation tables, the list
// rows, refresh, generation, deletion, clearing and the list export.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/session/session_state.h"
#include "console/session/ui_port.h"

namespace keldor::keys {

// The name and bit size of an elliptic curve identifier ("OTHER", 256 for an unknown one).
std::string_view CurveName(uint32_t id);
int CurveBits(uint32_t id);

// The generation choices ("算法标识") in order: text, class and curve identifier (0 for RSA).
struct GenerationChoice {
    std::string_view text;
    int keyClass;
    uint32_t curve;
};
// All eleven, or the first five in wide-label mode.
std::span<const GenerationChoice> GenerationChoices(bool wideLabel);
// Modulus sizes (1024 first; 4096 only in wide-label mode) and exponents (3 and 65537).
std::span<const int> ModulusChoices(bool wideLabel);
std::span<const int> ExponentChoices();

// One row of the list.
struct AsymmetricRow {
    int index = 0;
    int keyClass = 0;
    std::string algorithm;  // "RSA" or "ECC"
    std::string modulus;    // RSA: the modulus bits; ECC: the curve's bits
    std::string exponent;   // RSA only
    std::string curve;      // ECC only
    std::string label;
    std::string updateTime;
    std::string pin;        // wide-label mode: "***" when a key PIN is set
};

std::vector<std::string> AsymmetricHeadings(bool wideLabel);
std::vector<int> AsymmetricColumnWidths(bool wideLabel);
std::vector<std::string> AsymmetricCells(const AsymmetricRow& row, bool wideLabel);

// RSA keys, then class 2 keys. A failed map read ends the refresh with its status (rows read so
// far stay in *rows); a key that cannot be read is left out (in wide-label mode an RSA key says
// so in a detail line); a status meaning the session is gone ends it with that status.
uint32_t RefreshAsymmetricKeys(SessionState& s, UiPort& ui, std::vector<AsymmetricRow>* rows);

struct AsymmetricGenerateRequest {
    std::size_t choice = 0;  // position in GenerationChoices
    int index = 0;           // 0: not stored, no label
    std::string label;
    int modulusBits = 1024;
    int exponent = 3;
};
struct GeneratedPair {
    std::string publicKey;   // upper-case hexadecimal
    std::string privateKey;  // under the LMK, upper-case hexadecimal
};
// Generates a pair; onto an occupied index only after the administrator agreed. In wide-label
// mode a stored key gets the empty key PIN; if that fails the pair stays stored but *out is left
// empty. True when *out was filled.
bool GenerateAsymmetric(SessionState& s, UiPort& ui, const AsymmetricGenerateRequest& request,
                        GeneratedPair* out);

// "删除密钥" on the selected rows (algorithm text and index, top to bottom).
struct SelectedKey {
    std::string algorithm;
    int index = 0;
};
bool DeleteAsymmetricKeys(SessionState& s, UiPort& ui, const std::vector<SelectedKey>& selected);
bool ClearAllAsymmetricKeys(SessionState& s, UiPort& ui);
void ExportAsymmetricList(UiPort& ui, const std::vector<AsymmetricRow>& rows, bool wideLabel);

}  // namespace keldor::keys
