// The request parser: malformed requests get a status and change nothing; commands need a session.
// The corpus goes through the fuzz target's own entry point.
#include <gtest/gtest.h>

#include <random>

#include "sim/machine/machine.h"
#include "tests/sim/machine/catalog_codes.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/hex.h"

// Drives the request parser in-process: a Machine opened on a temporary folder, with a Connection
// marked as a password session, receives requests written as spaced hex. One table of malformed
// requests serves three tests. Each row must return its listed status and leave unchanged a
// fingerprint built from nine read-only queries. The same rows, and random mutations of them, are
// fed to the fuzz target's entry point. A separate test checks that catalog session commands are
// refused on a connection without a session. SetUp loads the test DMK and a key in slot 4, so the
// fingerprint covers a non-empty machine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qtxtest {
namespace {

using testsupport::Bytes;

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtxsim::Options options;
        options.dataDir = dir_.path() + "/m";
        std::string error;
        ASSERT_TRUE(machine_.Open(options, error)) << error;
        conn_.peer = "127.0.0.1";
        conn_.passwordSession = true;
        ASSERT_EQ(Call("C0005007").status, 0u);                              // test DMK
        // Slot 4 gets type 000, letter R and an all-'*' label, so the delete, info and map queries
        // meet a stored key.
        ASSERT_EQ(Call("C0001003 00000004 303030 52 2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A").status, 0u);
    }
    // Spaces only aid reading and are stripped before decoding, so "C000 0002" equals "C0000002".
    qtxsim::Reply Call(const std::string& hex) {
        std::string h;
        for (char ch : hex) {
            if (ch != ' ') h += ch;
        }
        return Call(Bytes(h));
    }
    // Every call reuses the same machine and connection, so state left by one request is seen by
    // the next.
    qtxsim::Reply Call(const std::vector<uint8_t>& req) { return machine_.Dispatch(conn_, qtxsim::ByteView(req)); }

    // What the commands can change, as the machine reports it.
    std::vector<std::vector<uint8_t>> Fingerprint() {
        // Only each reply's data is kept, not its status. Equal fingerprints mean none of the
        // reported state moved.
        std::vector<std::vector<uint8_t>> out;
        for (const char* q : {"C0000002", "C0001000", "C000101A 3031", "C000101A 3032", "C0006007", "C0006006",
                              "C0002010", "C6000009", "C9000010 30"}) {
            qtxsim::Reply r = Call(q);
            out.emplace_back(r.data.begin(), r.data.end());
        }
        return out;
    }

    TempDir dir_;
    qtxsim::Machine machine_;
    qtxsim::Connection conn_;
};

struct Malformed {
    std::string what;
    std::string hex;
    uint32_t status;
};

// 240 hex zeros make 120 bytes: the 112 that length 0x70 announces plus eight more, the same shape
// as a real DMK load.
const std::string kZeros120(240, '0');

// Rows run in order against one machine. A row that changed state would also spoil the fingerprint
// comparison for every later row.
const std::vector<Malformed> kMalformed = {
    {"empty request", "", 0xE0000603},
    {"half a command code", "C000", 0xE0000603},
    {"unknown command", "12345678", 0xE0000602},
    {"byte after a command without parameters", "C0000002 00", 0xE0000603},
    {"generate cut in the type", "C0001003 00000001 3030", 0xE0000603},
    {"generate beyond the last slot", "C0001003 00000801 303030 52 2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A", 0xE0000609},
    {"generate with a lower-case type", "C0001003 00000000 303061 52", 0xE0000600},
    {"delete index 0", "C0001004 00000000", 0xE0000609},
    {"info of a slot past the end", "C0001001 FFFFFFFF", 0xE0000609},
    {"compose with a letter for a count", "C0001002 00000000 303030 52 3030 58", 0xE0000600},
    {"compose with one component", "C0001002 00000000 303030 5A 3030 31 30303030303030303030303030303030",
     0xE0000600},
    {"compose cut inside a component", "C0001002 00000000 303030 5A 3030 32 3030", 0xE0000603},
    {"component before the import began", "C2000002 01 00000000000000000000000000000000 0000000000000000",
     0xE0000600},
    {"nine components", "C2000001 09", 0xE0000600},
    {"DMK block longer than the request", "C3000002 FFFFFFFF 00", 0xE0000603},
    {"DMK block that is not this machine's", "C3000002 00000070 " + kZeros120, 0xE0000608},
    {"authorization mechanism 7", "C0006008 07", 0xE0000C32},
    {"duration below -2", "C0006004 FFFFFFFD 00000001 00000001 00000001 00000001 00000001 00000001 00000001",
     0xE0000600},
    {"cancel flag 2", "C0006005 00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
     0xE0000600},
    {"authorization key without a mechanism", "C8000001 01 00000000000000000000000000000000", 0xE0000C32},
    {"RSA of 512 bits", "C0001012 00000000 00000200 00000003", 53},
    {"RSA exponent 5", "C0001012 00000000 00000400 00000005", 56},
    {"key class 03", "C000101D 3033 00000001 2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A", 0xE0000600},
    {"key pair index 0", "C000101B 3031 00000000", 0xE0000609},
    {"private key kind 04", "C000A00B 3034", 0xE0000600},
    {"rsa_1310 of 1000 bits", "C000A00B 3033 31303030", 0xE0000600},
    {"key file longer than the request", "C000A00B 3031 3031 61 39393939 00", 0xE0000603},
    {"request with a non-digit length", "C000A00D 61626364", 0xE0000600},
    {"log category 0", "C0003012 00 00000000 000007D0", 0xE0000600},
    {"log chunk of 0 bytes", "C0003012 01 00000000 00000000", 0xE0000600},
    {"clock text of 13 digits", "C0002021 32303235313233313132303030", 0xE0000603},
    {"clock month 13", "C0002021 3230323531333031313230303030", 0xE0000600},
    {"host settings cut short", "C0002011 3132372E302E302E31", 0xE0000603},
    {"host cipher mode operation 2", "C9000010 32", 0xE0000600},
    {"restore record longer than the request", "C0001034 30303031 00000100 00", 0xE0000603},
    {"restore before any share", "C0001032 00000004 51 4B 42 31", 0xE0000C42},
    {"backup share 4", "C3000004 04 00000000000000000000000000000000 0000000000000000 00", 0xE0000C40},
    {"share without a backup", "C3000003 01", 0xE0000C42},
    {"DMK export in 9 parts", "C3000001 09 01", 0xE0000600},
    {"registration confirmed without a request",
     "C6000004 3030 3031 41 00000040 " + std::string(128, 'A') + std::string(128, '1'), 0xE0000600},
    {"lookup announcing more than it carries", "C6000007 3939 4142", 0xE0000603},
    {"login request without a lookup", "C6000001 " + std::string(120, '0'), 0xFFFFFFEB},
    {"remove an administrator nobody registered", "C6000008 00000005", 0xE0000609},
    {"administrator key update outside a login", "C3000008 00000001 00000040", 0xE0000603},
    {"administrator entry with a letter", "C6000006 30307831", 0xE0000600},
    {"ZMK export with another operation code", "C0001006 4139 303030", 0xE0000600},
};

