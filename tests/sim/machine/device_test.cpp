// Backup and restore, configuration, diagnostics, the log, restarts and persistence over TCP.
#include <chrono>
#include <thread>

#include "tests/sim/machine/fixture.h"

namespace qtxtest {
namespace {

// Each test gets a password session from SimTest and runs one setup command on it. Every helper
// below sends through that connection.
class DeviceTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        c_ = PasswordSession();
        ASSERT_EQ(c_->Call(Request(0xC0005007)).status, 0u);
    }
    // Sends the request with the given index and a fixed 20-character template. Returns the 16
    // characters at offset 33 of the reply, the value CheckOf later reads for the same index.
    std::string GenerateSymmetric(uint32_t index) {
        Bytes req = Request(0xC0001003);
        Be32(req, index);
        Text(req, "000R****************");
        Answer a = c_->Call(req);
        EXPECT_EQ(a.status, 0u);
        return AsText(a.data, 33, 16);
    }
    // Any nonzero status maps to the text missing, so a cleared index and any other error look the
    // same to callers.
    std::string CheckOf(uint32_t index) {
        Bytes req = Request(0xC0001001);
        Be32(req, index);
        Answer a = c_->Call(req);
        return a.status == 0 ? AsText(a.data, 4, 16) : "missing";
    }
    // Appends the raw parameter bytes after the command code; callers build the layout themselves.
    Answer Code(uint32_t code, const Bytes& params = {}) {
        Bytes req = Request(code);
        Put(req, params);
        return c_->Call(req);
    }
    std::unique_ptr<RawClient> c_;
};

