// A private folder for one fuzz process, removed when it exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

// One folder per process, made at the first call under base (default: the system's temporary
// folder) and named by that call's prefix; aborts when it cannot be made.
inline const std::string& TempDir(const char* prefix, const std::filesystem::path& base = {}) {
    static std::string dir = [&] {
        std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path() : base;
        std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        return tmpl;
    }();
    static bool once = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)once;
    return dir;
}

}  // namespace fuzzsupport
