// The texts of the key managers that an administrator types or brings from elsewhere: the index
// lists of every class and mode, and "rsa_1310" files. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/keys/index_list.h"
#include "console/keys/private_key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        keldor::keys::Rsa1310Key key;
        if (keldor::keys::ParseRsa1310(text, &key).empty()) {
            // A key that passed must be whole: every part at its size for the bits read.
            const auto full = static_cast<std::size_t>(key.bits / 8), half = full / 2;
            if (key.m.size() != full || key.d.size() != full || key.p.size() != half || key.qinv.size() != half ||
                key.bits % 16 != 0 || (key.e != 3 && key.e != 65537)) {
                std::abort();
            }
        }
        return 0;
    }
    const int keyClass = (data[0] >> 1) % 4;
    const bool wide = (data[0] >> 3) & 1;
    keldor::keys::IndexList list = keldor::keys::ParseIndexList(text, keyClass, wide);
    // What passes is sorted, without repeats, inside the class.
    int last = 0;
    for (int i : list.indexes) {
        if (i <= last || i > 2048) std::abort();
        last = i;
    }
    return 0;
}
