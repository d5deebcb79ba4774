#include "console/shell/program_place.h"

#include <cstdlib>
#include <system_error>

#include "console/login/cipher_ini.h"

namespace keldor {

namespace fs = std::filesystem;

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the fallback under $HOME.
fs::path XdgHome(const char* variable, const char* underHome) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / underHome;
    return {};
}

}  // namespace

ProgramPlace ThisProgram() {
    ProgramPlace program;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return program;
    program.dir = self.parent_path();
    fs::path built = fs::weakly_canonical(KELDOR_BUILD_BIN_DIR, ec);
    program.inBuildTree = !ec && fs::equivalent(program.dir, built, ec) && !ec;
    return program;
}

LogPlace LogPlaceFor(const ProgramPlace& program) {
    LogPlace place;
    if (program.inBuildTree) place.programDir = program.dir;
    return place;
}

LogPlace DefaultLogPlace() { return LogPlaceFor(ThisProgram()); }

std::string CipherIniFor(const ProgramPlace& program, const fs::path& configHome) {
    if (program.inBuildTree) return kCipherIniPath;
    fs::path home = configHome.empty() ? XdgHome("XDG_CONFIG_HOME", ".config") : configHome;
    if (home.empty()) return kCipherIniPath;
    fs::path dir = home / "keldor";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a folder that cannot be made shows as the file's own failure
    return (dir / kCipherIniPath).string();
}

}  // namespace keldor