TEST_F(DeviceTest, BackupRestoresWithAnyTwoShares) {
    std::string k3 = GenerateSymmetric(3);
    std::string k7 = GenerateSymmetric(7);
    Bytes rsa = Request(0xC0001012);
    Be32(rsa, 2);
    Be32(rsa, 1024);
    Be32(rsa, 3);
    Text(rsa, "****************");
    ASSERT_EQ(c_->Call(rsa).status, 0u);

    ASSERT_EQ(Code(0xC0001020).status, 0u);
    std::vector<Bytes> shares;
    // Three 32-byte shares are read, numbered 1 to 3. The load helper later sends only the first
    // 24 bytes of each.
    for (uint8_t k = 1; k <= 3; ++k) {
        Answer a = Code(0xC3000003, {k});
        ASSERT_EQ(a.status, 0u);
        ASSERT_EQ(a.data.size(), 32u);
        shares.push_back(a.data);
    }
    std::vector<Bytes> records;
    // Each record reply starts with its length as a 4-byte big-endian word, checked against the
    // bytes that follow. The copy kept is the record without that prefix.
    for (auto [cls, index] : {std::pair<uint8_t, uint32_t>{0, 3}, {0, 7}, {1, 2}}) {
        Bytes p{cls};
        Be32(p, index);
        Answer a = Code(0xC0001022, p);
        ASSERT_EQ(a.status, 0u);
        records.emplace_back(a.data.begin() + 4, a.data.end());
        EXPECT_EQ(ReadBe32(a.data, 0), records.back().size());
    }
    // After these three commands index 3 reads as missing, so the restores below must bring it
    // back.
    ASSERT_EQ(Code(0xC0001023).status, 0u);
    ASSERT_EQ(Code(0xC0001005).status, 0u);
    ASSERT_EQ(Code(0xC0001015).status, 0u);
    EXPECT_EQ(CheckOf(3), "missing");

    // Both tests load shares in the same pattern: the first share loaded carries flag 0 and the
    // last flag 2. Reply byte 0 is 1 when a share is taken and 0 when refused.
    auto load = [&](uint8_t k, uint8_t flag, const Bytes& share) {
        Bytes p{k};
        p.insert(p.end(), share.begin(), share.begin() + 24);
        p.push_back(flag);
        return Code(0xC3000004, p);
    };
    ASSERT_EQ(Code(0xC0001030).status, 0u);
    Bytes rec;
    Be32(rec, static_cast<uint32_t>(records[0].size()));
    Put(rec, records[0]);
    // rec is the first record behind its 4-byte length, the form the import command takes. Before
    // any share is loaded it gets 0xE0000C42.
    EXPECT_EQ(Code(0xC0001032, rec).status, 0xE0000C42u) << "no backup key without shares";
    ASSERT_EQ(load(3, 0, shares[2]).data.at(0), 1);
    Bytes foreign = shares[0];
    foreign[0] ^= 0x5A;
    // A share with its first byte changed is refused, while the genuine share 1 loaded next is
    // taken, so shares 3 and 1 are enough.
    EXPECT_EQ(load(1, 2, foreign).data.at(0), 0) << "a share of another backup";
    ASSERT_EQ(load(1, 2, shares[0]).data.at(0), 1);

    Bytes tampered = rec;
    // Byte 20 of rec is byte 16 of the record, after the 4-byte length. The import fails with
    // 0xE0000C43, the same status the other machine gets below.
    tampered[20] ^= 1;
    EXPECT_EQ(Code(0xC0001032, tampered).status, 0xE0000C43u);
    ASSERT_EQ(Code(0xC0001032, rec).status, 0u);
    Bytes toUkey;
    Text(toUkey, "0011");
    Be32(toUkey, static_cast<uint32_t>(records[1].size()));
    Put(toUkey, records[1]);
    // The second record, taken from index 7, is restored under the four-digit index 0011. Index 11
    // must then match k7, and index 7 stays missing.
    ASSERT_EQ(Code(0xC0001034, toUkey).status, 0u) << "restored to another index";
    Bytes rsaRec;
    Be32(rsaRec, static_cast<uint32_t>(records[2].size()));
    Put(rsaRec, records[2]);
    ASSERT_EQ(Code(0xC0001032, rsaRec).status, 0u);
    ASSERT_EQ(Code(0xC0001033).status, 0u);

    EXPECT_EQ(CheckOf(3), k3);
    EXPECT_EQ(CheckOf(11), k7);
    EXPECT_EQ(CheckOf(7), "missing");
    Bytes info = Request(0xC000101B);
    Text(info, "01");
    Be32(info, 2);
    EXPECT_EQ(c_->Call(info).status, 0u);

    // Another machine holding the same shares cannot read this machine's records.
    SimProcess other(dir_.path() + "/other");
    RawClient o(other.port());
    ASSERT_EQ(o.OpenPasswordSession().status, 0u);
    ASSERT_EQ(o.Call(Request(0xC0001030)).status, 0u);
    for (auto [k, flag] : {std::pair<uint8_t, uint8_t>{1, 0}, {2, 2}}) {
        Bytes p = Request(0xC3000004);
        p.push_back(k);
        p.insert(p.end(), shares[k - 1].begin(), shares[k - 1].begin() + 24);
        p.push_back(flag);
        o.Call(p);
    }
    Bytes imp = Request(0xC0001032);
    Put(imp, rec);
    EXPECT_EQ(o.Call(imp).status, 0xE0000C43u);
}

// One protected request carries at most 9207 bytes of record: its code, its length and the 0x80
// padding fill the rest of the 9216-byte message.
TEST_F(DeviceTest, ARecordAtTheLimitOfOneRequestReachesItsCheck) {
    GenerateSymmetric(3);
    ASSERT_EQ(Code(0xC0001020).status, 0u);
    std::vector<Bytes> shares;
    for (uint8_t k = 1; k <= 2; ++k) shares.push_back(Code(0xC3000003, {k}).data);
    ASSERT_EQ(Code(0xC0001023).status, 0u);
    ASSERT_EQ(Code(0xC0001030).status, 0u);
    for (uint8_t k = 1; k <= 2; ++k) {
        Bytes p{k};
        p.insert(p.end(), shares[k - 1].begin(), shares[k - 1].begin() + 24);
        p.push_back(k == 1 ? 0 : 2);
        ASSERT_EQ(Code(0xC3000004, p).data.at(0), 1);
    }
    // Builds an import of n bytes of 0x5A behind a 4-byte length. Such a record cannot pass its
    // check, so only the size decides how far the request gets.
    auto import = [&](std::size_t n) {
        Bytes p;
        Be32(p, static_cast<uint32_t>(n));
        Put(p, Bytes(n, 0x5A));
        return Code(0xC0001032, p);
    };
    EXPECT_EQ(import(9207).status, 0xE0000C43u) << "the longest record is read and fails its check";
    // RawClient throws when the machine sends no answer. The fresh session afterwards shows the
    // process kept serving and index 3 is still stored.
    EXPECT_THROW(import(9208), std::runtime_error) << "one byte more makes a message the machine does not take";
    auto fresh = PasswordSession();
    Bytes req = Request(0xC0001001);
    Be32(req, 3);
    EXPECT_EQ(fresh->Call(req).status, 0u) << "the machine goes on";
}

