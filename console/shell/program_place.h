// Where the console keeps its files. Run from the build tree it behaves as it always has for a
// developer: the operation log beside the program, cipher.ini in the working folder. Installed
// (anywhere but the build tree's bin folder) it never writes beside itself: the log goes to
// $XDG_STATE_HOME/keldor/log and cipher.ini to $XDG_CONFIG_HOME/keldor, where the window's
// settings already live.
#pragma once

#include <filesystem>
#include <string>

#include "console/shell/operation_log.h"

namespace keldor {

struct ProgramPlace {
    std::filesystem::path dir;  // the folder of the running program
    bool inBuildTree = false;   // it is the build tree's bin folder
};

// The running program, compared with the bin folder of the tree it was built in.
ProgramPlace ThisProgram();

// The log place for a program: beside it only from the build tree.
LogPlace LogPlaceFor(const ProgramPlace& program);

// The log place of the running program.
LogPlace DefaultLogPlace();

// cipher.ini for a program: the working folder's from the build tree, else the one in
// <config home>/keldor (configHome empty means $XDG_CONFIG_HOME, else ~/.config).
std::string CipherIniFor(const ProgramPlace& program, const std::filesystem::path& configHome = {});

}  // namespace keldor
