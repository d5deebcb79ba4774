// What the machine refuses that a lenient one would take: registration outside a session, share
// flags, zero-padded labels and PINs, state one connection leaves behind for another, and the
// authorization of a standby machine synchronised from one key. In process, through Dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim/crypto/sm2.h"
#include "sim/machine/machine.h"
#include "tests/sim/machine/catalog_codes.h"
#include "tests/sim/machine/temp_dir.h"
#include "tests/support/hex.h"

namespace qtxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives a qtxsim::Machine in process by handing raw request bytes and a Connection object to
// Dispatch. Box opens one machine in its own folder. StrictTest gives each test a fresh machine
// and two password-session connections, a_ and b_, plus helpers for registration, issuing
// authorization key sets and building verify and authorize requests. BackupStrictTest adds a
// symmetric key at index 3 and an SM2 key at index 1, with helpers that make a backup, load shares
// and open a restore. The tests check exact statuses for orders of commands, showing which state
// the machine keeps per connection.
Bytes Req(uint32_t code, std::initializer_list<Bytes> parts = {}) {
    Bytes b = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
               static_cast<uint8_t>(code)};
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes Be(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
// Raw text bytes with no length prefix; callers add any prefix themselves.
Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Fill(std::size_t n, uint8_t v) { return Bytes(n, v); }
// from + n must lie within s; there is no check.
Bytes Slice(const qtxsim::Secret& s, std::size_t from, std::size_t n) {
    return Bytes(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + n));
}

// One machine with its own folder.
struct Box {
    // A failed Open throws with the machine's error text, so the test stops during setup.
    explicit Box(const std::string& dir) {
        qtxsim::Options options;
        options.dataDir = dir;
        std::string error;
        if (!machine.Open(options, error)) throw std::runtime_error(error);
    }
    // A connection in a password session (valid while no administrator exists).
    std::unique_ptr<qtxsim::Connection> Password() {
        auto c = std::make_unique<qtxsim::Connection>();
        c->peer = "127.0.0.1";
        c->passwordSession = true;
        return c;
    }
    qtxsim::Reply Call(qtxsim::Connection& c, const Bytes& req) { return machine.Dispatch(c, qtxsim::ByteView(req)); }
    qtxsim::Machine machine;
};

class StrictTest : public ::testing::Test {
protected:
    // Each test gets a new machine under the temporary folder; a_ and b_ act as two consoles of
    // that one machine.
    void SetUp() override {
        box_ = std::make_unique<Box>(dir_.path() + "/m");
        a_ = box_->Password();
        b_ = box_->Password();
    }
    qtxsim::Reply Call(qtxsim::Connection& c, const Bytes& req) { return box_->Call(c, req); }
    uint32_t Status(qtxsim::Connection& c, const Bytes& req) { return Call(c, req).status; }

    // RegisterRequest and RegisterConfirm for serial through c; the confirmation's status, or the
    // request's when it fails.
    uint32_t Register(qtxsim::Connection& c, const std::string& serial, uint32_t* id = nullptr) {
        qtxsim::Reply r = Call(c, Req(0xC6000003, {T("0" + std::to_string(serial.size())), T(serial)}));
        if (r.status != 0) return r.status;
        Bytes entry = Slice(r.data, 3, 64);
        auto admin = *simcrypto::Sm2Key::Generate();
        r = Call(c, Req(0xC6000004, {T("00"), T("0" + std::to_string(serial.size())), T(serial), Be(64), entry,
                                     admin.PublicX(), admin.PublicY()}));
        if (r.status == 0 && id != nullptr) *id = (uint32_t{r.data[12]} << 24) | (uint32_t{r.data[13]} << 16) |
                                                  (uint32_t{r.data[14]} << 8) | r.data[15];
        return r.status;
    }

    // Mechanism mode with every key issued; the keys' records (mechanism byte, 8 bytes, BE32 length,
    // data) in number order.
    std::vector<Bytes> IssueSet(Box& box, qtxsim::Connection& c, uint8_t mode) {
        EXPECT_EQ(box.Call(c, Req(0xC0006008, {{mode}})).status, 0u);
        std::vector<Bytes> keys;
        for (uint8_t k = 1; k <= mode; ++k) {
            qtxsim::Reply r = box.Call(c, Req(0xC2000004, {{k}}));
            EXPECT_EQ(r.status, 0u);
            keys.emplace_back(r.data.begin(), r.data.end());
        }
        return keys;
    }
    // Builds a verify request from the key number and the last 16 bytes of that key's record.
    static Bytes Verify(uint8_t k, const Bytes& record) { return Req(0xC8000001, {{k}, Bytes(record.end() - 16, record.end())}); }
    // The code is followed by eight BE32 values, 36 bytes in all.
    static Bytes Authorize() {
        Bytes req = Req(0xC0006004);
        for (int i = 0; i < 8; ++i) {
            Bytes v = Be(i == 0 ? 0xFFFFFFFE : 1);  // category 0 unlimited, the others as they are
            req.insert(req.end(), v.begin(), v.end());
        }
        return req;
    }

