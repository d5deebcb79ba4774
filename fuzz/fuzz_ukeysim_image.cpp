// ukey-sim's image loader: any bytes as a key image. A damaged image is refused with a reason; one
// that loads must serialise again and serve a command.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/token/card.h"
#include "sim/token/card_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ukeysim::CardState state;
    std::string error;
    if (!ukeysim::DeserializeState(ukeysim::ByteView(data, size), state, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    ukeysim::Bytes again = ukeysim::SerializeState(state);
    ukeysim::CardState reread;
    if (!ukeysim::DeserializeState(again, reread, error)) std::abort();  // what we write we read back
    ukeysim::Card card(std::move(state));
    const uint8_t getDevInfo[] = {0x80, 0x04, 0x00, 0x00, 0x00};
    card.Transmit(getDevInfo);
    return 0;
}
