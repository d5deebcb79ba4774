// The operation log: the lines every operation writes to the output view, and the file the whole
// text is saved to when the console closes.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "console/session/ui_port.h"

namespace keldor {

// One output line with its CR LF endings, stamped with the local date and time of `when`.
std::string FormatOutputLine(std::string_view text, OutputKind kind, std::time_t when);

// Where log files go: `log` beside the program when that folder is (or can be made) writable,
// else <state home>/keldor/log. stateHome empty means $XDG_STATE_HOME, else ~/.local/state.
struct LogPlace {
    std::filesystem::path programDir;
    std::filesystem::path stateHome;
};

// The folder log files (and journals) go to, made if needed; empty when no folder can be had.
std::filesystem::path OperationLogDirectory(const LogPlace& place);

// The local date and time of `when` through strftime.
std::string LogStamp(const char* format, std::time_t when);

// GBK of a text that may hold characters GBK lacks: those become '?' one by one, so nothing else
// of the run is lost.
std::string ToGbkLossy(std::string_view utf8);

enum class LogSaveResult {
    NothingToSave,  // empty log: no file, no message
    Saved,
    DirectoryFailed,
    WriteFailed,
};

// Writes the whole log text (UTF-8) as GBK to <dir>/KeldorLog_<%Y%m%d>_<%H.%M.%S>.txt, replacing
// a file of that name. Characters GBK cannot hold become '?', so nothing else of the run is lost.
// writtenTo, when given, receives the file's path on success.
LogSaveResult SaveOperationLog(std::string_view logText, const LogPlace& place, std::time_t when,
                               std::filesystem::path* writtenTo = nullptr);

// The message shown for a result; empty for NothingToSave.
std::string_view LogSaveMessage(LogSaveResult result);

}  // namespace keldor