    TempDir dir_;
    std::unique_ptr<Box> box_;
    std::unique_ptr<qtxsim::Connection> a_, b_;
};

TEST_F(StrictTest, RegistrationTakesASession) {
    qtxsim::Connection bare;
    bare.peer = "127.0.0.1";
    // Neither a session nor a logged-in administrator is present, so even the first registration
    // is refused.
    EXPECT_EQ(Register(bare, "K001"), 0xE0000601u) << "no session, no administrator yet";
    uint32_t first = 0;
    ASSERT_EQ(Register(*a_, "K001", &first), 0u) << "the password session adds the first administrator";
    struct Case {
        const char* what;
        qtxsim::Connection conn;
        uint32_t status;
    };
    qtxsim::Connection admin;
    admin.peer = "127.0.0.1";
    // Cases hold copies of the connections, so each registration runs on its own copy.
    admin.admin = first;  // as a finished login leaves it
    std::vector<Case> cases = {
        {"bare connection", bare, 0xE0000601},
        {"password session once an administrator exists", *box_->Password(), 0xE0000601},
        {"logged-in administrator", admin, 0},
    };
    // Each case uses a different serial (K002, K003, K004), so no already-registered flag is
    // involved.
    int n = 2;
    for (Case& c : cases) EXPECT_EQ(Register(c.conn, "K00" + std::to_string(n++)), c.status) << c.what;
}

TEST_F(StrictTest, BackupSharesLoadWithTheirFlags) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    // Creates a symmetric key at index 3 with a label padded with stars, the key the backup
    // exports.
    ASSERT_EQ(Status(*a_, Req(0xC0001003, {Be(3), T("000R"), T("key*************")})), 0u);
    ASSERT_EQ(Status(*a_, Req(0xC0001020)), 0u);
    std::vector<Bytes> shares;
    for (uint8_t k = 1; k <= 3; ++k) {
        qtxsim::Reply r = Call(*a_, Req(0xC3000003, {{k}}));
        ASSERT_EQ(r.status, 0u);
        // Each share is 24 bytes, loaded later as a 16-byte part and an 8-byte part.
        shares.push_back(Slice(r.data, 0, 24));
    }
    qtxsim::Reply exported = Call(*a_, Req(0xC0001022, {{0}, Be(3)}));
    ASSERT_EQ(exported.status, 0u);
    Bytes record(exported.data.begin(), exported.data.end());  // BE32 length and the record
    ASSERT_EQ(Status(*a_, Req(0xC0001023)), 0u);

    struct Load {
        uint8_t share;
        uint8_t flag;
        uint32_t status;
        int accepted;  // reply byte 0 when the status is 0
    };
    struct Case {
        const char* what;
        std::vector<Load> loads;
        bool restores;
    };
    // Each load is share number, flag, expected status and whether reply byte 0 marks it accepted.
    // Flag 0 opens a load and flag 2 adds to it; a restore needs two different shares.
    const std::vector<Case> cases = {
        {"shares 1 and 2", {{1, 0, 0, 1}, {2, 2, 0, 1}}, true},
        {"shares 3 and 1", {{3, 0, 0, 1}, {1, 2, 0, 1}}, true},
        {"flag 1", {{1, 1, 0xE0000600, 0}}, false},
        {"flag 2 before a first share", {{1, 2, 0xE0000600, 0}}, false},
        {"flag 3 for the second", {{1, 0, 0, 1}, {2, 3, 0xE0000600, 0}}, false},
        {"the same share twice", {{2, 0, 0, 1}, {2, 2, 0, 0}}, false},
        {"the same share, then another", {{2, 0, 0, 1}, {2, 2, 0, 0}, {3, 2, 0, 1}}, true},
        {"flag 0 starts over", {{1, 0, 0, 1}, {1, 0, 0, 1}, {3, 2, 0, 1}}, true},
    };
    for (const Case& c : cases) {
        // Opening a fresh restore per case keeps one case's shares from counting in the next.
        ASSERT_EQ(Status(*a_, Req(0xC0001030)), 0u);
        for (const Load& l : c.loads) {
            const Bytes& s = shares[l.share - 1];
            qtxsim::Reply r = Call(*a_, Req(0xC3000004, {{l.share}, Bytes(s.begin(), s.begin() + 16),
                                                         Bytes(s.begin() + 16, s.end()), {l.flag}}));
            EXPECT_EQ(r.status, l.status) << c.what << ", share " << int(l.share);
            if (r.status == 0) {
                EXPECT_EQ(r.data.at(0) != 0, l.accepted != 0) << c.what << ", share " << int(l.share);
            }
        }
        // Importing the exported record succeeds only when two distinct shares were accepted.
        EXPECT_EQ(Status(*a_, Req(0xC0001032, {record})) == 0, c.restores) << c.what;
    }
}

