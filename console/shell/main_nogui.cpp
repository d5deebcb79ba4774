// keldor built without Qt (KELDOR_GUI=OFF): the program still carries the exported DES functions.
#include <cstdio>

#include "console/shell/command_line.h"

int main(int argc, char** argv) {
    if (int rc = keldor::AnswerConsoleCommandLine(keldor::ParseConsoleCommandLine(argc, argv)); rc >= 0) return rc;
    std::fputs("keldor: built without its window (KELDOR_GUI=OFF)\n", stderr);
    return 1;
}
