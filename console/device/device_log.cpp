#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "console/device/device_flows.h"
#include "console/device/device_text.h"
#include "console/session/atomic_file.h"
#include "console/session/secure_exchange.h"

namespace keldor::device {

namespace {

constexpr char kLogFilter[] = "Log Files (*.log)|*.log|Text Files (*.txt)|*.txt|All Files(*.*)|*.*||";

std::size_t Utf8Chars(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The export's file goes through the atomic writer, so that a failed export never leaves a
// fragment where a whole log (or the file the person chose to replace) is expected. A file the
// person may not write is refused, though its folder would let it be replaced.
std::unique_ptr<FileSink> OpenLogFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ::access(path.c_str(), W_OK) != 0)) return nullptr;
    int error = 0;
    return OpenFileSink(path, &error);
}

// The modal progress, up for as long as the export runs.
class ProgressScope {
public:
    ProgressScope(UiPort& ui, std::string_view text) : ui_(ui) { ui_.BeginProgress(text); }
    ~ProgressScope() { End(); }
    void End() {
        if (open_) ui_.EndProgress();
        open_ = false;
    }

private:
    UiPort& ui_;
    bool open_ = true;
};

// Runs the requests into the file; the status that ended them.
uint32_t CopyLog(UiPort& ui, SessionState& s, int category, FileSink& file) {
    uint32_t offset = 0;
    for (;;) {
        if (category != 1 && category != 2) return kStatusOutOfRange;
        cmd::LogChunk chunk;
        // Any failure ends the export, a gone session among them: nothing more is sent after it.
        if (uint32_t rv = cmd::ExportLog(s, static_cast<uint8_t>(category), offset, kLogChunkSize, &chunk); rv != 0)
            return rv;
        if (!chunk.text.empty() &&
            file.Write(reinterpret_cast<const uint8_t*>(chunk.text.data()), chunk.text.size()) != 0)
            return kStatusFileWriteFailed;
        bool more = chunk.continuation != 0 && (chunk.continuation & 0x80000000u) == 0;
        // A machine that says more is coming but gives nothing, or whose log would run past what
        // an offset can say, would keep the export asking for ever.
        if (chunk.text.size() > UINT32_MAX - offset) return kStatusMalformedReply;
        if (chunk.text.empty() && more) return kStatusMalformedReply;
        offset += static_cast<uint32_t>(chunk.text.size());
        ui.Progress(offset, 0);
        if (!more) return 0;
    }
}

}  // namespace

bool ChooseLogFile(UiPort& ui, std::string* path) { return ui.ChooseSaveFile(kLogFilter, ".log", path); }

uint32_t ExportDeviceLog(UiPort& ui, SessionState& s, int category, const std::string& path) {
    if (path.empty()) {
        ui.ShowMessage("请选择日志导出后另存的目标文件！", UiIcon::Exclamation);
        return kStatusOutOfRange;
    }
    // A longer path is refused rather than cut short: the log would land in a file nobody chose.
    if (Utf8Chars(path) > kMaxLogPathChars) {
        ui.ShowMessage(Printf("导出文件的路径超过%d个字符，请选择较短的路径！", static_cast<int>(kMaxLogPathChars)),
                       UiIcon::Exclamation);
        return kStatusOutOfRange;
    }
    std::unique_ptr<FileSink> file = OpenLogFile(path);
    if (!file) {
        ui.OutputLine("【导出日志失败，打开文件错】", OutputKind::Entry);
        ui.ShowMessage("【导出日志失败，打开文件错】", UiIcon::Error);
        return kStatusFileWriteFailed;
    }
    ProgressScope progress(ui, "正在导出日志…");
    uint32_t rv = CopyLog(ui, s, category, *file);
    if (rv == 0 && file->Commit() != 0) rv = kStatusFileWriteFailed;
    progress.End();
    std::string text = rv == 0 ? Printf("【导出日志，成功】 - 存储到文件 [ %s ]", path.c_str())
                               : FailedEntry("导出日志", rv);
    ui.OutputLine(text, OutputKind::Entry);
    ui.ShowMessage(text, rv == 0 ? UiIcon::Information : UiIcon::Error);
    return rv;
}

void ClearDeviceLog(UiPort& ui, SessionState& s) {
    if (!ui.AskYesNo("确定要清除全部日志？", UiIcon::Question)) return;
    uint32_t rv = cmd::ClearLog(s);
    std::string text = rv == 0 ? std::string("【清除日志内容，成功】") : FailedEntry("清除日志内容", rv);
    ui.OutputLine(text, OutputKind::Entry);
    ui.ShowMessage(text, rv == 0 ? UiIcon::Information : UiIcon::Error);
}

}  // namespace keldor::device