TEST_F(StrictTest, LabelsAndPinsArePaddedWithStars) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    const std::string comp(32, '1');
    struct Case {
        const char* what;
        Bytes request;
        uint32_t status;
    };
    // Labels and PINs are 16-byte fields. Stars pad them; zero bytes get 0xE0000600.
    const std::vector<Case> cases = {
        {"generated key, label with stars", Req(0xC0001003, {Be(1), T("000R"), T("ab**************")}), 0},
        {"generated key, label with zeros", Req(0xC0001003, {Be(2), T("000R"), T("ab"), Fill(14, 0)}), 0xE0000600},
        {"generated key, empty label of stars", Req(0xC0001003, {Be(3), T("000R"), Fill(16, '*')}), 0},
        {"composed key, label with zeros",
         Req(0xC0001002, {Be(4), T("000R"), T("ab"), Fill(14, 0), T("002"), T(comp), T(comp)}), 0xE0000600},
        {"composed key, label with stars",
         Req(0xC0001002, {Be(4), T("000R"), T("ab**************"), T("002"), T(comp), T(comp)}), 0},
        {"key pair, PIN with zeros", Req(0xC0001013, {Be(1), Be(7), T("12"), Fill(14, 0)}), 0xE0000600},
        {"key pair, PIN with stars", Req(0xC0001013, {Be(1), Be(7), T("12**************")}), 0},
        {"key PIN of zeros", Req(0xC000101D, {T("02"), Be(1), Fill(16, 0)}), 0xE0000600},
        {"key PIN with zeros", Req(0xC000101D, {T("02"), Be(1), T("1234"), Fill(12, 0)}), 0xE0000600},
        {"key PIN with stars", Req(0xC000101D, {T("02"), Be(1), T("1234************")}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Status(*a_, c.request), c.status) << c.what;
    qtxsim::Reply info = Call(*a_, Req(0xC000101C, {T("02"), Be(1)}));
    ASSERT_EQ(info.status, 0u);
    // The last BE32 of the key-pair info reads 1 while a PIN is set.
    EXPECT_EQ(Slice(info.data, info.data.size() - 4, 4), Be(1)) << "the PIN is set";
    ASSERT_EQ(Status(*a_, Req(0xC000101D, {T("02"), Be(1), Fill(16, '*')})), 0u);
    info = Call(*a_, Req(0xC000101C, {T("02"), Be(1)}));
    EXPECT_EQ(Slice(info.data, info.data.size() - 4, 4), Be(2)) << "sixteen stars: no PIN";
}

TEST_F(StrictTest, ABackupBelongsToItsConnection) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    ASSERT_EQ(Status(*a_, Req(0xC0001003, {Be(3), T("000R"), Fill(16, '*')})), 0u);
    ASSERT_EQ(Status(*a_, Req(0xC0001020)), 0u);
    qtxsim::Reply s1 = Call(*a_, Req(0xC3000003, {{1}}));
    // b_'s begin and end must leave a_'s backup open.
    ASSERT_EQ(Status(*b_, Req(0xC0001020)), 0u) << "another console begins its own backup";
    qtxsim::Reply s2 = Call(*a_, Req(0xC3000003, {{2}}));
    qtxsim::Reply exported = Call(*a_, Req(0xC0001022, {{0}, Be(3)}));
    ASSERT_EQ(exported.status, 0u);
    ASSERT_EQ(Status(*b_, Req(0xC0001023)), 0u);
    EXPECT_EQ(Status(*a_, Req(0xC0001022, {{0}, Be(3)})), 0u) << "the other's end leaves this backup open";

    // The first connection's two shares restore its record.
    ASSERT_EQ(Status(*b_, Req(0xC0001030)), 0u);
    // Loads share 1 with flag 0, then share 2 with flag 2, each split 16 + 8 from a_'s issue
    // replies.
    for (auto [share, reply, flag] : {std::tuple{uint8_t{1}, &s1, uint8_t{0}}, std::tuple{uint8_t{2}, &s2, uint8_t{2}}}) {
        qtxsim::Reply r = Call(*b_, Req(0xC3000004, {{share}, Slice(reply->data, 0, 16), Slice(reply->data, 16, 8), {flag}}));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.data.at(0), 1) << "share " << int(share);
    }
    // The restore belongs to b_, so a_ has none to import into.
    EXPECT_EQ(Status(*a_, Req(0xC0001032, {Bytes(exported.data.begin(), exported.data.end())})), 0xE0000C42u)
        << "no restore open on the first connection";
    EXPECT_EQ(Status(*b_, Req(0xC0001032, {Bytes(exported.data.begin(), exported.data.end())})), 0u);
}

