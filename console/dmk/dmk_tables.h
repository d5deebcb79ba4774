// The fixed tables of the authorization and DMK work: the mechanisms, the command categories, the
// durations an operator may grant, and the check value of the machine's standard test DMK.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace keldor::dmk {

struct Mechanism {
    int code;               // AuthorizationMode byte
    const char* name;       // "2 OF 3"
    const char* label;      // "【 2 OF 3 】"
    const char* comboText;  // "3选2授权控制机制"
    int keysMade;           // N
    int keysToVerify;       // M
};
// In combo order.
extern const std::array<Mechanism, 4> kMechanisms;

// The mechanism of a combo index (0-3), and the combo index of a reported code (0 for a code
// outside the table).
const Mechanism& MechanismAt(int comboIndex);
int MechanismIndex(int code);
// The status label of a reported code: codes other than 0, 1 and 5 read "【 2 OF 3 】".
const char* MechanismLabel(int code);
// The name of a code for the messages ("NONE", "1 OF 1", ...).
const char* MechanismName(int code);
// How many keys an authorization verifies under a code: 1, 2 once it exceeds 1, 3 once it
// exceeds 3 (0 for NONE).
int VerificationsFor(int code);

struct Category {
    const char* group;
    const char* name;
    const char* hint;
};
inline constexpr int kCategoryCount = 8;
extern const std::array<Category, kCategoryCount> kCategories;

// Whether an operator may change a category's duration: three categories always stay as they
// are, two more on machines of the wide-label feature code.
bool CategoryChangeable(int category, int featureCode);
// Whether the hint of a category is shown enabled.
bool CategoryHintEnabled(int category, int featureCode);

struct Duration {
    const char* text;
    int32_t value;
};
inline constexpr int kDurationCount = 9;
inline constexpr int kKeepAsIs = 1;  // combo index of "保持现状"
extern const std::array<Duration, kDurationCount> kDurations;

// The categories the status list shows, in row order, for a feature code.
std::vector<int> StatusCategories(int featureCode);
// The remaining-time column: the minutes, "至关机" (-1), "无限" (-2).
std::string RemainingText(int32_t value);

// The check value of the standard test DMK that factory initialization loads; compared exactly.
inline constexpr char kTestDmkCheckValue[] = "5C1E93A07B42D6F8";

// What "随机秘密值" puts in both secret fields; a secret equal to it is replaced by random bytes.
inline constexpr char kRandomSecretMarker[] = "+=+%=%::~=~&=&++++&=&~=~::%=%+=+";

// Component counts of the initialization and export wizards.
inline constexpr int kMinComponents = 2;
inline constexpr int kMaxComponents = 8;

}  // namespace keldor::dmk