TEST_F(DeviceTest, HostSettingsClockAndDiagnostics) {
    Answer a = Code(0xC0002010);
    ASSERT_EQ(a.status, 0u);
    // The settings reply is 68 bytes: a 16-byte field, a 4-byte word at offset 16, then three
    // 16-byte fields. The test writes the word at 16 and another at offset 60.
    ASSERT_EQ(a.data.size(), 16u + 4u + 16u + 16u + 16u);
    Bytes set(a.data.begin(), a.data.end());
    // Writes v big-endian, most significant byte first, over four bytes starting at at.
    auto word = [](Bytes& b, std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    word(set, 16, 9001);  // port
    word(set, 60, 120);   // keep-alive
    ASSERT_EQ(Code(0xC0002011, set).status, 0u);
    EXPECT_EQ(Code(0xC0002010).data, set);
    Bytes badIp = set;
    std::fill(badIp.begin(), badIp.begin() + 16, 0);
    Text(badIp, "");
    // A first address part of 300 does not fit an octet, and it is refused with 0xE0000802.
    std::memcpy(badIp.data(), "300.1.1.1", 9);
    EXPECT_EQ(Code(0xC0002011, badIp).status, 0xE0000802u);
    Bytes badKeepAlive = set;
    // A value of 59 is refused where 120 was accepted.
    word(badKeepAlive, 60, 59);
    EXPECT_EQ(Code(0xC0002011, badKeepAlive).status, 0xE0000600u);
    EXPECT_EQ(Code(0xC0002010).data, set) << "refused settings change nothing";

    // Two characters are written, then a read with '0' returns the one stored. A second character
    // of '7' is refused.
    ASSERT_EQ(Code(0xC9000010, {'1', '1'}).status, 0u);
    EXPECT_EQ(Code(0xC9000010, {'0'}).data, Bytes{'1'});
    EXPECT_EQ(Code(0xC9000010, {'1', '7'}).status, 0xE0000600u);

    Bytes when;
    Text(when, "20280229123456");
    // The first value is a valid leap-day time. Only the first 10 characters are compared, because
    // minutes and seconds may have moved on. The refused value puts February 29 in a non-leap
    // year.
    ASSERT_EQ(Code(0xC0002021, when).status, 0u);
    a = Code(0xC0002020);
    ASSERT_EQ(a.data.size(), 14u);
    EXPECT_EQ(AsText(a.data, 0, 10), "2028022912") << "the clock runs on from the time set";
    Bytes notADate;
    Text(notADate, "20310229123456");
    EXPECT_EQ(Code(0xC0002021, notADate).status, 0xE0000600u);

    // The 16 characters at the start are the same ones read again after the restart in the kill
    // test.
    a = Code(0xC0003003);
    ASSERT_EQ(a.data.size(), 40u);
    EXPECT_EQ(AsText(a.data, 0, 16), "5C1E93A07B42D6F8");
    EXPECT_EQ(Code(0xC0003006).data, Bytes(20, 0)) << "every unit passes";
    a = Code(0xC0003002);
    ASSERT_EQ(a.data.size(), 9u);
    EXPECT_EQ(a.data[0], 0);
    // The word at offset 5 is 1 while only this fixture's connection is open.
    EXPECT_EQ(ReadBe32(a.data, 5), 1u) << "this connection";
    a = Code(0xC0003005);
    ASSERT_EQ(a.data.size(), 12u);
    // Only a dot somewhere in the first six characters is checked.
    EXPECT_NE(AsText(a.data, 0, 6).find('.'), std::string::npos);
}

TEST_F(DeviceTest, LogComesInChunksWithContinuation) {
    // Forty calls make the log longer than one 2000-byte chunk can hold.
    for (int i = 0; i < 40; ++i) Code(0xC0002020);
    std::string log;
    uint32_t offset = 0;
    int chunks = 0;
    // Each request carries a selector byte, an offset and a maximum. A reply holds a length n, n
    // bytes of text, then a word at 4 + n that is zero on the last chunk. The offset advances by n
    // each time, so the chunks join without gaps.
    for (;;) {
        Bytes p{2};
        Be32(p, offset);
        Be32(p, 2000);
        Answer a = Code(0xC0003012, p);
        ASSERT_EQ(a.status, 0u);
        uint32_t n = ReadBe32(a.data, 0);
        ASSERT_LE(n, 2000u);
        log += AsText(a.data, 4, n);
        offset += n;
        ++chunks;
        if (ReadBe32(a.data, 4 + n) == 0) break;
    }
    EXPECT_GE(chunks, 2);
    EXPECT_NE(log.find("command C0002020"), std::string::npos);
    // Selector 3 is outside the values the command accepts.
    Bytes bad{3};
    Be32(bad, 0);
    Be32(bad, 2000);
    EXPECT_EQ(Code(0xC0003012, bad).status, 0xE0000600u);
    // After clearing, a read with selector 1 must return length zero.
    ASSERT_EQ(Code(0xC0003013).status, 0u);
    Bytes p{1};
    Be32(p, 0);
    Be32(p, 2000);
    Answer a = Code(0xC0003012, p);
    EXPECT_EQ(ReadBe32(a.data, 0), 0u) << "the error log is empty after clearing";
}

TEST_F(DeviceTest, RestartDropsTheConnectionAndTheMachineGoesOn) {
    // This code gets no reply and the connection closes, which RawClient reports by throwing. A
    // new session must then work.
    Bytes req = Request(0xC00020FF);
    EXPECT_THROW(c_->Call(req), std::runtime_error) << "no reply: the connection drops";
    auto again = PasswordSession();
    EXPECT_EQ(again->Call(Request(0xC0000002)).status, 0u);
}

TEST_F(DeviceTest, KilledMachineKeepsWhatItAcknowledged) {
    // A registered administrator is used, so its login must survive the restart as well as the
    // stored entries.
    Admin admin = RegisterAdmin("UK0100");
    auto s = LoggedIn(admin);
    std::vector<std::string> checks;
    // Twenty entries are made with the 000X template, and their 16-character values at offset 33
    // are kept to compare after the restart.
    for (uint32_t i = 1; i <= 20; ++i) {
        Bytes req = Request(0xC0001003);
        Be32(req, i);
        Text(req, "000X****************");
        Answer a = s->Call(req);
        ASSERT_EQ(a.status, 0u);
        checks.push_back(AsText(a.data, 33, 16));
    }
    Bytes time;
    Text(time, "20291231235958");
    ASSERT_EQ(s->Call([&] {
                  Bytes r = Request(0xC0002021);
                  Put(r, time);
                  return r;
              }()).status,
              0u);
    // The session is released before the process is killed, so the old connection is not used
    // again.
    s.reset();
    sim_->Restart();  // SIGKILL, then the same data folder

    auto again = LoggedIn(admin);  // the administrator and the platform keys survived
    Answer dmk = again->Call(Request(0xC0000002));
    EXPECT_EQ(AsText(dmk.data, 0, 16), "5C1E93A07B42D6F8");
    // Each of the 20 indices must read back with status 0 and its recorded value, showing the
    // acknowledged writes reached the data folder.
    for (uint32_t i = 1; i <= 20; ++i) {
        Bytes req = Request(0xC0001001);
        Be32(req, i);
        Answer a = again->Call(req);
        ASSERT_EQ(a.status, 0u) << i;
        EXPECT_EQ(AsText(a.data, 4, 16), checks[i - 1]);
    }
    // The clock runs on from the time set before the kill, so the year part still matches.
    EXPECT_EQ(AsText(again->Call(Request(0xC0002020)).data, 0, 4), "2029");
}

}  // namespace
}  // namespace qtxtest