TEST_F(StrictTest, VerifiedKeysBelongToTheirConnection) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    auto keys = IssueSet(*box_, *a_, 3);
    Bytes cancel = Req(0xC0006005);
    for (int i = 0; i < 8; ++i) {
        // Unlike Authorize, the cancel request carries 1 in the first value and 0 in the others.
        Bytes v = Be(i == 0 ? 1 : 0);
        cancel.insert(cancel.end(), v.begin(), v.end());
    }
    ASSERT_EQ(Status(*a_, Req(0xC0006000)), 0u);
    ASSERT_EQ(Status(*a_, Verify(1, keys[0])), 0u);
    ASSERT_EQ(Status(*a_, Verify(2, keys[1])), 0u);
    // b_ verified nothing, so a_'s two keys do not count for it.
    EXPECT_EQ(Status(*b_, Authorize()), 0xE0000017u) << "another connection without keys";
    ASSERT_EQ(Status(*a_, cancel), 0u);
    EXPECT_EQ(Status(*a_, Authorize()), 0xE0000017u) << "a cancellation ends the authorization in progress";
    EXPECT_EQ(Status(*b_, Authorize()), 0xE0000017u);

    // Keys verified under a mechanism that has since changed count for nothing.
    ASSERT_EQ(Status(*a_, Req(0xC0006000)), 0u);
    ASSERT_EQ(Status(*a_, Verify(1, keys[0])), 0u);
    ASSERT_EQ(Status(*a_, Verify(3, keys[2])), 0u);
    // Reissuing with mode 5 on another connection changes the mechanism, voiding a_'s verified
    // keys.
    keys = IssueSet(*box_, *b_, 5);
    EXPECT_EQ(Status(*a_, Authorize()), 0xE0000017u);
}

TEST_F(StrictTest, AuthorizationGuardsExactlyItsFourCommands) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    auto keys = IssueSet(*box_, *a_, 3);
    // These four commands must answer 0xE0000017 before any length check; every other session
    // command must answer something else.
    const uint32_t guarded[] = {0xC3000001, 0xC0001002, 0xC0001006, 0xC0001007};
    // Each command with a byte too many, so that none of the others acts.
    for (uint32_t code : kSessionCommands) {
        bool needs = std::find(std::begin(guarded), std::end(guarded), code) != std::end(guarded);
        // The trailing 0xFF makes each request malformed, so no command changes state here.
        uint32_t st = Status(*a_, Req(code, {{0xFF}}));
        if (needs) {
            EXPECT_EQ(st, 0xE0000017u) << std::hex << code;
        } else {
            EXPECT_NE(st, 0xE0000017u) << std::hex << code;
        }
    }

    ASSERT_EQ(Status(*a_, Req(0xC0006000)), 0u);
    ASSERT_EQ(Status(*a_, Verify(2, keys[1])), 0u);
    ASSERT_EQ(Status(*a_, Verify(3, keys[2])), 0u);
    // Keys 2 and 3, two of the three, authorize; the guarded commands then succeed.
    ASSERT_EQ(Status(*a_, Authorize()), 0u);
    const std::string comp(32, '1');
    EXPECT_EQ(Status(*a_, Req(0xC0001002, {Be(0), T("000R"), T("002"), T(comp), T(comp)})), 0u);
    EXPECT_EQ(Status(*a_, Req(0xC3000001, {{2}, {1}})), 0u);
}

