// The journal of a running console: every operation log line, in GBK, on disk as soon as it is
// written, so that a crash, a kill or a power cut loses nothing of what the administrator did. The
// log file written at closing stays the record of a clean run; the journal is removed then. A
// journal left behind by a console that is no longer running becomes a log file of its own at the
// next start.
//
// One journal per running console, held under an exclusive flock for as long as the console runs:
// the lock, not the file's name or age, tells a live console's journal from a dead one's, so two
// consoles side by side keep their own and never take each other's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keldor {

class OperationJournal {
public:
    // The journal goes in dir; nothing is created before the first line.
    explicit OperationJournal(std::filesystem::path dir);
    // Leaves the file in place: only Discard, after the log file is safely written, removes it.
    ~OperationJournal();
    OperationJournal(const OperationJournal&) = delete;
    OperationJournal& operator=(const OperationJournal&) = delete;

    // Appends one formatted line (UTF-8, with its line ends) as GBK and has it on disk before
    // returning. False once the journal cannot be created or written; later lines are not tried.
    bool Append(std::string_view line);

    // The run closed cleanly and its log file is written: the journal goes.
    void Discard();

    // Empty until the first line made the file.
    const std::filesystem::path& Path() const { return path_; }

private:
    bool Create();

    std::filesystem::path dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool failed_ = false;
};

// Journal files are named with this prefix and ".txt".
inline constexpr std::string_view kJournalPrefix = "KeldorJournal_";

// Every journal in dir whose console is gone (its lock is free) becomes a log file named by the
// time of its last line, KeldorLog_<%Y%m%d>_<%H.%M.%S>.txt, never replacing an existing file (a
// name taken gets "_2", "_3", ... before ".txt"). Empty journals are removed. Returns the log files
// made, in no particular order.
std::vector<std::filesystem::path> RecoverJournals(const std::filesystem::path& dir);

// The notice telling the administrator where a recovered log went.
std::string RecoveredLogNotice(const std::filesystem::path& logFile);

}  // namespace keldor
