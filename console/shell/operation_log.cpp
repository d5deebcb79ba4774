/*
 * Turns the run's UTF-8 operation log into stamped output lines and, when saved, into a GBK file
 * in a log folder. SaveOperationLog asks OperationLogDirectory for a folder and names the file
 * with two LogStamp calls. It converts the text through ToGbkLossy, writes it, and fsyncs both the
 * file and its folder before reporting Saved. The folder is `log` beside the program when that can
 * be used, else <state home>/keldor/log. An empty path means no folder, which the save turns into
 * DirectoryFailed.
 */
#include "console/shell/operation_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "console/session/text.h"

namespace keldor {

namespace fs = std::filesystem;

// Uses localtime_r, which fills the caller's own struct. strftime returns 0 when the result would
// not fit the 64-byte buffer, so an oversized format yields an empty string rather than truncated
// text.
std::string LogStamp(const char* format, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string ToGbkLossy(std::string_view utf8) {
    // The whole text is converted in one call first; the character-by-character pass runs only
    // when that fails.
    if (auto whole = Utf8ToGbk(utf8)) return *whole;
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        // Sequence length from the lead byte: 0xE4 >> 4 is 0xE, so 3 bytes. A stray continuation
        // byte or an invalid lead is taken as 1 byte and tried alone.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut short by the end of the text falls back to a single byte, so substr never
        // reads past the end.
        if (i + len > utf8.size()) len = 1;
        if (auto one = Utf8ToGbk(utf8.substr(i, len)))
            out += *one;
        else
            out += '?';
        // Each step advances by at least one byte, so the loop always ends.
        i += len;
    }
    return out;
}

namespace {

bool Writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace

// A `log` that exists but is not writable, or a non-directory of that name, falls through to the
// state home. Errors land in ec instead of throwing.
fs::path OperationLogDirectory(const LogPlace& place) {
    std::error_code ec;
    if (!place.programDir.empty()) {
        fs::path beside = place.programDir / "log";
        if (fs::is_directory(beside, ec)) {
            if (Writable(beside)) return beside;
        } else if (!fs::exists(beside, ec) && Writable(place.programDir) &&
                   fs::create_directory(beside, ec)) {
            return beside;
        }
    }
    fs::path state = place.stateHome;
    if (state.empty()) {
        // XDG_STATE_HOME counts only when it holds an absolute path; otherwise HOME is used.
        if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
            state = xdg;
        } else if (const char* home = std::getenv("HOME"); home && *home) {
            state = fs::path(home) / ".local" / "state";
        } else {
            return {};
        }
    }
    fs::path fallback = state / "keldor" / "log";
    // The result of creation is not checked; the directory and access test on the next line
    // decides.
    fs::create_directories(fallback, ec);
    if (fs::is_directory(fallback, ec) && Writable(fallback)) return fallback;
    return {};
}

// Entry starts with an extra CR LF, so each entry is set off by a blank line. Detail gets "# " and
// no stamp. Entry at 09:05:03 gives "\r\n[<date> 09:05:03] text\r\n".
std::string FormatOutputLine(std::string_view text, OutputKind kind, std::time_t when) {
    std::string date = LogStamp("%Y-%m-%d", when);
    std::string time = LogStamp("%H:%M:%S", when);
    std::string out;
    switch (kind) {
        case OutputKind::Detail:
            out = "# ";
            out += text;
            break;
        case OutputKind::Entry:
            out = "\r\n[" + date + " " + time + "] ";
            out += text;
            break;
        case OutputKind::FollowUp:
            out = "[" + date + " " + time + "] ";
            out += text;
            break;
    }
    out += "\r\n";
    return out;
}

LogSaveResult SaveOperationLog(std::string_view logText, const LogPlace& place, std::time_t when,
                               fs::path* writtenTo) {
    if (logText.empty()) return LogSaveResult::NothingToSave;
    fs::path dir = OperationLogDirectory(place);
    if (dir.empty()) return LogSaveResult::DirectoryFailed;
    // Second resolution: 09:05:03 gives KeldorLog_<date>_09.05.03.txt, so two saves within one
    // second write the same file and trunc keeps only the last.
    fs::path file = dir / ("KeldorLog_" + LogStamp("%Y%m%d", when) + "_" + LogStamp("%H.%M.%S", when) + ".txt");
    std::string bytes = ToGbkLossy(logText);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return LogSaveResult::WriteFailed;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Checking the stream after close also catches a failure while flushing the buffered
        // bytes.
        out.close();
        if (!out) return LogSaveResult::WriteFailed;
    }
    // On disk before anyone relies on it: the run's journal is removed once this returns Saved.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return LogSaveResult::WriteFailed;
    // Syncing the folder makes the new file's name durable too; its result does not change the
    // outcome.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (writtenTo) *writtenTo = file;
    return LogSaveResult::Saved;
}

// NothingToSave maps to an empty view so the caller shows nothing.
std::string_view LogSaveMessage(LogSaveResult result) {
    switch (result) {
        case LogSaveResult::NothingToSave: return {};
        case LogSaveResult::Saved: return "操作日志已存储，可在需要时查看操作历史。";
        case LogSaveResult::DirectoryFailed: return "创建日志目录log失败，无法记录操作日志。";
        case LogSaveResult::WriteFailed: return "写操作日志失败，打开文件错误";
    }
    return {};
}

}  // namespace keldor