TEST_F(StrictTest, TheLastComponentCanBeAskedForAgain) {
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    // part(n, k) asks for component k of an n-way split and keeps the first 16 bytes of the reply.
    auto part = [&](uint8_t n, uint8_t k) {
        qtxsim::Reply r = Call(*a_, Req(0xC3000001, {{n}, {k}}));
        EXPECT_EQ(r.status, 0u) << int(k) << " of " << int(n);
        return Slice(r.data, 0, 16);
    };
    Bytes c1 = part(3, 1), c2 = part(3, 2), c3 = part(3, 3);
    EXPECT_EQ(part(3, 3), c3) << "the last one again, after a failed write";
    EXPECT_EQ(part(3, 2), c2);
    EXPECT_NE(part(3, 1), c1) << "component 1 starts a new split";
    EXPECT_NE(part(3, 3), c3);
    // Recreating the DMK ends the split, so asking for component 2 again fails.
    ASSERT_EQ(Status(*a_, Req(0xC0005006)), 0u);
    ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
    EXPECT_EQ(Status(*a_, Req(0xC3000001, {{3}, {2}})), 0xE0000600u) << "a DMK change ends the split";
}

// A standby machine with the same DMK learns the whole set from one key's record.
TEST_F(StrictTest, OneSynchronisationTeachesAStandbyTheWholeSet) {
    struct Case {
        uint8_t mode;
        uint8_t synced;             // the key whose record is synchronised
        std::vector<uint8_t> used;  // the keys that then authorize on the standby
    };
    // Each case gives the mechanism size, the synchronised key and the keys then verified. With
    // {3, 1, {2, 3}}, key 1's record is synced, key 2 is verified, authorization fails one short,
    // key 3 under key 2's record is refused, and key 3 under its own record completes two of
    // three.
    const std::vector<Case> cases = {{3, 1, {2, 3}}, {3, 3, {1, 2}}, {5, 2, {1, 4, 5}}, {5, 5, {2, 3, 4}}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.used.size()) << " of " << int(c.mode) << ", synced " << int(c.synced));
        Box primary(dir_.path() + "/p" + std::to_string(run));
        Box standby(dir_.path() + "/s" + std::to_string(run));
        // run gives each case new folders (p0, s0, x0, then p1 …). The stranger never gets a DMK.
        Box stranger(dir_.path() + "/x" + std::to_string(run++));
        auto p = primary.Password(), s = standby.Password(), x = stranger.Password();
        for (auto [box, conn] : {std::pair{&primary, p.get()}, std::pair{&standby, s.get()}}) {
            ASSERT_EQ(box->Call(*conn, Req(0xC0005007)).status, 0u);  // one DMK on both
        }
        auto keys = IssueSet(primary, *p, c.mode);
        auto sync = [&](uint8_t number, const Bytes& record) {
            return Req(0xC2000005, {{number}, record});
        };
        ASSERT_EQ(standby.Call(*s, Req(0xC0006000)).status, 0u);
        EXPECT_NE(standby.Call(*s, Verify(c.used[0], keys[c.used[0] - 1])).status, 0u) << "before the synchronisation";

        // other is 2 when key 1 is synced and 1 otherwise, so it always differs from synced; it
        // also differs from last in every case.
        uint8_t other = c.synced == 1 ? 2 : 1;
        EXPECT_EQ(standby.Call(*s, sync(other, keys[c.synced - 1])).status, 0xE0000C30u)
            << "a key's record under another number";
        EXPECT_EQ(stranger.Call(*x, sync(c.synced, keys[c.synced - 1])).status, 0xE0000608u) << "no DMK";
        ASSERT_EQ(standby.Call(*s, sync(c.synced, keys[c.synced - 1])).status, 0u);

        ASSERT_EQ(standby.Call(*s, Req(0xC0006000)).status, 0u);
        for (std::size_t i = 0; i + 1 < c.used.size(); ++i) {
            uint8_t k = c.used[i];
            ASSERT_EQ(standby.Call(*s, Verify(k, keys[k - 1])).status, 0u) << "key " << int(k);
        }
        EXPECT_EQ(standby.Call(*s, Authorize()).status, 0xE0000017u) << "one key short";
        uint8_t last = c.used.back();
        // keys[other - 1] is another key's record, sent under the last key's number.
        EXPECT_EQ(standby.Call(*s, Verify(last, keys[other - 1])).status, 0xE0000C30u) << "a key as another number";
        ASSERT_EQ(standby.Call(*s, Verify(last, keys[last - 1])).status, 0u);
        EXPECT_EQ(standby.Call(*s, Authorize()).status, 0u);
    }
}


