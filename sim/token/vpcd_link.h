// Plugs a card into a vpcd reader: the virtual reader driver inside pcscd listens on a TCP port,
// the card connects to it and answers its messages (each a 2-byte big-endian length, then the
// bytes): one-byte controls 00 power off, 01 power on, 02 reset, 04 "send the ATR"; anything
// longer is a command APDU. Closing the connection is pulling the key out.
#pragma once

#include <csignal>
#include <string>

#include "sim/token/card.h"

namespace ukeysim {

struct LinkOptions {
    std::string host = "127.0.0.1";
    int port = 35963;
    // How long to keep trying to reach the reader, at start and after pcscd went away.
    int retry_ms = 30000;
    bool verbose = false;
};

// Serves until `stop` becomes non-zero (a signal handler sets it; SIGINT and SIGTERM are blocked
// except while waiting, so they interrupt every wait). Returns 0 on a requested stop, 1 when the
// reader could not be reached in time.
int ServeCard(Card& card, const LinkOptions& options, volatile std::sig_atomic_t& stop);

}  // namespace ukeysim
