// qtx-sim: a cipher machine for the console, on TCP, with its state in a folder.
//   qtx-sim [--listen HOST:PORT] --data DIR [--feature-code N] [--minute-ms N]
//           [--lock-seconds N] [--max-tries N]
//   qtx-sim export-platform-keys --data DIR --out FILE
//   qtx-sim --help | --version

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/server.h"
#include "sim/token/platform_keys.h"

namespace {

// Printed on --help, and after each command-line error through Usage.
const char kUsage[] =
    "usage: qtx-sim [--listen HOST:PORT] --data DIR [--feature-code N] [--minute-ms N]\n"
    "               [--lock-seconds N] [--max-tries N]\n"
    "       qtx-sim export-platform-keys --data DIR --out FILE\n"
    "       qtx-sim --help | --version\n";

// A bad command line: what is wrong, then the usage.
int Usage(const std::string& error) {
    // Every caller returns this value from main, so exit status 2 always means a bad command line;
    // runtime failures below return 1 instead.
    std::cerr << "qtx-sim: " << error << "\n" << kUsage;
    return 2;
}

// True only when the whole text is a base-10 number within [low, high]. For example, "300" with
// 0..86400 gives 300, while "12x" (end stops at 'x'), "" and an out-of-range value all fail. On
// failure out is left unchanged.
bool ParseNumber(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    // strtol reports overflow only through errno, so errno is cleared first; a leftover value
    // would reject a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
    out = v;
    return true;
}

// Opens the machine on the folder with default options apart from the folder. Each (x, y) pair
// from PlatformPublicKeys becomes a PlatformKey numbered by its position in the list, and the list
// is written to out. Returns 1 if either step fails.
int ExportPlatformKeys(const std::string& dir, const std::string& out) {
    qtxsim::Machine machine;
    qtxsim::Options options;
    options.dataDir = dir;
    std::string error;
    if (!machine.Open(options, error)) {
        std::cerr << "qtx-sim: " << error << "\n";
        return 1;
    }
    std::vector<ukeysim::PlatformKey> keys;
    auto pubs = machine.PlatformPublicKeys();
    for (std::size_t i = 0; i < pubs.size(); ++i) {
        ukeysim::PlatformKey k;
        k.index = static_cast<int>(i);
        std::copy(pubs[i].first.begin(), pubs[i].first.end(), k.x.begin());
        std::copy(pubs[i].second.begin(), pubs[i].second.end(), k.y.begin());
        keys.push_back(k);
    }
    if (!ukeysim::WritePlatformKeysFile(out, keys, error)) {
        std::cerr << "qtx-sim: " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0], the program name, is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help and version are looked for anywhere on the line before anything is checked. For
    // example, "qtx-sim --bogus --help" still prints help and exits 0.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << kUsage << "See qtx-sim(1).\n";
            return 0;
        }
        if (a == "--version") {
            std::cout << "qtx-sim " << KELDOR_VERSION << "\n";
            return 0;
        }
    }
    // Used when --listen is not given.
    std::string listen = "127.0.0.1:8013";
    std::string out;
    qtxsim::Options options;
    // The subcommand is recognised only as the first argument; the loop then starts after it.
    bool exportKeys = !args.empty() && args[0] == "export-platform-keys";
    for (std::size_t i = exportKeys ? 1 : 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --out is known only with export-platform-keys; in the server mode it is reported as an
        // unknown option.
        const bool known = a == "--listen" || a == "--data" || (a == "--out" && exportKeys) ||
                           a == "--feature-code" || a == "--minute-ms" || a == "--lock-seconds" ||
                           a == "--max-tries";
        // rfind("-", 0) == 0 tests for a leading dash: "-x" is an unknown option, and a bare word
        // is an unexpected argument.
        if (!known) return Usage(a.rfind("-", 0) == 0 ? "unknown option '" + a + "'" : "unexpected argument '" + a + "'");
        // Every known option takes a value, so the end of args is checked before ++i reads it. A
        // repeated option overwrites its earlier value.
        if (i + 1 >= args.size()) return Usage(a + " needs a value");
        const std::string& v = args[++i];
        long n = 0;
        if (a == "--listen") {
            listen = v;
        } else if (a == "--data") {
            options.dataDir = v;
        } else if (a == "--out") {
            out = v;
        } else if (a == "--feature-code") {
            if (!ParseNumber(v, 0, 255, n)) return Usage("--feature-code must be 0 to 255");
            options.featureCode = static_cast<uint8_t>(n);
        } else if (a == "--minute-ms") {
            if (!ParseNumber(v, 1, 3600000, n)) return Usage("--minute-ms must be 1 to 3600000");
            options.msPerMinute = static_cast<int>(n);
        } else if (a == "--lock-seconds") {
            if (!ParseNumber(v, 0, 86400, n)) return Usage("--lock-seconds must be 0 to 86400");
            options.lockSeconds = static_cast<int>(n);
        } else {
            if (!ParseNumber(v, 1, 99, n)) return Usage("--max-tries must be 1 to 99");
            options.maxTries = static_cast<uint32_t>(n);
        }
    }
    // Checked after the loop, so --data may come anywhere; both modes need it.
    if (options.dataDir.empty()) return Usage("--data DIR is required");
    // The export uses only the folder; any numeric options given with it are parsed and then
    // ignored.
    if (exportKeys) return out.empty() ? Usage("export-platform-keys needs --out FILE") : ExportPlatformKeys(options.dataDir, out);

    std::size_t colon = listen.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !ParseNumber(listen.substr(colon + 1), 0, 65535, port))
        return Usage("--listen must read HOST:PORT with a port of 0 to 65535");
    std::string host = listen.substr(0, colon);

    // The machine is opened only once every argument is valid.
    qtxsim::Machine machine;
    std::string error;
    if (!machine.Open(options, error)) {
        std::cerr << "qtx-sim: " << error << "\n";
        return 1;
    }
    qtxsim::Server server(machine);
    if (!server.Listen(host, static_cast<int>(port), error)) {
        std::cerr << "qtx-sim: " << error << "\n";
        return 1;
    }
    // The hook is set only after Listen succeeds. Capturing server by reference holds because
    // server lives until main returns.
    machine.SetRestartHook([&server] { server.DropAll(); });
    // Port() reports the bound port, which differs from the one requested when 0 asked for a free
    // port.
    std::printf("listening on %s:%d\n", host.c_str(), server.Port());
    // The flush makes the line readable at once even when stdout is a pipe and fully buffered.
    std::fflush(stdout);
    server.Run();
    // Run returns only when the listening socket fails, so reaching here is an error.
    return 1;
}
