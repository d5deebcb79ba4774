/*
 * Checks keldor's argv without starting Qt: ParseConsoleCommandLine walks the arguments once and
 * yields Run, Help, Version or Error, and AnswerConsoleCommandLine turns that into printed text
 * and an exit status, or -1 to go on. Qt's own options are only recognised and skipped, value
 * included, so the same argv can still be handed to QApplication.
 */
#include "console/shell/command_line.h"

#include <cstdio>
#include <string_view>

namespace keldor {

namespace {

// takesValue means the option consumes the next argument unless it is written as name=value.
struct QtOption {
    const char* name;
    bool takesValue;
};

// The options QGuiApplication and QApplication take themselves (with one dash or two).
constexpr QtOption kQtOptions[] = {
    {"platform", true},  {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"reverse", false},
    {"session", true},   {"display", true},  {"geometry", true},  {"style", true},
    {"stylesheet", true}, {"widgetcount", false}, {"nograb", false}, {"dograb", false},
    {"name", true},      {"title", true},    {"visual", true},    {"qmljsdebugger", true},
};

const QtOption* FindQtOption(std::string_view name) {
    for (const QtOption& o : kQtOptions)
        if (name == o.name) return &o;
    return nullptr;
}

ConsoleCommandLine Error(std::string message) {
    return {ConsoleCommandLine::Action::Error, std::move(message)};
}

}  // namespace

// --help returns at once, but --version only records the action, so a later bad option still
// yields an error; arguments before a --help are checked first, e.g. "-bogus --help" is an error.
ConsoleCommandLine ParseConsoleCommandLine(int argc, const char* const* argv) {
    ConsoleCommandLine result;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") return {ConsoleCommandLine::Action::Help, {}};
        if (a == "--version" || a == "-v") {
            result.action = ConsoleCommandLine::Action::Version;
            continue;
        }
        if (a.size() < 2 || a[0] != '-') return Error("unexpected argument '" + std::string(a) + "'");
        // One or two dashes are dropped: "--style" and "-style" both give "style", while
        // "---style" leaves "-style", which matches no option.
        std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
        bool inlineValue = false;
        // With "-style=fusion" the name is cut to "style" and the value is inline, so the next
        // argument is not taken.
        if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
            name = name.substr(0, eq);
            inlineValue = true;
        }
        const QtOption* qt = FindQtOption(name);
        if (!qt) return Error("unknown option '" + std::string(a) + "'");
        // For "-platform offscreen" i steps over "offscreen"; a value option as the last argument
        // has nothing to take.
        if (qt->takesValue && !inlineValue) {
            if (i + 1 >= argc) return Error("option '" + std::string(a) + "' needs a value");
            ++i;
        }
    }
    return result;
}

int AnswerConsoleCommandLine(const ConsoleCommandLine& line) {
    switch (line.action) {
        case ConsoleCommandLine::Action::Help:
            std::fputs(ConsoleHelpText().c_str(), stdout);
            return 0;
        case ConsoleCommandLine::Action::Version:
            std::fputs(ConsoleVersionText().c_str(), stdout);
            return 0;
        case ConsoleCommandLine::Action::Error:
            std::fprintf(stderr, "keldor: %s\nTry 'keldor --help'.\n", line.message.c_str());
            return 2;
        case ConsoleCommandLine::Action::Run:
            break;
    }
    // Reached only for Run, which tells the caller to start the console.
    return -1;
}

std::string ConsoleHelpText() {
    return "usage: keldor [--help] [--version] [Qt options]\n"
           "\n"
           "The administrator's console of a network cipher machine: log in with an administrator\n"
           "UKey, then manage the machine's master key, application keys, settings and log.\n"
           "\n"
           "  -h, --help       show this text and exit\n"
           "  -v, --version    show the version and exit\n"
           "  Qt's own options are taken too, e.g. -platform NAME, -style NAME, -reverse.\n"
           "\n"
           "Files: cipher.ini (the machine's host and port) and the window settings in\n"
           "$XDG_CONFIG_HOME/keldor; operation logs in $XDG_STATE_HOME/keldor/log.\n"
           "See keldor(1).\n";
}

std::string ConsoleVersionText() { return std::string("keldor ") + KELDOR_VERSION + "\n"; }

}  // namespace keldor