// One backup of a symmetric key (index 3) and an SM2 key (index 1): its shares (24 bytes each) and
// its records (BE32 length and the record, as ExportKeyForBackup answers).
struct MadeBackup {
    std::vector<Bytes> shares;
    Bytes symmetric, sm2;
};

class BackupStrictTest : public StrictTest {
protected:
    // Every backup test starts with a DMK, a symmetric key at index 3 and an SM2 key pair at index
    // 1 with a star-filled PIN, meaning no PIN.
    void SetUp() override {
        StrictTest::SetUp();
        ASSERT_EQ(Status(*a_, Req(0xC0005007)), 0u);
        ASSERT_EQ(Status(*a_, Req(0xC0001003, {Be(3), T("000R"), T("key*************")})), 0u);
        ASSERT_EQ(Status(*a_, Req(0xC0001013, {Be(1), Be(7), Fill(16, '*')})), 0u);
    }
    // Each call is a new backup run with new shares, so two calls give two unrelated share sets.
    MadeBackup Backup() {
        MadeBackup b;
        EXPECT_EQ(Status(*a_, Req(0xC0001020)), 0u);
        for (uint8_t k = 1; k <= 3; ++k) b.shares.push_back(Slice(Call(*a_, Req(0xC3000003, {{k}})).data, 0, 24));
        qtxsim::Reply sym = Call(*a_, Req(0xC0001022, {{0}, Be(3)}));
        qtxsim::Reply sm2 = Call(*a_, Req(0xC0001022, {{2}, Be(1)}));
        EXPECT_EQ(sym.status, 0u);
        EXPECT_EQ(sm2.status, 0u);
        b.symmetric.assign(sym.data.begin(), sym.data.end());
        b.sm2.assign(sm2.data.begin(), sm2.data.end());
        EXPECT_EQ(Status(*a_, Req(0xC0001023)), 0u);
        return b;
    }
    Bytes Load(const MadeBackup& b, uint8_t k, uint8_t flag) {
        const Bytes& s = b.shares[k - 1];
        return Req(0xC3000004, {{k}, Bytes(s.begin(), s.begin() + 16), Bytes(s.begin() + 16, s.end()), {flag}});
    }
    // A restore open with shares 1 and 2 of b.
    void OpenRestore(const MadeBackup& b) {
        ASSERT_EQ(Status(*a_, Req(0xC0001030)), 0u);
        ASSERT_EQ(Call(*a_, Load(b, 1, 0)).data.at(0), 1);
        ASSERT_EQ(Call(*a_, Load(b, 2, 2)).data.at(0), 1);
    }
    // Four index digits, then a record that still carries its BE32 length.
    static Bytes ToUkey(const std::string& index, const Bytes& record) { return Req(0xC0001034, {T(index), record}); }
    // What a restore can change: the symmetric map and the SM2 map.
    std::vector<Bytes> Maps() {
        std::vector<Bytes> out;
        for (const Bytes& q : {Req(0xC0001000), Req(0xC000101A, {T("02")})}) {
            qtxsim::Reply r = Call(*a_, q);
            out.emplace_back(r.data.begin(), r.data.end());
        }
        return out;
    }
};

// Every command of a backup or a restore only inside its own run, and the end commands only once.
TEST_F(BackupStrictTest, CommandsOnlyInsideTheirRun) {
    MadeBackup b = Backup();
    const Bytes exportSym = Req(0xC0001022, {{0}, Be(3)});
    const Bytes import = Req(0xC0001032, {b.symmetric});
    const Bytes toUkey = ToUkey("0003", b.symmetric);
    const Bytes issue = Req(0xC3000003, {{1}});
    const Bytes load = Load(b, 1, 0);
    const Bytes endBackup = Req(0xC0001023), endRestore = Req(0xC0001033);
    struct Case {
        const char* what;
        std::vector<Bytes> before;  // requests that set the scene (each answered 0)
        std::vector<Bytes> refused;
    };
    const std::vector<Case> cases = {
        {"nothing open", {}, {exportSym, import, toUkey, issue, load, endBackup, endRestore}},
        {"a backup open", {Req(0xC0001020)}, {import, toUkey, load, endRestore}},
        {"a backup ended", {Req(0xC0001020), endBackup}, {exportSym, issue, endBackup}},
        {"a restore open", {Req(0xC0001030)}, {exportSym, issue, endBackup, import, toUkey}},
        {"a restore with one share", {Req(0xC0001030), load}, {import, toUkey, endBackup}},
        {"a restore ended", {Req(0xC0001030), load, Load(b, 3, 2), endRestore}, {import, toUkey, load, endRestore}},
        {"a restore, then a backup", {Req(0xC0001030), load, Load(b, 3, 2), Req(0xC0001020)}, {import, toUkey, endRestore}},
        {"a backup, then a restore", {Req(0xC0001020), Req(0xC0001030)}, {exportSym, issue, endBackup}},
    };
    auto maps = Maps();
    for (const Case& c : cases) {
        // A fresh connection per case means no earlier run is open.
        auto other = box_->Password();  // a connection of its own for each scene
        for (const Bytes& q : c.before) ASSERT_EQ(Call(*other, q).status, 0u) << c.what;
        for (const Bytes& q : c.refused) {
            EXPECT_EQ(Call(*other, q).status, 0xE0000C42u) << c.what << ", command " << testsupport::Hex(q.data(), 4);
        }
    }
    EXPECT_EQ(Maps(), maps);
}

