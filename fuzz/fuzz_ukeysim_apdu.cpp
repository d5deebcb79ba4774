// ukey-sim's APDU handling: a freshly personalised key takes a run of commands from the input,
// each a length (2 bytes, big-endian) and that many bytes. Every command gets an answer ending in
// a status word.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/token/card.h"
#include "sim/token/card_state.h"
#include "sim/token/personalise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ukeysim::CardState personalised = [] {
        ukeysim::PersonaliseOptions options;
        options.serial = "FUZZ0001";
        options.user_pin = "12345678";
        options.now = "2026-03-04 12:05:09";
        ukeysim::CardState state;
        std::string error;
        if (!ukeysim::Personalise(options, state, error)) std::abort();
        return state;
    }();
    ukeysim::Card card(personalised);
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]), size - pos - 2);
        pos += 2;
        const auto answer = card.Transmit(ukeysim::ByteView(data + pos, len));
        if (answer.size() < 2) std::abort();  // every answer carries its status word
        pos += len;
    }
    return 0;
}
