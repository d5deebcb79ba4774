// The device master key and operator authorization over TCP.
#include <chrono>
#include <thread>

#include "tests/sim/machine/fixture.h"

namespace qtxtest {
namespace {

// Drives the device master key commands and operator authorization of a running simulator over one
// password session. DmkTest opens that session as c_ in SetUp, and every helper sends through it.
// The tests cover loading and clearing the test DMK, importing components that compose into a DMK,
// loading the composed block, exporting the DMK as parts, and authorization that gates that
// export. Check values are compared as sixteen upper-case hex digits. CheckHex builds one from the
// Des result of an eight-byte zero block under a key, printing each of the first eight bytes as
// two digits (0x5C gives "5C").
std::string CheckHex(const Bytes& key) {
    Bytes cv = Des(key, Bytes(8, 0), true);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s += kDigits[cv[i] >> 4];
        s += kDigits[cv[i] & 15];
    }
    return s;
}

class DmkTest : public SimTest {
protected:
    std::string CheckValue() {
        Answer a = c_->Call(Request(0xC0000002));
        EXPECT_EQ(a.status, 0u);
        return AsText(a.data, 0, 16);
    }
    // Appends the component number, the 16 component bytes and that component's raw Des check
    // value. The machine can then compare the check value with the component it received. Import
    // only works after 0xC2000001 has set a component count: the parser table shows a component
    // sent earlier is refused.
    Answer Import(uint8_t number, const Bytes& component) {
        Bytes req = Request(0xC2000002);
        req.push_back(number);
        Put(req, component);
        Bytes cv = Des(component, Bytes(8, 0), true);
        Put(req, cv);
        return c_->Call(req);
    }
    Answer Byte(uint32_t code, std::initializer_list<uint8_t> bytes) {
        Bytes req = Request(code);
        req.insert(req.end(), bytes);
        return c_->Call(req);
    }
    void SetUp() override {
        SimTest::SetUp();
        c_ = PasswordSession();
    }
    std::unique_ptr<RawClient> c_;
};

TEST_F(DmkTest, FactoryTestDmkAndClearing) {
    EXPECT_EQ(CheckValue(), "0000000000000000");
    ASSERT_EQ(c_->Call(Request(0xC0005007)).status, 0u);
    EXPECT_EQ(CheckValue(), "5C1E93A07B42D6F8");
    ASSERT_EQ(c_->Call(Request(0xC0005006)).status, 0u);
    EXPECT_EQ(CheckValue(), "0000000000000000");
}

TEST_F(DmkTest, ComponentsComposeIntoTheDmkTheyXorTo) {
    Bytes c1 = RandomBytes(16), c2 = RandomBytes(16);
    // The count of 2 that follows begins the import that the two components below fill.
    EXPECT_EQ(Byte(0xC2000001, {1}).status, 0xE0000600u) << "one component is not a split";
    ASSERT_EQ(Byte(0xC2000001, {2}).status, 0u);
    Answer a = Import(1, c1);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.data.at(0), 1) << "accepted";
    // A duplicate answers with data byte 0 instead of 1, so it does not count as the second
    // component.
    EXPECT_EQ(Import(1, c1).data.at(0), 0) << "the same component key again";
    // Built by hand so the check value can be wrong: eight zero bytes stand where c2's Des result
    // goes. After the refusal, component 2 is sent correctly.
    Bytes bad = Request(0xC2000002);
    bad.push_back(2);
    Put(bad, c2);
    Put(bad, Bytes(8, 0));
    EXPECT_EQ(c_->Call(bad).status, 0xE0000C17u) << "check value does not match";
    ASSERT_EQ(Import(2, c2).data.at(0), 1);

    // Composing answers with a big-endian length of 112, the 112-byte block, then eight bytes. The
    // restart test shows those eight bytes are the raw check value of the composed key.
    a = c_->Call(Request(0xC2000003));
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(a.data.size(), 4u + 112u + 8u);
    uint32_t n = ReadBe32(a.data, 0);
    ASSERT_EQ(n, 112u);
    EXPECT_EQ(CheckValue(), "0000000000000000") << "composed, not yet loaded";

