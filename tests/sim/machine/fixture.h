// A running qtx-sim with its own data folder, and clients in a password session or logged in as a
// registered administrator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "sim/token/platform_keys.h"
#include "tests/sim/machine/raw_client.h"
#include "tests/sim/machine/sim_process.h"

namespace qtxtest {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim_ = std::make_unique<SimProcess>(dir_.path() + "/machine", Args()); }
    virtual std::vector<std::string> Args() { return {"--minute-ms", "100", "--lock-seconds", "60"}; }

    std::unique_ptr<RawClient> Connect() { return std::make_unique<RawClient>(sim_->port()); }

    std::unique_ptr<RawClient> PasswordSession() {
        auto c = Connect();
        EXPECT_EQ(c->OpenPasswordSession().status, 0u);
        return c;
    }

    // The platform public keys as the machine exports them for the keys it registers.
    std::vector<ukeysim::PlatformKey> PlatformKeys() {
        std::string out = dir_.path() + "/platform.txt";
        std::string cmd = std::string(QTX_SIM_PATH) + " export-platform-keys --data " + dir_.path() + "/machine --out " +
                          out;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::vector<ukeysim::PlatformKey> keys;
        std::string error;
        EXPECT_TRUE(ukeysim::ReadPlatformKeysFile(out, keys, error)) << error;
        return keys;
    }

    static Bytes Entry(const ukeysim::PlatformKey& k) {
        Bytes e(k.x.begin(), k.x.end());
        e.insert(e.end(), k.y.begin(), k.y.end());
        return e;
    }
    static simcrypto::Sm2Key PlatformKey(const ukeysim::PlatformKey& k) {
        return *simcrypto::Sm2Key::FromPublic(simcrypto::ByteView(k.x), simcrypto::ByteView(k.y));
    }

    struct Admin {
        simcrypto::Sm2Key key = *simcrypto::Sm2Key::Generate();
        std::string serial;
        uint32_t id = 0;
        simcrypto::Sm2Key platform;
    };

    // Registers an administrator through a password session (the first one) or through client.
    Admin RegisterAdmin(const std::string& serial, RawClient* through = nullptr) {
        Admin a;
        a.serial = serial;
        auto keys = PlatformKeys();
        std::unique_ptr<RawClient> own;
        if (through == nullptr) {
            own = PasswordSession();
            through = own.get();
        }
        // The entry the key carries is the one the machine names in its answer; try the request
        // first to learn it.
        Bytes req = Request(0xC6000003);
        Text(req, RawClient::Two(serial.size()) + serial);
        Answer probe = through->Call(req);
        EXPECT_EQ(probe.status, 0u);
        const auto& pk = keys.at(probe.data.at(0));
        auto reg = through->Register(a.key, serial, Entry(pk));
        EXPECT_EQ(reg.status, 0u);
        a.id = reg.id;
        a.platform = PlatformKey(pk);
        return a;
    }

    std::unique_ptr<RawClient> LoggedIn(const Admin& a) {
        auto c = Connect();
        Answer r = c->Login(a.key, a.serial, a.platform, a.id);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(c->mode(), RawClient::Mode::kSm4);
        return c;
    }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

}  // namespace qtxtest
