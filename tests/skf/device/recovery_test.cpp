// The transport's recovery rules, with PC/SC errors injected by the fake service.
#include "skf/device/registry.h"
#include "tests/skf/support/skf_fixture.h"

namespace {

class Recovery : public skftest::SkfTest {};

TEST_F(Recovery, RemovedCardIsReconnectedAndTheCommandRepeatedOnce) {
    DEVHANDLE dev = Connect();
    fakepcsc::ClearSent();
    const int before = fakepcsc::TransmitCount();
    fakepcsc::FailTransmits(fakepcsc::kRemovedCard, 1);
    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_OK);
    EXPECT_EQ(fakepcsc::TransmitCount() - before, 2);
    EXPECT_EQ(fakepcsc::Sent().size(), 1u);
}

TEST_F(Recovery, ServiceStoppedReopensAndTheNextAttemptSucceeds) {
    DEVHANDLE dev = Connect();
    const int transmits = fakepcsc::TransmitCount(), contexts = fakepcsc::EstablishCount();
    fakepcsc::FailTransmits(fakepcsc::kServiceStopped, 1);
    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_OK);
    // The failing transmit is not repeated by the device; the exchange's second attempt is.
    EXPECT_EQ(fakepcsc::TransmitCount() - transmits, 2);
    EXPECT_EQ(fakepcsc::EstablishCount() - contexts, 1);
}

TEST_F(Recovery, ThreeFailedAttemptsThenFailure) {
    DEVHANDLE dev = Connect();
    const int before = fakepcsc::TransmitCount();
    fakepcsc::FailTransmits(fakepcsc::kCommError, -1);
    BYTE r[8];
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
    EXPECT_EQ(fakepcsc::TransmitCount() - before, 3);
    // A reader that still holds its card stays registered.
    fakepcsc::FailTransmits(0, 0);
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_OK);
}

TEST_F(Recovery, TokenPulledOutMidCommandAnswersNoMore) {
    DEVHANDLE dev = Connect();
    HAPPLICATION app = OpenApp(dev);
    fakepcsc::RemoveCard(skftest::kReader);
    const int before = fakepcsc::TransmitCount();
    BYTE r[8];
    // Each attempt: the transmit fails, one reconnect is tried and fails; three attempts.
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
    EXPECT_EQ(fakepcsc::TransmitCount() - before, 3);
    // Handles on the removed device fail at once, without touching PC/SC.
    const int after = fakepcsc::TransmitCount();
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>("12345678"), &retry), SAR_FAIL);
    EXPECT_EQ(fakepcsc::TransmitCount(), after);
    // Plugged in again, the reader is a new device that a new connect reaches.
    fakepcsc::InsertCard(skftest::kReader, token);
    DEVHANDLE again = Connect();
    EXPECT_EQ(SKF_GenRandom(again, r, 8), SAR_OK);
    EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
}

TEST_F(Recovery, ConnectGivesUpAfterTenAttempts) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    const int before = fakepcsc::ConnectCount();
    fakepcsc::FailConnects(fakepcsc::kRemovedCard, -1);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader), &dev), SAR_DEVICE_REMOVED);
    EXPECT_EQ(fakepcsc::ConnectCount() - before, 10);
    // A transient failure is absorbed by the retries.
    fakepcsc::FailConnects(fakepcsc::kCommError, 3);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader), &dev), SAR_OK);
}

TEST_F(Recovery, ExchangeDelayAndMFollowTheLastConnectedToken) {
    token->hw_major = 1;
    token->max_data = 0x200;
    Connect();
    EXPECT_EQ(ukeylink::process_state().exchange_delay_ms, 3);
    EXPECT_EQ(ukeylink::process_state().max_command_data, 0x200 - 32);
    token->hw_major = 2;
    token->max_data = 0x10;  // nonsense: M is kept within sane bounds
    Connect();
    EXPECT_EQ(ukeylink::process_state().exchange_delay_ms, 0);
    EXPECT_EQ(ukeylink::process_state().max_command_data, 16);
}

}  // namespace
