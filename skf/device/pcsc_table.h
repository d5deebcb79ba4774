// The PC/SC functions the library uses, reached through one table so that unit tests can put an
// in-process fake in place of pcsc-lite. Include only from units that do not include skf.h.
#pragma once

#include <PCSC/winscard.h>

namespace ukeylink {

struct PcscTable {
    LONG (*EstablishContext)(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT context);
    LONG (*ReleaseContext)(SCARDCONTEXT context);
    LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG (*Connect)(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                    LPDWORD active_protocol);
    LONG (*Reconnect)(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                      LPDWORD active_protocol);
    LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*Transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                     SCARD_IO_REQUEST* recv_pci, LPBYTE recv, LPDWORD recv_length);
    LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG (*Cancel)(SCARDCONTEXT context);
};

// The table in use: pcsc-lite unless a test installed another.
const PcscTable& pcsc();
// Installs a table (nullptr: back to pcsc-lite). Call only while no library call is running.
void set_pcsc_table(const PcscTable* table);

}  // namespace ukeylink