    // A load request repeats the compose answer: length, block, then the trailing eight bytes. The
    // copy with one bit flipped at block byte 5 is refused, and the untouched block still loads
    // afterwards.
    Bytes load = Request(0xC3000002);
    Be32(load, n);
    Bytes block(a.data.begin() + 4, a.data.begin() + 116);
    Bytes tampered = block;
    tampered[5] ^= 1;
    Bytes badLoad = load;
    Put(badLoad, tampered);
    badLoad.insert(badLoad.end(), a.data.begin() + 116, a.data.end());
    EXPECT_EQ(c_->Call(badLoad).status, 0xE0000608u);
    Put(load, block);
    load.insert(load.end(), a.data.begin() + 116, a.data.end());
    ASSERT_EQ(c_->Call(load).status, 0u);

    Bytes dmk(16);
    for (int i = 0; i < 16; ++i) dmk[i] = c1[i] ^ c2[i];
    EXPECT_EQ(CheckValue(), CheckHex(dmk));

    // Exporting the DMK as three components gives parts that XOR back to it.
    Bytes x(16, 0);
    // Each part arrives as 28 bytes: 16 key bytes, their eight-byte check value, then four bytes
    // this test ignores. XOR-ing all three parts into x must rebuild the DMK, e.g. 0x12 ^ 0x34 ^
    // 0x56 = 0x70.
    for (uint8_t k = 1; k <= 3; ++k) {
        Answer e = Byte(0xC3000001, {3, k});
        ASSERT_EQ(e.status, 0u);
        ASSERT_EQ(e.data.size(), 28u);
        Bytes part(e.data.begin(), e.data.begin() + 16);
        EXPECT_EQ(Des(part, Bytes(8, 0), true), Bytes(e.data.begin() + 16, e.data.begin() + 24));
        for (int i = 0; i < 16; ++i) x[i] ^= part[i];
    }
    EXPECT_EQ(x, dmk);
}

TEST_F(DmkTest, ComponentExportSurvivesARestartHalfWay) {
    ASSERT_EQ(c_->Call(Request(0xC0005007)).status, 0u);  // mechanism NONE: export allowed
    EXPECT_EQ(Byte(0xC3000001, {2, 2}).status, 0xE0000600u) << "no split begun";
    Answer first = Byte(0xC3000001, {2, 1});
    ASSERT_EQ(first.status, 0u);
    // The session is dropped before the restart and a new one is opened after it. Part 2 is
    // therefore served from a split that the machine must have kept across the restart.
    c_.reset();
    sim_->Restart();
    c_ = PasswordSession();
    Answer second = Byte(0xC3000001, {2, 2});
    ASSERT_EQ(second.status, 0u);
    Bytes dmk(16);
    for (int i = 0; i < 16; ++i) dmk[i] = first.data[i] ^ second.data[i];
    // The two halves, imported again, compose to the key they XOR to: both came from one split.
    ASSERT_EQ(Byte(0xC2000001, {2}).status, 0u);
    ASSERT_EQ(Import(1, Bytes(first.data.begin(), first.data.begin() + 16)).data.at(0), 1);
    ASSERT_EQ(Import(2, Bytes(second.data.begin(), second.data.begin() + 16)).data.at(0), 1);
    Answer composed = c_->Call(Request(0xC2000003));
    ASSERT_EQ(composed.status, 0u);
    EXPECT_EQ(Bytes(composed.data.end() - 8, composed.data.end()), Des(dmk, Bytes(8, 0), true));
}

