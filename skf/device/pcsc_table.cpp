/*
 * Keeps the PC/SC function table behind an atomic pointer that starts at pcsc-lite's own
 * functions. set_pcsc_table swaps the table in, and passing nullptr puts the pcsc-lite table back.
 */
#include "skf/device/pcsc_table.h"

#include <atomic>

#include "skf/device/settings.h"

namespace ukeylink {

namespace {

const PcscTable kPcscLite = {
    SCardEstablishContext, SCardReleaseContext, SCardListReaders, SCardConnect, SCardReconnect,
    SCardDisconnect,       SCardTransmit,       SCardGetStatusChange, SCardCancel,
};

std::atomic<const PcscTable*> g_table{&kPcscLite};

}  // namespace

const PcscTable& pcsc() { return *g_table.load(std::memory_order_acquire); }

void set_pcsc_table(const PcscTable* table) {
    g_table.store(table ? table : &kPcscLite, std::memory_order_release);
}

}  // namespace ukeylink
