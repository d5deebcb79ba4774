/*
 * Wraps one PC/SC context and one card connection for the benchmark. The constructor opens the
 * context and then the connection. Random8 sends the same fixed command on each call. The
 * destructor releases only the handles that were actually obtained, in reverse order.
 */
#include "bench/token/raw_pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace benchukey {

RawCard::RawCard(const std::string& reader) {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return;
    context_ = static_cast<uintptr_t>(ctx);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS)
        return;
    card_ = static_cast<uintptr_t>(card);
    // ok() is true only for T=1, because Random8 always transmits with the T=1 protocol control
    // info. A T=0 connection still sets card_, so the destructor disconnects it.
    connected_ = protocol == SCARD_PROTOCOL_T1;
}

RawCard::~RawCard() {
    if (card_) SCardDisconnect(static_cast<SCARDHANDLE>(card_), SCARD_LEAVE_CARD);
    if (context_) SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
}

bool RawCard::Random8() {
    static const BYTE kCommand[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[64];
    DWORD length = sizeof answer;
    const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card_), SCARD_PCI_T1, kCommand, sizeof kCommand, nullptr,
                                  answer, &length);
    return rv == SCARD_S_SUCCESS && length == 10 && answer[8] == 0x90 && answer[9] == 0x00;
}

}  // namespace benchukey
