// Operator authorization: M of N authorization keys open command categories for a time.
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

int KeysMade(uint8_t mode) { return mode; }  // the codes 1, 3, 5 are the N of "M of N"
// M for each N: 1 of 1, 2 of 3, 3 of 5. Mode 0 needs none.
int KeysNeeded(uint8_t mode) { return mode == 1 ? 1 : mode == 3 ? 2 : mode == 5 ? 3 : 0; }
bool ValidMode(uint8_t mode) { return mode == 0 || mode == 1 || mode == 3 || mode == 5; }

// Sentinels kept in until[] and returned by CategoryStatus; values below kUnlimited are refused.
constexpr int32_t kUntilRestart = -1;
constexpr int32_t kUnlimited = -2;
constexpr std::size_t kSetIdSize = 8;
constexpr std::size_t kKeyDataSize = 16;

// A key's data: from the DMK, the set, the mechanism and the key's number. A standby machine
// holding the same DMK learns the whole set from one key's record; a holder, without the DMK,
// cannot make another number's data from its own.
Secret KeyData(const Secret& dmk, ByteView setId, uint8_t mode, uint8_t number) {
    // SM3 over DMK ‖ set id ‖ mode ‖ number ‖ "authorization-key", cut to 16 bytes. The same
    // inputs always give the same data.
    Secret input = dmk;
    input.insert(input.end(), setId.begin(), setId.end());
    input.push_back(mode);
    input.push_back(number);
    for (char ch : std::string_view("authorization-key")) input.push_back(static_cast<uint8_t>(ch));
    Secret d = Sm3(View(input));
    d.resize(kKeyDataSize);
    return d;
}

}  // namespace

void Machine::SaveAuthorization(Batch& b) const { b.Put("auth", auth_.Encode()); }

int32_t Machine::CategoryStatus(int category) const {
    // Without a mechanism nothing is restricted: every category reads as open for good.
    if (auth_.mode == 0) return kUnlimited;
    // Returns -2, -1, 0 for closed, or the minutes left rounded up. For example, with msPerMinute
    // 60000 and 61000 ms left, (61000+59999)/60000 = 2.
    int64_t until = auth_.until[static_cast<std::size_t>(category)];
    if (until == kUntilRestart || until == kUnlimited) return static_cast<int32_t>(until);
    int64_t left = until - NowMs();
    // Any other zero or negative value, or a time already passed, reads as closed.
    if (until <= 0 || left <= 0) return 0;
    int64_t msPerMinute = options_.msPerMinute;
    return static_cast<int32_t>((left + msPerMinute - 1) / msPerMinute);
}

bool Machine::Authorized(int category) const { return CategoryStatus(category) != 0; }

Reply Machine::GetAuthorizationMode(Connection&, Reader& r) {
    r.End();
    Writer w;
    w.U8(auth_.mode);
    return {status::kOk, w.Take()};
}

Reply Machine::SetAuthorizationMode(Connection&, Reader& r) {
    uint8_t mode = r.U8();
    r.End();
    if (!ValidMode(mode)) Refuse(status::kAuthMode);
    Authorization next;
    next.mode = mode;
    // The same mode keeps keys, set and open categories. A new mode starts from an empty
    // Authorization, with a fresh set id unless the mode is 0.
    if (mode == auth_.mode) {
        next = auth_;  // same mechanism: keep its keys
    } else if (mode != 0) {
        Secret id = Random(kSetIdSize);
        next.setId.assign(id.begin(), id.end());
    }
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    // The epoch bump invalidates every connection's authorization in progress, since Verify and
    // Authorize compare epochs.
    ++authEpoch_;
    return {};
}

Reply Machine::IssueAuthorizationKey(Connection&, Reader& r) {
    uint8_t number = r.U8();
    r.End();
    if (auth_.mode == 0) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(auth_.mode)) Refuse(status::kAuthKeyNumber);
    const Secret& dmk = RequireDmk();
    Authorization next = auth_;
    if (next.setId.size() != kSetIdSize) {  // a mechanism set before sets had an identifier
        Secret id = Random(kSetIdSize);
        next.setId.assign(id.begin(), id.end());
        next.keys.clear();
    }
    // The data is derived rather than random, so issuing the same number again yields the same
    // data.
    Secret data = KeyData(dmk, next.setId, next.mode, number);
    next.keys[number] = data;
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    ++authEpoch_;
    // The first byte carries the mechanism, so a standby machine synchronized from one key learns it.
    Writer w;
    // Reply: mode, the 8-byte set id, length 16, and the key data.
    w.U8(auth_.mode).Put(auth_.setId).Be32(kKeyDataSize).Put(View(data));
    return {status::kOk, w.Take()};
}

