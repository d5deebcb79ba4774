// Common set-up of the library's tests: the fake PC/SC service, short waits, lock files in a
// private folder, and a library returned to its loaded state after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skf/device/settings.h"
#include "skf/interface/common.h"
#include "skf/interface/skf.h"
#include "tests/skf/support/fake_pcsc.h"
#include "tests/skf/support/token_double.h"

namespace skftest {

// A lock folder of this test process, removed when it exits.
inline std::string PrivateLockDir() {
    // A plain array: it outlives every static object, so the exit handler may still read it.
    static char dir[32] = "";
    if (!dir[0]) {
        char templ[] = "/tmp/ukeylink-test-XXXXXX";
        if (!mkdtemp(templ)) return "/tmp";
        std::memcpy(dir, templ, sizeof templ);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

inline void FastSettings() {
    auto& s = ukeylink::settings();
    s.retry_pause_ms = 1;
    s.removed_card_wait_ms = 1;
    s.event_settle_ms = 1;
    s.watch_first_wait_ms = 50;
    s.cancel_poll_ms = 10;
    s.service_retry_ms = 20;
    ukeylink::set_lock_dir(PrivateLockDir());
}

constexpr const char* kReader = "KX7000 Virtual Reader 0";
constexpr const char* kReader2 = "KX7000 Virtual Reader 1";

class SkfTest : public ::testing::Test {
protected:
    void SetUp() override {
        FastSettings();
        fakepcsc::Install();
        token = std::make_shared<fakepcsc::TokenDouble>();
        fakepcsc::AddReader(kReader);
        fakepcsc::InsertCard(kReader, token);
    }
    void TearDown() override {
        ukeylink::library_reset();
        fakepcsc::Uninstall();
    }

    DEVHANDLE Connect() {
        DEVHANDLE dev = nullptr;
        EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kReader), &dev), SAR_OK);
        return dev;
    }
    HAPPLICATION OpenApp(DEVHANDLE dev) {
        HAPPLICATION app = nullptr;
        EXPECT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELD_UKEY"), &app), SAR_OK);
        return app;
    }
    HCONTAINER OpenCon(HAPPLICATION app) {
        HCONTAINER con = nullptr;
        EXPECT_EQ(SKF_OpenContainer(app, const_cast<char*>("SM2_Container"), &con), SAR_OK);
        return con;
    }
    void Login(HAPPLICATION app) {
        ULONG retry = 99;
        ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_OK);
    }

    std::shared_ptr<fakepcsc::TokenDouble> token;
};

}  // namespace skftest
