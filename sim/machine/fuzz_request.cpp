// libFuzzer target: any bytes as a plaintext request, in a session, to a machine with its state in
// a temporary folder. The machine must answer every input with a status and never crash.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/machine/machine.h"

namespace {

std::string g_dir;

void RemoveState() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qtxsim::Machine* machine = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qtx-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        g_dir = tmpl;
        std::atexit(RemoveState);
        auto* m = new qtxsim::Machine;
        qtxsim::Options options;
        options.dataDir = g_dir;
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
