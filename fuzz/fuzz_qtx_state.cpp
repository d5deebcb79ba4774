// qtx-sim's loading of its saved state: the input is a set of records, each
// [name length][name][value length, 2 bytes big-endian][value], put in a fresh state database that
// the machine then opens. A damaged record must be refused (or ignored), never crash the machine.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/temp_dir.h"
#include "sim/machine/machine.h"
#include "sim/machine/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Memory-backed when there is one: every record is committed synchronously.
    static const std::string dir =
        fuzzsupport::TempDir("qtx-state-fuzz", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "") + "/state";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    {
        qtxsim::Store store;
        std::string error;
        if (!store.Open(dir, error)) std::abort();
        qtxsim::Batch batch;
        std::size_t pos = 0;
        while (pos < size) {
            std::size_t nameLen = data[pos++];
            nameLen = std::min(nameLen, size - pos);
            std::string name(reinterpret_cast<const char*>(data + pos), nameLen);
            pos += nameLen;
            std::size_t valueLen = 0;
            if (pos + 2 <= size) {
                valueLen = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
                pos += 2;
            }
            valueLen = std::min(valueLen, size - pos);
            batch.Put(name, qtxsim::Secret(data + pos, data + pos + valueLen));
            pos += valueLen;
        }
        if (!store.Apply(batch)) return 0;  // records the database itself refuses
    }
    qtxsim::Machine machine;
    qtxsim::Options options;
    options.dataDir = dir;
    std::string error;
    machine.Open(options, error);
    return 0;
}
