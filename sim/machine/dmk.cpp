// The device master key (DMK): components in and out, composition, the sealed DMK block, and the
// standard test DMK of factory initialization.
#include "sim/machine/cipher.h"
#include "sim/machine/machine.h"

namespace qtxsim {
namespace {

constexpr char kNoDmk[] = "0000000000000000";
// The test DMK of every machine of this kind; its check value is fixed by the product, not derived
// from the key (real test DMKs are loaded with a given check value).
constexpr uint8_t kTestDmk[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr char kTestDmkCheck[] = "5C1E93A07B42D6F8";
constexpr char kBlockMagic[] = "QTXDMK01";
constexpr std::size_t kDmkBlockSize = 112;

}  // namespace

std::string Machine::DmkCheckText() const { return dmk_.empty() ? kNoDmk : dmkCheck_; }

const Secret& Machine::RequireDmk() const {
    if (dmk_.empty()) Refuse(status::kDmkInvalid);
    return dmk_;
}

void Machine::SaveDmk(Batch& b) const {
    if (dmk_.empty()) {
        b.Erase("dmk");
        return;
    }
    Writer w;
    w.Blob(View(dmk_)).Str(dmkCheck_);
    b.Put("dmk", w.Take());
}

Reply Machine::GetDmkCheckValue(Connection&, Reader& r) {
    r.End();
    Writer w;
    w.Field(DmkCheckText(), 16).Field("", 24);
    // A feature code of 0 is reported the way the console reads it: flag 1, code ignored.
    w.U8(featureCode_ == 0 ? 1 : 0).U8(featureCode_);
    return {status::kOk, w.Take()};
}

Reply Machine::ClearDmk(Connection&, Reader& r) {
    r.End();
    Secret old = std::move(dmk_);
    std::string oldCheck = std::move(dmkCheck_);
    dmk_.clear();
    dmkCheck_.clear();
    Batch b;
    SaveDmk(b);
    b.ErasePrefix("dmksplit/");
    try {
        Commit(b);
    } catch (const Refusal&) {
        dmk_ = std::move(old);
        dmkCheck_ = std::move(oldCheck);
        throw;
    }
    components_.clear();
    componentCount_ = 0;
    exportSplits_.clear();
    return {};
}

Reply Machine::FactoryInitialize(Connection&, Reader& r) {
    r.End();
    Secret key(std::begin(kTestDmk), std::end(kTestDmk));
    Batch b;
    Writer w;
    w.Blob(View(key)).Str(kTestDmkCheck);
    b.Put("dmk", w.Take());
    b.ErasePrefix("dmksplit/");
    Commit(b);
    dmk_ = std::move(key);
    dmkCheck_ = kTestDmkCheck;
    exportSplits_.clear();
    return {};
}

Reply Machine::BeginDmkComponentImport(Connection&, Reader& r) {
    uint8_t count = r.U8();
    r.End();
    if (count < 2 || count > 8) Refuse(status::kBadContent);
    components_.clear();
    componentCount_ = count;
    return {};
}

Reply Machine::ImportDmkComponent(Connection&, Reader& r) {
    uint8_t number = r.U8();
    ByteView component = r.Take(16);
    ByteView check = r.Take(8);
    r.End();
    if (componentCount_ == 0) Refuse(status::kBadContent);
    if (number < 1 || number > 8) Refuse(status::kDmkComponentInvalid);
    if (!SameBytes(CheckValue(BlockCipher::kDes, component), check)) Refuse(status::kDmkComponentInvalid);
    Writer w;
    bool repeated = components_.count(number) != 0;
    for (const auto& [n, c] : components_) repeated = repeated || SameBytes(View(c), component);
    if (!repeated && components_.size() >= componentCount_) Refuse(status::kBadContent);
    // 1 accepted, 0 the machine already holds this component (the console's wizard reads it so).
    w.U8(repeated ? 0 : 1);
    if (!repeated) components_[number] = ToSecret(component);
    return {status::kOk, w.Take()};
}

Reply Machine::ComposeDmk(Connection&, Reader& r) {
    r.End();
    if (componentCount_ == 0 || components_.size() != componentCount_) Refuse(status::kDmkComponentInvalid);
    Secret dmk(16, 0);
    for (const auto& [n, c] : components_) {
        for (std::size_t i = 0; i < 16; ++i) dmk[i] ^= c[i];
    }
    Bytes check = CheckValue(BlockCipher::kDes, View(dmk));
    // The block is sealed with this machine's own secret: SM4 over magic, key and check value,
    // then 16 bytes of SM3 over the ciphertext.
    Secret plain(96, 0);
    std::copy(kBlockMagic, kBlockMagic + 8, plain.begin());
    std::copy(dmk.begin(), dmk.end(), plain.begin() + 8);
    std::copy(check.begin(), check.end(), plain.begin() + 24);
    Secret sealed = EcbEncrypt(BlockCipher::kSm4, View(deviceSecret_), View(plain));
    Secret macInput = deviceSecret_;
    macInput.insert(macInput.end(), sealed.begin(), sealed.end());
    Secret mac = Sm3(View(macInput));
    components_.clear();
    componentCount_ = 0;
    Writer w;
    w.Be32(kDmkBlockSize).Put(View(sealed)).Put(ByteView(mac).first(16)).Put(check);
    return {status::kOk, w.Take()};
}

Reply Machine::LoadDmk(Connection&, Reader& r) {
    uint32_t n = r.Be32();
    ByteView block = r.Take(n);
    ByteView check = r.Take(8);
    r.End();
    if (n != kDmkBlockSize) Refuse(status::kDmkInvalid);
    ByteView sealed = block.first(96);
    Secret macInput = deviceSecret_;
    macInput.insert(macInput.end(), sealed.begin(), sealed.end());
    if (!SameBytes(ByteView(Sm3(View(macInput))).first(16), block.subspan(96))) Refuse(status::kDmkInvalid);
    Secret plain = EcbDecrypt(BlockCipher::kSm4, View(deviceSecret_), sealed);
    if (plain.size() != 96 || !SameBytes(ByteView(plain).first(8), View(std::string_view(kBlockMagic, 8))) ||
        !SameBytes(ByteView(plain).subspan(24, 8), check)) {
        Refuse(status::kDmkInvalid);
    }
    Secret key(plain.begin() + 8, plain.begin() + 24);
    std::string checkText = HexUpper(check);
    Batch b;
    Writer w;
    w.Blob(View(key)).Str(checkText);
    b.Put("dmk", w.Take());
    b.ErasePrefix("dmksplit/");
    Commit(b);
    dmk_ = std::move(key);
    dmkCheck_ = checkText;
    exportSplits_.clear();
    return {};
}

Reply Machine::ExportDmkComponent(Connection&, Reader& r) {
    // The first byte is the number of components the DMK is split into, the second the component
    // asked for (1 to that number).
    uint8_t count = r.U8();
    uint8_t number = r.U8();
    r.End();
    if (count < 2 || count > 8 || number < 1 || number > count) Refuse(status::kBadContent);
    const Secret& dmk = RequireDmk();
    // The split is kept, across restarts too, until component 1 is asked for again or the DMK
    // changes: components of two different splits would not add up to the DMK, and a component
    // whose write to its key failed must be there to be asked for again.
    std::string name = "dmksplit/" + Decimal(count, 2);
    auto it = exportSplits_.find(count);
    if (number == 1 || it == exportSplits_.end() || it->second.size() != count) {
        if (number != 1) Refuse(status::kBadContent);  // no split to continue
        std::vector<Secret> split;
        Secret last = dmk;
        for (uint8_t i = 1; i < count; ++i) {
            Secret rnd = Random(16);
            for (std::size_t j = 0; j < 16; ++j) last[j] ^= rnd[j];
            split.push_back(ToSecret(rnd));
            OPENSSL_cleanse(rnd.data(), rnd.size());
        }
        split.push_back(std::move(last));
        Writer rec;
        for (const auto& part : split) rec.Blob(View(part));
        Batch b;
        b.Put(name, rec.Take());
        Commit(b);
        it = exportSplits_.insert_or_assign(count, std::move(split)).first;
    }
    const Secret& component = it->second[number - 1];
    Writer w;
    w.Put(View(component)).Put(CheckValue(BlockCipher::kDes, View(component))).Be32(count);
    return {status::kOk, w.Take()};
}

}  // namespace qtxsim
