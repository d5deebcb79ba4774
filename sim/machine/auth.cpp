// Operator authorization: M of N authorization keys open command categories for a time.
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

int KeysMade(uint8_t mode) { return mode; }  // the codes 1, 3, 5 are the N of "M of N"
int KeysNeeded(uint8_t mode) { return mode == 1 ? 1 : mode == 3 ? 2 : mode == 5 ? 3 : 0; }
bool ValidMode(uint8_t mode) { return mode == 0 || mode == 1 || mode == 3 || mode == 5; }

constexpr int32_t kUntilRestart = -1;
constexpr int32_t kUnlimited = -2;

}  // namespace

void Machine::SaveAuthorization(Batch& b) const { b.Put("auth", auth_.Encode()); }

int32_t Machine::CategoryStatus(int category) const {
    // Without a mechanism nothing is restricted: every category reads as open for good.
    if (auth_.mode == 0) return kUnlimited;
    int64_t until = auth_.until[static_cast<std::size_t>(category)];
    if (until == kUntilRestart || until == kUnlimited) return static_cast<int32_t>(until);
    int64_t left = until - NowMs();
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
    if (mode == auth_.mode) next = auth_;  // same mechanism: keep its keys
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    verifiedKeys_.clear();
    authorizationBegun_ = false;
    return {};
}

Reply Machine::IssueAuthorizationKey(Connection&, Reader& r) {
    uint8_t number = r.U8();
    r.End();
    if (auth_.mode == 0) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(auth_.mode)) Refuse(status::kAuthKeyNumber);
    Bytes secret = Random(16);
    Authorization next = auth_;
    next.keys[number] = ToSecret(secret);
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    // The first byte carries the mechanism, so a standby machine synchronized from one key learns it.
    Writer w;
    w.U8(auth_.mode).Put(CheckValue(BlockCipher::kDes, secret)).Be32(16).Put(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return {status::kOk, w.Take()};
}

Reply Machine::SyncAuthorizationInfo(Connection&, Reader& r) {
    uint8_t number = r.U8();
    uint8_t mode = r.U8();
    ByteView check = r.Take(8);
    uint32_t len = r.Be32();
    ByteView secret = r.Take(len);
    r.End();
    if (mode == 0 || !ValidMode(mode)) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(mode)) Refuse(status::kAuthKeyNumber);
    if (len != 16 || !SameBytes(CheckValue(BlockCipher::kDes, secret), check)) Refuse(status::kAuthKeyFailed);
    Authorization next = auth_;
    if (next.mode != mode) {
        next = Authorization{};
        next.mode = mode;
    }
    next.keys[number] = ToSecret(secret);
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    return {};
}

Reply Machine::BeginAuthorization(Connection&, Reader& r) {
    r.End();
    verifiedKeys_.clear();
    authorizationBegun_ = true;
    return {};
}

Reply Machine::VerifyAuthorizationKey(Connection&, Reader& r) {
    uint8_t number = r.U8();
    ByteView secret = r.Take(16);
    r.End();
    if (auth_.mode == 0) Refuse(status::kAuthMode);
    if (number < 1 || number > KeysMade(auth_.mode)) Refuse(status::kAuthKeyNumber);
    if (!authorizationBegun_) Refuse(status::kAuthKeyFailed);
    auto it = auth_.keys.find(number);
    if (it == auth_.keys.end() || !SameBytes(View(it->second), secret)) Refuse(status::kAuthKeyFailed);
    Writer w;
    w.U8(verifiedKeys_.insert(number).second ? 0 : 1);
    return {status::kOk, w.Take()};
}

Reply Machine::AuthorizeCategories(Connection&, Reader& r) {
    std::array<int32_t, kCategoryCount> values{};
    for (auto& v : values) v = r.Be32Signed();
    r.End();
    for (int32_t v : values) {
        if (v < kUnlimited) Refuse(status::kBadContent);
    }
    if (auth_.mode != 0 &&
        (!authorizationBegun_ || static_cast<int>(verifiedKeys_.size()) < KeysNeeded(auth_.mode))) {
        Refuse(status::kNotAuthorized);
    }
    Authorization next = auth_;
    for (std::size_t i = 0; i < values.size(); ++i) {
        int32_t v = values[i];
        if (v == 1) continue;  // keep as it is
        if (v == 0 || v == kUntilRestart || v == kUnlimited) {
            next.until[i] = v;
        } else {
            next.until[i] = NowMs() + int64_t{v} * options_.msPerMinute;
        }
    }
    Batch b;
    b.Put("auth", next.Encode());
    Commit(b);
    auth_ = std::move(next);
    // The verified keys open one authorization only.
    verifiedKeys_.clear();
    authorizationBegun_ = false;
    return {};
}

Reply Machine::CancelAuthorization(Connection&, Reader& r) {
    std::array<uint32_t, kCategoryCount> flags{};
    for (auto& f : flags) f = r.Be32();
    r.End();
    for (uint32_t f : flags) {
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
    return {};
}

Reply Machine::GetAuthorizationStatus(Connection&, Reader& r) {
    r.End();
    Writer w;
    for (int i = 0; i < kCategoryCount; ++i) w.Be32(static_cast<uint32_t>(CategoryStatus(i)));
    return {status::kOk, w.Take()};
}

}  // namespace qtxsim
