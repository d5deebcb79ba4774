// An in-process PC/SC service for the library's unit tests: readers that come and go, cards that
// answer through a callback, and injected PC/SC errors. Installed through the library's table of
// PC/SC functions; no pcscd is involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fakepcsc {

using Bytes = std::vector<uint8_t>;

// pcsc-lite's codes (as LONG values) that the tests inject.
constexpr long kRemovedCard = 0x80100069L;
constexpr long kResetCard = 0x80100068L;
constexpr long kServiceStopped = 0x8010001EL;
constexpr long kNoSmartcard = 0x8010000CL;
constexpr long kCommError = 0x80100013L;
constexpr long kNoService = 0x8010001DL;

class Card {
public:
    virtual ~Card() = default;
    // The whole answer: data, SW1, SW2.
    virtual Bytes Answer(const Bytes& apdu) = 0;
};

// Installs the fake as the library's PC/SC table, with no readers.
void Install();
void Uninstall();
void Reset();

void AddReader(const std::string& name);
void RemoveReader(const std::string& name);
void InsertCard(const std::string& reader, std::shared_ptr<Card> card);
void RemoveCard(const std::string& reader);
// Several card changes at one instant, in order (a null card is a removal): a watcher sees them
// in one status answer. The same reader twice is a card pulled out and put back.
struct CardChange {
    std::string reader;
    std::shared_ptr<Card> card;
};
void ChangeCards(const std::vector<CardChange>& changes);

// The next `count` transmits fail with `error` before reaching the card (count < 0: all).
void FailTransmits(long error, int count);
// The next `count` connects fail with `error` (count < 0: all).
void FailConnects(long error, int count);
// Reconnect succeeds while the card is present, unless forced to fail.
void FailReconnects(bool fail);
// Stops (true) or starts again (false) the service, answering as pcsc-lite does: a status wait
// running when it stops fails with SCARD_F_COMM_ERROR; while it is down, new contexts and every
// call on an old context or card handle fail with SCARD_E_NO_SERVICE; once it is back, the old
// ones answer SCARD_E_INVALID_HANDLE.
void SetServiceDown(bool down);

// Waits until a status wait has taken in every change made so far and blocks for the next one:
// from then on a watcher hears of each change. False when none did within `patience`.
bool WaitUntilWatched(std::chrono::milliseconds patience);

int TransmitCount();
int ConnectCount();
int EstablishCount();
// Every APDU that reached a card, in order.
std::vector<Bytes> Sent();
void ClearSent();

}  // namespace fakepcsc
