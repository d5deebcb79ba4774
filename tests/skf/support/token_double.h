// A scripted token for the library's tests: it answers the token commands from a small model
// (device information, PINs, files, a container with an SM2 key, a toy cipher and SM3 digests),
// and any command can be scripted to answer something else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/skf/support/fake_pcsc.h"

namespace fakepcsc {

class TokenDouble : public Card {
public:
    uint16_t max_data = 1056;  // N of the device information; M = N - 32
    uint8_t hw_major = 2;
    uint8_t fw[2] = {2, 0};
    std::string serial = "SN-0001";
    std::string user_pin = "12345678";
    int user_tries = 5;
    uint16_t app_id = 0x0001;
    uint16_t container_id = 0x0002;
    std::map<std::string, Bytes> files;
    // Keyed by CLA << 8 | INS; an answer here replaces the model's.
    std::map<int, std::function<Bytes(const Bytes& apdu)>> script;

    Bytes Answer(const Bytes& apdu) override;

    // The command data of an extended APDU (empty when there is none).
    static Bytes DataOf(const Bytes& apdu);

private:
    Bytes Model(const Bytes& apdu);

    std::mutex m_;
    Bytes last_random_;
    int padding_ = 0;
    Bytes digest_input_;
};

Bytes Ok(Bytes data = {});
Bytes Sw(int sw);

}  // namespace fakepcsc