TEST_F(BackupStrictTest, ShareNumbersAndSharesOfAnotherBackup) {
    MadeBackup mine = Backup();
    MadeBackup theirs = Backup();
    ASSERT_EQ(Status(*a_, Req(0xC0001020)), 0u);
    // Share numbers run from 1 to 3; 0, 4 and 255 get 0xE0000C40.
    for (uint8_t k : {0, 4, 255}) EXPECT_EQ(Status(*a_, Req(0xC3000003, {{k}})), 0xE0000C40u) << int(k);
    ASSERT_EQ(Status(*a_, Req(0xC0001023)), 0u);

    ASSERT_EQ(Status(*a_, Req(0xC0001030)), 0u);
    Bytes share0 = Load(mine, 1, 0);
    // Byte 4 is the share number right after the 4-byte code.
    share0[4] = 0;
    EXPECT_EQ(Status(*a_, share0), 0xE0000C40u);
    ASSERT_EQ(Call(*a_, Load(mine, 1, 0)).data.at(0), 1);
    EXPECT_EQ(Call(*a_, Load(theirs, 2, 2)).data.at(0), 0) << "a share of another backup";
    EXPECT_EQ(Status(*a_, Req(0xC0001032, {mine.symmetric})), 0xE0000C42u) << "still one share";
    ASSERT_EQ(Call(*a_, Load(mine, 3, 2)).data.at(0), 1);
    ASSERT_EQ(Status(*a_, Req(0xC0001032, {mine.symmetric})), 0u);

    // Both shares of the other backup rebuild its key, and this backup's records do not open.
    ASSERT_EQ(Call(*a_, Load(theirs, 3, 0)).data.at(0), 1);
    ASSERT_EQ(Call(*a_, Load(theirs, 1, 2)).data.at(0), 1);
    EXPECT_EQ(Status(*a_, Req(0xC0001032, {mine.symmetric})), 0xE0000C43u);
    EXPECT_EQ(Status(*a_, Req(0xC0001032, {theirs.symmetric})), 0u);
}

// A damaged record is refused whole, as failing its check, wherever the damage is.
TEST_F(BackupStrictTest, DamagedRecordsAreRefused) {
    MadeBackup b = Backup();
    OpenRestore(b);
    auto maps = Maps();
    const Bytes& good = b.sm2;
    // n is the record length without the BE32 prefix; offsets n - 17, n - 16 and n - 1 damage the
    // tail of the record.
    const std::size_t n = good.size() - 4;  // the record without its BE32 length
    auto withLength = [](Bytes record) {
        Bytes out = Be(static_cast<uint32_t>(record.size()));
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };
    const Bytes record(good.begin() + 4, good.end());
    std::vector<std::pair<std::string, Bytes>> damaged;
    for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{9}, std::size_t{12},
                           std::size_t{13}, n / 2, n - 17, n - 16, n - 1}) {
        Bytes r = record;
        r[at] ^= 0x01;
        damaged.emplace_back("byte " + std::to_string(at) + " changed", withLength(r));
    }
    damaged.emplace_back("last byte cut", withLength(Bytes(record.begin(), record.end() - 1)));
    damaged.emplace_back("first byte cut", withLength(Bytes(record.begin() + 1, record.end())));
    damaged.emplace_back("a byte added", withLength([&] { Bytes r = record; r.push_back(0); return r; }()));
    damaged.emplace_back("sixteen bytes", withLength(Bytes(record.end() - 16, record.end())));
    damaged.emplace_back("empty", withLength({}));
    // Both import and RestoreKeyFromUkey must refuse each variant with 0xE0000C43.
    for (const auto& [what, rec] : damaged) {
        EXPECT_EQ(Status(*a_, Req(0xC0001032, {rec})), 0xE0000C43u) << what;
        EXPECT_EQ(Status(*a_, Req(0xC0001034, {T("0002"), rec})), 0xE0000C43u) << what;
    }
    EXPECT_EQ(Maps(), maps);
    // The good record still imports, so the failures left the restore open.
    EXPECT_EQ(Status(*a_, Req(0xC0001032, {good})), 0u);
}

