// Sessions and administrators over TCP: password sessions, registration, login, the SM4 channel.
#include "tests/sim/machine/fixture.h"

namespace qtxtest {
namespace {

constexpr uint32_t kGetDmkCheckValue = 0xC0000002;

using SessionTest = SimTest;

TEST_F(SessionTest, PasswordSessionAgreesADesKeyWithAMatchingCheckValue) {
    auto c = Connect();
    EXPECT_EQ(c->Call(Request(kGetDmkCheckValue)).status, 0xE0000601u) << "no session yet";
    ASSERT_EQ(c->OpenPasswordSession().status, 0u);  // the client checks the device's check value
    ASSERT_EQ(c->mode(), RawClient::Mode::kDes);
    Answer a = c->Call(Request(kGetDmkCheckValue));
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(a.data.size(), 42u);
    EXPECT_EQ(AsText(a.data, 0, 16), "0000000000000000");
    EXPECT_EQ(a.data[40], 0);
    EXPECT_EQ(a.data[41], 1);

    auto d = Connect();
    ASSERT_EQ(d->OpenDefaultSession().status, 0u);
    EXPECT_EQ(d->Call(Request(kGetDmkCheckValue)).status, 0u);
}

TEST_F(SessionTest, WrongPasswordsCountDownAndLock) {
    auto c = Connect();
    Answer a = c->OpenPasswordSession("12345678");
    ASSERT_EQ(a.status, 0xE0000605u);
    ASSERT_EQ(a.data.size(), 4u);
    EXPECT_EQ(ReadBe32(a.data, 0), 4u);
    // The session key is bound to the caller's address: another address is a wrong block.
    EXPECT_EQ(c->OpenPasswordSession("40917265", "10.1.2.3").status, 0xE0000605u);
    EXPECT_EQ(c->OpenDefaultSession("00000000").status, 0xE0000605u);
    EXPECT_EQ(ReadBe32(c->OpenDefaultSession("00000000").data, 0), 1u);
    EXPECT_EQ(c->OpenDefaultSession("00000000").status, 0xE0000605u);
    EXPECT_EQ(c->OpenPasswordSession().status, 0xE0000407u) << "locked even for the right password";
}

TEST_F(SessionTest, RegisteredAdministratorLogsInAndTheChannelTurnsSm4) {
    auto earlier = PasswordSession();
    Admin admin = RegisterAdmin("UK0001");
    EXPECT_EQ(admin.id, 1u);
    EXPECT_EQ(earlier->Call(Request(kGetDmkCheckValue)).status, 0xE0000601u)
        << "a password session has no rights once an administrator exists";

    // With an administrator, password sessions and unauthenticated registration are refused.
    auto c = Connect();
    EXPECT_EQ(c->OpenPasswordSession().status, 0xE0000602u);
    EXPECT_EQ(c->OpenDefaultSession().status, 0xE0000602u);
    Bytes reg = Request(0xC6000003);
    Text(reg, "02XX");
    EXPECT_EQ(c->Call(reg).status, 0xE0000601u);

    auto s = LoggedIn(admin);
    Answer a = s->Call(Request(kGetDmkCheckValue));
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(AsText(a.data, 0, 16), "0000000000000000");

    // The logged-in administrator adds a second one and both appear in the map.
    Admin second = RegisterAdmin("UK0002", s.get());
    EXPECT_EQ(second.id, 2u);
    ASSERT_EQ(s->Call(Request(0xC6000005)).status, 0u);
    Answer map = s->Call(Request(0xC6000009));
    ASSERT_EQ(map.data.size(), 8193u);
    EXPECT_EQ(map.data[0], 0xC0);
    Bytes entry = Request(0xC6000006);
    Text(entry, "0002");
    a = s->Call(entry);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(AsText(a.data, 0, 8), "06UK0002");
    LoggedIn(second);
}

TEST_F(SessionTest, LoginFailuresReportRemainingTries) {
    Admin admin = RegisterAdmin("UK0003");
    auto c = Connect();
    Answer a = c->Login(admin.key, admin.serial, admin.platform, admin.id, "Admin One", true);
    ASSERT_EQ(a.status, 0xE0000605u);
    EXPECT_EQ(ReadBe32(a.data, 0), 4u);
    EXPECT_EQ(c->mode(), RawClient::Mode::kPlain);

    // A key pair that is not the registered one fails the same way.
    Admin impostor = admin;
    impostor.key = *simcrypto::Sm2Key::Generate();
    a = Connect()->Login(impostor.key, admin.serial, admin.platform, admin.id);
    EXPECT_EQ(a.status, 0xE0000605u);
    EXPECT_EQ(ReadBe32(a.data, 0), 3u);

    EXPECT_EQ(Connect()->Login(admin.key, "UNKNOWN", admin.platform, admin.id).status, 0xFFFFFFEBu);
    LoggedIn(admin);  // success restores the count
    a = Connect()->Login(admin.key, admin.serial, admin.platform, admin.id, "Admin One", true);
    EXPECT_EQ(ReadBe32(a.data, 0), 4u);
}

TEST_F(SessionTest, RegistrationChecksThePlatformKeyAndTheSerial) {
    auto c = PasswordSession();
    auto keys = PlatformKeys();
    auto key = *simcrypto::Sm2Key::Generate();
    Bytes req = Request(0xC6000003);
    Text(req, "06UK0009");
    Answer probe = c->Call(req);
    ASSERT_EQ(probe.status, 0u);
    ASSERT_EQ(probe.data.size(), 67u);
    const auto& wrong = keys.at((probe.data[0] + 1) % keys.size());
    EXPECT_EQ(c->Register(key, "UK0009", Entry(wrong)).status, 0xFFFFFFECu);

    Admin a = RegisterAdmin("UK0009", c.get());
    auto s = LoggedIn(a);
    // Registering the same key twice is reported by the already-registered flag.
    req = Request(0xC6000003);
    Text(req, "06UK0009");
    Answer again = s->Call(req);
    ASSERT_EQ(again.status, 0u);
    EXPECT_EQ(again.data[1], 1);

    // Removal: the administrator can no longer log in.
    Bytes remove = Request(0xC6000008);
    Be32(remove, a.id);
    EXPECT_EQ(s->Call(remove).status, 0u);
    EXPECT_EQ(s->Call(Request(kGetDmkCheckValue)).status, 0xE0000601u) << "its login ended with it";
    EXPECT_EQ(Connect()->Login(a.key, a.serial, a.platform, a.id).status, 0xFFFFFFEBu);
}

// The holder ID is zero-padded: a '*' in it is part of the identity the key agreement uses.
TEST_F(SessionTest, HolderIdsKeepTheirStars) {
    Admin a = RegisterAdmin("UK0031");
    for (const char* holder : {"Ops*01", "**", "Admin One"}) {
        auto c = Connect();
        EXPECT_EQ(c->Login(a.key, a.serial, a.platform, a.id, holder).status, 0u) << holder;
    }
}

TEST_F(SessionTest, AdministratorReplacesItsKey) {
    Admin a = RegisterAdmin("UK0010");
    auto s = LoggedIn(a);
    auto next = *simcrypto::Sm2Key::Generate();
    Bytes req = Request(0xC3000008);
    Be32(req, a.id);
    Be32(req, 64);
    Put(req, next.PublicX());
    Put(req, next.PublicY());
    ASSERT_EQ(s->Call(req).status, 0u);
    EXPECT_EQ(Connect()->Login(a.key, a.serial, a.platform, a.id).status, 0xE0000605u);
    a.key = next;
    LoggedIn(a);
}

TEST_F(SessionTest, GarbledCiphertextGetsALengthStatus) {
    auto c = PasswordSession();
    Bytes reply;
    ASSERT_TRUE(c->SendRaw(Bytes(12, 0x55), reply));  // not a multiple of the DES block
    ASSERT_EQ(reply.size() % 8, 0u);
    // The connection still works afterwards.
    EXPECT_EQ(c->Call(Request(kGetDmkCheckValue)).status, 0u);
}

}  // namespace
}  // namespace qtxtest