Reply Machine::SyncAuthorizationInfo(Connection&, Reader& r) {
    uint8_t number = r.U8();
    uint8_t mode = r.U8();
    ByteView setId = r.Take(kSetIdSize);
    uint32_t len = r.Be32();
    ByteView data = r.Take(len);
    r.End();
    if (mode == 0 || !ValidMode(mode)) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(mode)) Refuse(status::kAuthKeyNumber);
    const Secret& dmk = RequireDmk();
    // The offered data must equal what this machine derives from its own DMK for that set, mode
    // and number.
    if (len != kKeyDataSize || !SameBytes(View(KeyData(dmk, setId, mode, number)), data)) {
        Refuse(status::kAuthKeyFailed);
    }
    Authorization next = auth_;
    // A different mode or set replaces the whole state, including open categories. The same set
    // keeps them.
    if (next.mode != mode || !SameBytes(next.setId, setId)) {
        next = Authorization{};
        next.mode = mode;
        next.setId.assign(setId.begin(), setId.end());
    }
    next.keys.clear();
    // Every key of the set is rebuilt from the DMK, not just the one presented.
    for (int k = 1; k <= KeysMade(mode); ++k) {
        next.keys[static_cast<uint8_t>(k)] = KeyData(dmk, setId, mode, static_cast<uint8_t>(k));
    }
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    ++authEpoch_;
    return {};
}

Reply Machine::BeginAuthorization(Connection& c, Reader& r) {
    r.End();
    c.verifiedKeys.clear();
    c.authorizationBegun = true;
    // The epoch ties this authorization to the current mechanism and keys.
    c.authorizationEpoch = authEpoch_;
    return {};
}

Reply Machine::VerifyAuthorizationKey(Connection& c, Reader& r) {
    uint8_t number = r.U8();
    ByteView secret = r.Take(16);
    r.End();
    if (auth_.mode == 0) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(auth_.mode)) Refuse(status::kAuthKeyNumber);
    if (!c.authorizationBegun || c.authorizationEpoch != authEpoch_) Refuse(status::kAuthKeyFailed);
    auto it = auth_.keys.find(number);
    if (it == auth_.keys.end() || !SameBytes(View(it->second), secret)) Refuse(status::kAuthKeyFailed);
    Writer w;
    // 0 when the key is newly verified, 1 when it was already counted in this authorization.
    w.U8(c.verifiedKeys.insert(number).second ? 0 : 1);
    return {status::kOk, w.Take()};
}

Reply Machine::AuthorizeCategories(Connection& c, Reader& r) {
    // One signed value per category: 1 keeps the category, 0 closes it, -1 opens it until restart,
    // -2 opens it without limit, and any other positive value is minutes.
    std::array<int32_t, kCategoryCount> values{};
    for (auto& v : values) v = r.Be32Signed();
    r.End();
    for (int32_t v : values) {
        if (v < kUnlimited) Refuse(status::kBadContent);
    }
    // With mode 0 no keys are needed; otherwise at least M distinct verified keys are needed under
    // the current epoch.
    if (auth_.mode != 0 && (!c.authorizationBegun || c.authorizationEpoch != authEpoch_ ||
                            static_cast<int>(c.verifiedKeys.size()) < KeysNeeded(auth_.mode))) {
        Refuse(status::kNotAuthorized);
    }
    Authorization next = auth_;
    for (std::size_t i = 0; i < values.size(); ++i) {
        int32_t v = values[i];
        if (v == 1) continue;  // keep as it is
        if (v == 0 || v == kUntilRestart || v == kUnlimited) {
            next.until[i] = v;
        } else {
            // For example, 30 minutes with msPerMinute 60000 gives now + 1,800,000 ms.
            next.until[i] = NowMs() + int64_t{v} * options_.msPerMinute;
        }
    }
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    // The verified keys open one authorization only.
    c.verifiedKeys.clear();
    c.authorizationBegun = false;
    return {};
}

Reply Machine::CancelAuthorization(Connection& c, Reader& r) {
    std::array<uint32_t, kCategoryCount> flags{};
    for (auto& f : flags) f = r.Be32();
    r.End();
    for (uint32_t f : flags) {
        // Each flag must be 0 or 1; 1 closes that category.
        if (f > 1) Refuse(status::kBadContent);
    }
    Authorization next = auth_;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] == 1) next.until[i] = 0;
    }
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    // A cancellation also ends this connection's authorization in progress.
    c.verifiedKeys.clear();
    c.authorizationBegun = false;
    return {};
}

Reply Machine::GetAuthorizationStatus(Connection&, Reader& r) {
    r.End();
    Writer w;
    // Negative statuses go out as unsigned: -1 becomes 0xFFFFFFFF and -2 becomes 0xFFFFFFFE.
    for (int i = 0; i < kCategoryCount; ++i) w.Be32(static_cast<uint32_t>(CategoryStatus(i)));
    return {status::kOk, w.Take()};
}

}  // namespace qtxsim