// RestoreKeyFromUkey's four digits name a slot of the record's own class.
TEST_F(BackupStrictTest, RestoreTargetsAreSlotsOfTheRecordsClass) {
    MadeBackup b = Backup();
    OpenRestore(b);
    auto maps = Maps();
    struct Case {
        const char* what;
        Bytes request;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"symmetric to 0", ToUkey("0000", b.symmetric), 0xE0000609},
        {"symmetric past the last slot", ToUkey("2049", b.symmetric), 0xE0000609},
        {"symmetric to 9999", ToUkey("9999", b.symmetric), 0xE0000609},
        {"SM2 to 0", ToUkey("0000", b.sm2), 0xE0000609},
        {"SM2 past the last slot of this machine", ToUkey("0065", b.sm2), 0xE0000609},
        {"a letter in the index", ToUkey("00a1", b.symmetric), 0xE0000600},
        {"a length that runs past the request",
         Req(0xC0001034, {T("0003"), Be(static_cast<uint32_t>(b.symmetric.size() - 3)),
                          Bytes(b.symmetric.begin() + 4, b.symmetric.end())}),
         0xE0000603},
        {"ExportKeyForBackup outside the backup", Req(0xC0001022, {{0}, Be(3)}), 0xE0000C42},
    };
    for (const Case& c : cases) EXPECT_EQ(Status(*a_, c.request), c.status) << c.what;
    EXPECT_EQ(Maps(), maps);
    // The last valid slots are 2048 for symmetric keys and 64 for SM2 keys on this machine.
    EXPECT_EQ(Status(*a_, ToUkey("2048", b.symmetric)), 0u);
    EXPECT_EQ(Status(*a_, ToUkey("0064", b.sm2)), 0u);
    EXPECT_EQ(Status(*a_, ToUkey("0001", b.symmetric)), 0u);
    qtxsim::Reply info = Call(*a_, Req(0xC0001001, {Be(2048)}));
    ASSERT_EQ(info.status, 0u);
    // Bytes 4–19 of the key info match between slots 2048 and 3, so the restored key equals the
    // backed-up one.
    EXPECT_EQ(Slice(info.data, 4, 16), Slice(Call(*a_, Req(0xC0001001, {Be(3)})).data, 4, 16));
    EXPECT_EQ(Call(*a_, Req(0xC000101B, {T("02"), Be(64)})).status, 0u);
}

TEST_F(BackupStrictTest, ExportAsksForAKeyOfThisMachine) {
    ASSERT_EQ(Status(*a_, Req(0xC0001020)), 0u);
    struct Case {
        const char* what;
        Bytes request;
        uint32_t status;
    };
    // Class 0 is symmetric and class 2 is SM2. An empty slot and RSA class 1 both answer 45, and a
    // trailing byte answers 0xE0000603.
    const std::vector<Case> cases = {
        {"class 3", Req(0xC0001022, {{3}, Be(1)}), 0xE0000600},
        {"symmetric index 0", Req(0xC0001022, {{0}, Be(0)}), 0xE0000609},
        {"symmetric past the last slot", Req(0xC0001022, {{0}, Be(2049)}), 0xE0000609},
        {"SM2 past the last slot of this machine", Req(0xC0001022, {{2}, Be(65)}), 0xE0000609},
        {"an empty slot", Req(0xC0001022, {{0}, Be(4)}), 45},
        {"RSA where only SM2 is", Req(0xC0001022, {{1}, Be(1)}), 45},
        {"a byte too many", Req(0xC0001022, {{0}, Be(3), {0}}), 0xE0000603},
    };
    for (const Case& c : cases) EXPECT_EQ(Status(*a_, c.request), c.status) << c.what;
}

}  // namespace
}  // namespace qtxtest
