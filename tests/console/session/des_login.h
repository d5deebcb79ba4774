// The test login of a password session, done the way the console does it, for tests and
// benchmarks that need a DES-protected session with qtx-sim.
#pragma once

#include <openssl/rand.h>

#include <cstring>

#include "console/session/des.h"
#include "console/commands/device_commands.h"
#include "console/session/secure_exchange.h"

namespace testsupport {

// Connects s to host:port and opens the default-password session. Returns the status.
inline uint32_t DesTestLogin(keldor::SessionState& s, const char* host, int port) {
    s.socket = keldor::TcpConnect(host, port, nullptr);
    if (s.socket < 0) return keldor::kStatusConnectFailed;
    s.transportMode = keldor::kTransportTcp;
    s.deviceHost = host;
    s.devicePort = port;

    uint8_t k2[20];
    keldor::Sha1(reinterpret_cast<const uint8_t*>(keldor::kDefaultPassword), 8, k2);
    uint8_t r1[8];
    RAND_bytes(r1, sizeof r1);
    uint8_t encrypted[8];
    uint8_t digest[20];
    int len = 0;
    Crypto_DesEncryptDataECB_Raw(k2, 8, r1, 8, encrypted, &len);
    keldor::Sha1(r1, 8, digest);

    keldor::cmd::PasswordSessionReply reply;
    uint32_t rv = keldor::cmd::OpenDefaultSession(s, encrypted, digest, &reply);
    if (rv != 0) return rv;
    std::memcpy(s.desKey, r1, 8);
    Crypto_DesDecryptDataECB_Raw(k2, 8, reply.deviceHalfKey, 8, s.desKey + 8, &len);
    const uint8_t zeros[8] = {};
    uint8_t check[8];
    Crypto_DesEncryptDataECB_Raw(s.desKey, 16, zeros, 8, check, &len);
    if (std::memcmp(check, reply.keyCheck, 4) != 0) return keldor::kStatusKeyCheckFailed;
    s.desKeyLength = 16;
    s.passwordSession = keldor::kPasswordSessionTestLogin;
    return 0;
}

}  // namespace testsupport
