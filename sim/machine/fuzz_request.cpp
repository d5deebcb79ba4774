// libFuzzer target: any bytes as a plaintext request, in a session, to a machine with its state in
// a temporary folder. The machine must answer every input with a status and never crash.
#include <cstdlib>
#include <string>

#include "fuzz/temp_dir.h"
#include "sim/machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qtxsim::Machine* machine = [] {
        auto* m = new qtxsim::Machine;
        qtxsim::Options options;
        options.dataDir = fuzzsupport::TempDir("qtx-fuzz");
        std::string error;
        if (!m->Open(options, error)) std::abort();
        return m;
    }();
    qtxsim::Connection conn;
    conn.peer = "127.0.0.1";
    conn.passwordSession = true;
    machine->Dispatch(conn, qtxsim::ByteView(data, size));
    return 0;
}
