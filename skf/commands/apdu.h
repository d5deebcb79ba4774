// One command APDU, its encoder and the one exchange path every token command takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/secret.h"

namespace ukeylink {

using Bytes = std::vector<uint8_t>;

enum ApduForm : int {
    kFormHeader = 1,         // CLA INS P1 P2
    kFormShortLe = 2,        // ... Le(1)
    kFormShortData = 3,      // ... Lc(1) data
    kFormShortDataLe = 4,    // ... Lc(1) data Le(1)
    kFormExtLe = 18,         // ... 00 Le(2)
    kFormExtData = 19,       // ... 00 Lc(2) data
    kFormExtDataLe = 20,     // ... 00 Lc(2) data Le(2)
    kFormAutoLe = 0x22,      // short, or extended when Le > 256
    kFormAutoData = 0x23,    // short, or extended when Lc > 255
    kFormAutoDataLe = 0x24,  // short, or extended when Lc > 255 or Le > 256
};

enum EncodeError : int { kEncodeBadCommand = -1300, kEncodeNoRoom = -1303, kEncodeBadForm = -1400 };

constexpr int kNoLe = -1;

struct apdu_command {
    int form = kFormHeader;
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    int lc = 0;
    int le = kNoLe;  // 0 means the maximum (65536, or 256 in a short form)
    // Command data may carry PIN blocks and keys, answers decrypted data: both are wiped.
    secret::Bytes data;
    secret::Bytes answer;
    int sw1 = 0, sw2 = 0;
    std::string name;
};

// Writes the APDU; returns its length, or one of EncodeError.
int encode_apdu(const apdu_command& command, uint8_t* out, std::size_t capacity);

// Internal transport codes left in the last status word.
enum TransportCode : int {
    kSwNotEncodable = 0x8001,
    kSwNoDevice = 0x8002,
    kSwSendFailed = 0x8003,
    kSwReceiveFailed = 0x8004,
    kSwShortAnswer = 0x8005,
};

// Sends the command to the device (by registry id) with up to three attempts; fills the answer
// and SW1 SW2. Returns 0 on an answer (whatever its status word), else 2 (not encodable),
// 3 (device gone), 6 (answer shorter than 2 bytes) or 7 (three failed attempts). The last status
// word is set either way.
int exchange_apdu(uint64_t device_id, apdu_command& command);

int last_status_word();

}  // namespace ukeylink
