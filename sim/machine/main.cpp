// qtx-sim: a cipher machine for the console, on TCP, with its state in a folder.
//   qtx-sim [--listen HOST:PORT] --data DIR [--feature-code N] [--minute-ms N]
//           [--lock-seconds N] [--max-tries N]
//   qtx-sim export-platform-keys --data DIR --out FILE
#include <openssl/provider.h>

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

int Usage() {
    std::cerr << "usage: qtx-sim [--listen HOST:PORT] --data DIR [--feature-code N] [--minute-ms N]\n"
                 "               [--lock-seconds N] [--max-tries N]\n"
                 "       qtx-sim export-platform-keys --data DIR --out FILE\n";
    return 2;
}

bool ParseNumber(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
    out = v;
    return true;
}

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
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string listen = "127.0.0.1:8013";
    std::string out;
    qtxsim::Options options;
    bool exportKeys = !args.empty() && args[0] == "export-platform-keys";
    for (std::size_t i = exportKeys ? 1 : 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) return Usage();
        const std::string& v = args[++i];
        long n = 0;
        if (a == "--listen") {
            listen = v;
        } else if (a == "--data") {
            options.dataDir = v;
        } else if (a == "--out" && exportKeys) {
            out = v;
        } else if (a == "--feature-code" && ParseNumber(v, 0, 255, n)) {
            options.featureCode = static_cast<uint8_t>(n);
        } else if (a == "--minute-ms" && ParseNumber(v, 1, 3600000, n)) {
            options.msPerMinute = static_cast<int>(n);
        } else if (a == "--lock-seconds" && ParseNumber(v, 0, 86400, n)) {
            options.lockSeconds = static_cast<int>(n);
        } else if (a == "--max-tries" && ParseNumber(v, 1, 99, n)) {
            options.maxTries = static_cast<uint32_t>(n);
        } else {
            return Usage();
        }
    }
    if (options.dataDir.empty()) return Usage();
    if (exportKeys) return out.empty() ? Usage() : ExportPlatformKeys(options.dataDir, out);

    // PKCS#12 files protected with RC2 need the legacy provider; loading it stops the implicit
    // default provider, so both are loaded.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_try_load(nullptr, "legacy", 1);

    std::size_t colon = listen.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !ParseNumber(listen.substr(colon + 1), 0, 65535, port)) return Usage();
    std::string host = listen.substr(0, colon);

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
    machine.SetRestartHook([&server] { server.DropAll(); });
    std::printf("listening on %s:%d\n", host.c_str(), server.Port());
    std::fflush(stdout);
    server.Run();
    return 1;
}
