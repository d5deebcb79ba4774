// What the DMK tests share: qtx-sim in a test login, keys of the in-process token with real SM3
// and random numbers, and the scripted Ui port whose key picker picks a named key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/dmk/dmk_common.h"
#include "console/session/secure_exchange.h"
#include "console/ukey/ukey_monitor.h"
#include "tests/console/session/des_login.h"
#include "tests/console/ukey/fake_token.h"
#include "tests/sim/machine/sim_process.h"
#include "tests/support/scripted_ui.h"

namespace dmktest {

class SimFixture : public ::testing::Test {
protected:
    explicit SimFixture(std::vector<std::string> simOptions = {}) : sim_(dir_.path(), std::move(simOptions)) {}
    void SetUp() override {
        faketoken::Reset();
        faketoken::Get().realCrypto = true;
        ASSERT_EQ(testsupport::DesTestLogin(s_, "127.0.0.1", sim_.port()), 0u);
        s_.deviceFeatureCode = 7;
    }
    void TearDown() override {
        keldor::SessionReset(s_);
        auto lock = keys_.Lock();
        for (int i = 0; i < keys_.Count(); ++i) keldor::CloseUKey(keys_.Entry(i));
        keys_.Clear();
        faketoken::Reset();
    }
    // Plugs a key "SN-<name>" of a role and lists it.
    void Add(const std::string& name, uint32_t role = 0) {
        faketoken::Plug(name, faketoken::MakeKey("SN-" + name, role), false);
        keldor::HandleUKeyInserted(keys_, name.c_str());
    }
    // The picker's next answer: the named key, its PIN verified.
    void Pick(const std::string& name) {
        ui_.picks.push_back([this, name](const testsupport::ScriptedUi::Pick&) {
            auto lock = keys_.Lock();
            keys_.selected = keys_.Find(name);
            keys_.Entry(keys_.selected).pinVerified = 1;
            return true;
        });
    }
    std::string LastMessage() { return ui_.messages.empty() ? "" : ui_.messages.back().text; }

    qtxtest::TempDir dir_;
    qtxtest::SimProcess sim_;
    keldor::SessionState s_;
    keldor::UKeyList keys_;
    testsupport::ScriptedUi ui_;
    keldor::dmk::Context c_{ui_, s_, keys_};
};

}  // namespace dmktest
