// Several management connections at once, each with its own session, served in this process so
// that ThreadSanitizer sees the server's threads.
#include <gtest/gtest.h>

#include <thread>

#include "sim/machine/server.h"
#include "tests/sim/machine/raw_client.h"
#include "tests/sim/machine/temp_dir.h"

namespace qtxtest {
namespace {

TEST(ConcurrencyTest, ConnectionsKeepTheirOwnSessions) {
    TempDir dir;
    qtxsim::Machine machine;
    qtxsim::Options options;
    options.dataDir = dir.path() + "/m";
    std::string error;
    ASSERT_TRUE(machine.Open(options, error)) << error;
    qtxsim::Server server(machine);
    // Port 0 lets the system choose a free port, which Port() then reports to each client.
    ASSERT_TRUE(server.Listen("127.0.0.1", 0, error)) << error;
    // On a restart the machine calls back into the server to close every open connection.
    machine.SetRestartHook([&server] { server.DropAll(); });
    // Run accepts connections on its own thread until Stop, and it must be joined before server
    // and machine go out of scope.
    std::thread acceptor([&server] { server.Run(); });

    {
        // The setup session sends its one command and closes before any client thread starts.
        RawClient setup(server.Port());
        ASSERT_EQ(setup.OpenPasswordSession().status, 0u);
        ASSERT_EQ(setup.Call(Request(0xC0005007)).status, 0u);
    }
    constexpr int kClients = 4;
    constexpr int kKeys = 8;
    std::vector<std::thread> clients;
    // Each thread increments only its own slot, so failures needs no lock.
    std::vector<int> failures(kClients, 0);
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            RawClient c(server.Port());
            if (c.OpenPasswordSession().status != 0) ++failures[t];
            for (int k = 0; k < kKeys; ++k) {
                Bytes req = Request(0xC0001003);
                // The index 1 + t * 8 + k gives thread 0 the values 1..8 and thread 3 the values
                // 25..32, so no two threads use the same index.
                Be32(req, static_cast<uint32_t>(1 + t * kKeys + k));
                Text(req, "000R****************");
                if (c.Call(req).status != 0) ++failures[t];
            }
            Bytes status = Request(0xC0003002);
            if (c.Call(status).status != 0) ++failures[t];
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, std::vector<int>(kClients, 0));

    RawClient check(server.Port());
    ASSERT_EQ(check.OpenPasswordSession().status, 0u);
    Answer map = check.Call(Request(0xC0001000));
    ASSERT_EQ(map.status, 0u);
    // 32 indices starting at 1 fill exactly 32 bits, so the first four map bytes are all 0xFF and
    // the fifth stays zero.
    EXPECT_EQ(Bytes(map.data.begin(), map.data.begin() + 4), Bytes(4, 0xFF)) << "32 keys at 1..32";
    EXPECT_EQ(map.data[4], 0);

    // Stop ends Run, so the acceptor thread can be joined before the server is destroyed.
    server.Stop();
    acceptor.join();
}

}  // namespace
}  // namespace qtxtest
