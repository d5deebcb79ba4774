// keldor's command line, read before the window system is reached so that --help, --version and
// a mistyped option answer on a terminal without a display.
#pragma once

#include <string>

namespace keldor {

struct ConsoleCommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    std::string message;  // the error, for Action::Error
};

// Takes --help/-h, --version/-v and Qt's own options (-platform NAME, -style NAME, ...), which are
// left for QApplication; anything else is an error.
ConsoleCommandLine ParseConsoleCommandLine(int argc, const char* const* argv);

// Prints what the command line asks for (help and version on stdout, an error on stderr) and
// returns the exit status; -1 when the console should start.
int AnswerConsoleCommandLine(const ConsoleCommandLine& line);

// The text of --help and of --version.
std::string ConsoleHelpText();
std::string ConsoleVersionText();

}  // namespace keldor
