#include "console/shell/operation_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "console/shell/operation_log.h"

namespace keldor {

namespace fs = std::filesystem;

namespace {

// A rename or a removal is durable only once the folder itself is synced.
void SyncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves from to to unless to exists; false with errno EEXIST when it does.
bool RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Moves from to the first free name of base + suffix + ".txt", suffix "" then "_2", "_3", ...
fs::path MoveToFreeName(const fs::path& from, const fs::path& dir, const std::string& base) {
    for (int n = 1; n < 1000; ++n) {
        fs::path to = dir / (base + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".txt");
        if (RenameNoReplace(from, to)) return to;
        if (errno != EEXIST) return {};
    }
    return {};
}

bool IsJournalName(const std::string& name) {
    return name.size() > kJournalPrefix.size() + 4 && name.starts_with(kJournalPrefix) &&
           name.ends_with(".txt");
}

}  // namespace

OperationJournal::OperationJournal(fs::path dir) : dir_(std::move(dir)) {}

OperationJournal::~OperationJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool OperationJournal::Create() {
    if (dir_.empty()) return false;
    // Made and locked under a name recovery never looks at, and only then given its journal name:
    // a console starting in between must not find an unlocked journal and take it for a dead one.
    std::string pid = std::to_string(::getpid());
    fs::path hidden = dir_ / ("." + std::string(kJournalPrefix) + pid + ".tmp");
    int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::string base = std::string(kJournalPrefix) + LogStamp("%Y%m%d_%H.%M.%S", std::time(nullptr)) + "_" + pid;
    fs::path named = MoveToFreeName(hidden, dir_, base);
    if (named.empty()) {
        ::unlink(hidden.c_str());
        ::close(fd);
        return false;
    }
    SyncDirectory(dir_);
    fd_ = fd;
    path_ = named;
    return true;
}

bool OperationJournal::Append(std::string_view line) {
    if (failed_) return false;
    if (fd_ < 0 && !Create()) {
        failed_ = true;
        return false;
    }
    if (!WriteAll(fd_, ToGbkLossy(line)) || ::fdatasync(fd_) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

void OperationJournal::Discard() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    SyncDirectory(dir_);
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

std::vector<fs::path> RecoverJournals(const fs::path& dir) {
    std::vector<fs::path> made;
    std::error_code ec;
    std::vector<fs::path> journals;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec) && IsJournalName(entry.path().filename().string()))
            journals.push_back(entry.path());
    }
    for (const fs::path& journal : journals) {
        int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its console still runs
            ::close(fd);
            continue;
        }
        // Another console starting at the same moment may have taken it before our lock.
        struct stat held{}, named{};
        if (::fstat(fd, &held) != 0 || ::stat(journal.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        if (held.st_size == 0) {
            ::unlink(journal.c_str());
        } else {
            fs::path log = MoveToFreeName(journal, dir, "KeldorLog_" + LogStamp("%Y%m%d_%H.%M.%S", held.st_mtime));
            if (!log.empty()) made.push_back(log);
        }
        SyncDirectory(dir);
        ::close(fd);
    }
    return made;
}

std::string RecoveredLogNotice(const fs::path& logFile) {
    return "【上次运行未正常关闭，其操作记录已另存为日志文件：" + logFile.string() + "】";
}

}  // namespace keldor