TEST_F(DmkTest, AuthorizationGuardsComponentExportAndExpires) {
    ASSERT_EQ(c_->Call(Request(0xC0005007)).status, 0u);
    ASSERT_EQ(Byte(0xC0006008, {3}).status, 0u);
    EXPECT_EQ(Byte(0xC0006008, {2}).status, 0xE0000C32u);
    EXPECT_EQ(c_->Call(Request(0xC0006007)).data.at(0), 3);
    EXPECT_EQ(Byte(0xC3000001, {2, 1}).status, 0xE0000017u) << "no authorization in force";
    EXPECT_EQ(Byte(0xC2000004, {4}).status, 0xE0000C31u);

    std::vector<Bytes> secrets;
    // Each issued key answer is 29 bytes. Byte 0 echoes mechanism 3, a big-endian length of 16
    // sits at offset 9, and the secret runs from offset 13 to the end (13 + 16 = 29).
    for (uint8_t k = 1; k <= 3; ++k) {
        Answer a = Byte(0xC2000004, {k});
        ASSERT_EQ(a.status, 0u);
        ASSERT_EQ(a.data.size(), 29u);
        EXPECT_EQ(a.data[0], 3);
        ASSERT_EQ(ReadBe32(a.data, 9), 16u);
        secrets.emplace_back(a.data.begin() + 13, a.data.end());
    }
    // Presents a key number and its secret. Data byte 0 means the key was counted; 1 means it had
    // already been counted.
    auto verify = [&](uint8_t k, const Bytes& secret) {
        Bytes req = Request(0xC8000001);
        req.push_back(k);
        Put(req, secret);
        return c_->Call(req);
    };
    Bytes minutes = Request(0xC0006004);
    // Eight signed big-endian durations, one per category, all 1 except the last, which is -2.
    // Byte 7 is the low byte of the first duration, after the four command bytes.
    for (int32_t v : {1, 1, 1, 1, 1, 1, 1, -2}) Be32(minutes, static_cast<uint32_t>(v));
    minutes[7] = 10;  // category 0: ten minutes (a second on this simulator's test clock)

    ASSERT_EQ(c_->Call(Request(0xC0006000)).status, 0u);
    EXPECT_EQ(verify(2, secrets[0]).status, 0xE0000C30u) << "key 1's secret as key 2";
    ASSERT_EQ(verify(1, secrets[0]).data.at(0), 0);
    EXPECT_EQ(verify(1, secrets[0]).data.at(0), 1) << "counted once";
    // Only one distinct key has been counted so far. The key 3 call that follows makes the same
    // request succeed.
    EXPECT_EQ(c_->Call(minutes).status, 0xE0000017u) << "two of three needed";
    ASSERT_EQ(verify(3, secrets[2]).data.at(0), 0);
    ASSERT_EQ(c_->Call(minutes).status, 0u);

    // Status is eight big-endian values. Offset 0 holds category 0's 10 minutes, and offset 28
    // holds the -2 given for the last category.
    Answer st = c_->Call(Request(0xC0006006));
    ASSERT_EQ(st.data.size(), 32u);
    EXPECT_EQ(ReadBe32(st.data, 0), 10u);
    EXPECT_EQ(ReadBe32(st.data, 4), 0u);
    EXPECT_EQ(static_cast<int32_t>(ReadBe32(st.data, 28)), -2);
    EXPECT_EQ(Byte(0xC3000001, {2, 1}).status, 0u);

    // The fixture runs the simulator at 100 ms per minute, so ten minutes pass in 10 × 100 ms = 1
    // s. The extra 200 ms leaves margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    st = c_->Call(Request(0xC0006006));
    EXPECT_EQ(ReadBe32(st.data, 0), 0u) << "expired";
    EXPECT_EQ(Byte(0xC3000001, {2, 1}).status, 0xE0000017u);

    Bytes cancel = Request(0xC0006005);
    // Eight cancel flags, one per category; only the last is set, and the last status value then
    // reads 0.
    for (int i = 0; i < 8; ++i) Be32(cancel, i == 7 ? 1 : 0);
    ASSERT_EQ(c_->Call(cancel).status, 0u);
    EXPECT_EQ(ReadBe32(c_->Call(Request(0xC0006006)).data, 28), 0u);

    // A standby machine with the same DMK learns the mechanism and its keys from one authorization
    // key's record.
    SimProcess standby(dir_.path() + "/standby");
    RawClient s(standby.port());
    ASSERT_EQ(s.OpenPasswordSession().status, 0u);
    ASSERT_EQ(s.Call(Request(0xC0005007)).status, 0u);
    Answer issued = Byte(0xC2000004, {2});
    // The sync request carries the key number, then the whole issued answer: its mechanism byte
    // followed by the rest. The standby sets no mechanism of its own, yet reports 3 afterwards.
    Bytes sync = Request(0xC2000005);
    sync.push_back(2);
    sync.push_back(issued.data[0]);
    sync.insert(sync.end(), issued.data.begin() + 1, issued.data.end());
    ASSERT_EQ(s.Call(sync).status, 0u);
    EXPECT_EQ(s.Call(Request(0xC0006007)).data.at(0), 3);
}

}  // namespace
}  // namespace qtxtest