TEST_F(ParserTest, MalformedRequestsGetAStatusAndChangeNothing) {
    auto before = Fingerprint();
    for (const Malformed& m : kMalformed) {
        qtxsim::Reply r = Call(m.hex);
        EXPECT_EQ(r.status, m.status) << m.what;
        EXPECT_EQ(Fingerprint(), before) << m.what;
    }
}

TEST_F(ParserTest, EveryCommandButSessionAndLoginNeedsASession) {
    // These five may still fail on their missing parameters, but never with the session status or
    // the unsupported status.
    const uint32_t open[] = {0xC0000001, 0xC0000005, 0xC6000007, 0xC6000001, 0xC6000002};
    auto call = [&](qtxsim::Connection& c, uint32_t code) {
        std::vector<uint8_t> req = {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                                    static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        return machine_.Dispatch(c, qtxsim::ByteView(req)).status;
    };
    auto before = Fingerprint();
    // Each code is sent bare, four bytes with no parameters, on a new Connection that has only a
    // peer address. 0xE0000601 is expected even though every parameter is missing.
    for (uint32_t code : kSessionCommands) {
        qtxsim::Connection none;
        none.peer = "127.0.0.1";
        EXPECT_EQ(call(none, code), 0xE0000601u) << std::hex << code;
    }
    EXPECT_EQ(Fingerprint(), before);
    for (uint32_t code : open) {
        qtxsim::Connection none;
        none.peer = "127.0.0.1";
        uint32_t st = call(none, code);
        EXPECT_NE(st, 0xE0000601u) << std::hex << code;
        EXPECT_NE(st, 0xE0000602u) << std::hex << code;
    }
    // Commands outside the catalog are unsupported, with or without a session.
    EXPECT_EQ(call(conn_, 0xC0002030), 0xE0000602u);
}

TEST_F(ParserTest, CorpusAndMutationsThroughTheFuzzEntryPoint) {
    // A fixed seed gives the same mutations on every run, so any crash reproduces.
    std::mt19937 rng(20261212);
    std::vector<std::vector<uint8_t>> corpus;
    for (const Malformed& m : kMalformed) {
        std::string h;
        for (char ch : m.hex) {
            if (ch != ' ') h += ch;
        }
        corpus.push_back(Bytes(h));
    }
    for (const auto& seed : corpus) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> m = seed;
            // Cuts the seed at a random length from 0 to its full size, overwrites up to three
            // random bytes, then appends one byte with one chance in two. An empty seed gets at
            // most that appended byte.
            std::size_t cut = m.empty() ? 0 : rng() % (m.size() + 1);
            m.resize(cut);
            for (int j = 0; j < 3 && !m.empty(); ++j) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            if (rng() % 2) m.push_back(static_cast<uint8_t>(rng()));
            LLVMFuzzerTestOneInput(m.data(), m.size());
        }
    }
    // Reaching this line is the whole check: a crash in the entry point would have ended the
    // process first.
    SUCCEED() << "no input crashed the parser";
}

}  // namespace
}  // namespace qtxtest
