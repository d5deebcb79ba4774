#include "console/session/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace keldor {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a chain of links

std::string Folder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a path finally names: links are followed one hop at a time so that a link whose
// target does not exist yet still names that target. A path that does not exist names itself.
int ResolveTarget(const std::string& path, std::string* target) {
    std::string p = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            *target = p;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = p;
            return 0;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n < 0) return errno;
        link[n] = '\0';
        p = link[0] == '/' ? std::string(link) : Folder(p) + "/" + link;
    }
    return ELOOP;
}

// The process's umask, read without changing it (umask() itself would, for a moment, for every
// thread).
mode_t CurrentUmask() {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

class PosixFileSink : public FileSink {
public:
    PosixFileSink(std::string target, std::string temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    ~PosixFileSink() override {
        if (fd_ >= 0) close(fd_);
        if (!committed_) unlink(temp_.c_str());
    }

    int Write(const uint8_t* data, std::size_t size) override {
        if (error_ != 0) return error_;
        if (fd_ < 0) return error_ = EBADF;
        while (size != 0) {
            ssize_t n = write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return error_ = errno;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    int Commit() override {
        if (error_ != 0) return error_;
        if (fd_ < 0) return error_ = EBADF;
        if (fsync(fd_) != 0) return error_ = errno;
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return error_ = errno;
        if (rename(temp_.c_str(), target_.c_str()) != 0) return error_ = errno;
        committed_ = true;
        // The rename is only durable once the folder's entry is on the disk.
        int dir = open(Folder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return error_ = errno;
        // Some file systems cannot sync a folder (EINVAL); the file itself is on the disk by now.
        int rv = fsync(dir) != 0 && errno != EINVAL ? errno : 0;
        if (close(dir) != 0 && rv == 0) rv = errno;
        return error_ = rv;
    }

private:
    std::string target_;
    std::string temp_;
    int fd_;
    int error_ = 0;
    bool committed_ = false;
};

}  // namespace

std::unique_ptr<FileSink> OpenFileSink(const std::string& path, int* error) {
    int dummy = 0;
    if (error == nullptr) error = &dummy;
    *error = 0;
    if (path.empty()) {
        *error = ENOENT;
        return nullptr;
    }
    std::string target;
    if (int rv = ResolveTarget(path, &target); rv != 0) {
        *error = rv;
        return nullptr;
    }
    struct stat st;
    mode_t mode;
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return nullptr;
        }
        mode = st.st_mode & 07777;
    } else {
        // What creating the file directly would have given it.
        mode = 0666 & ~CurrentUmask();
    }
    std::string temp = target + ".tmpXXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (fchmod(fd, mode) != 0) {
        *error = errno;
        close(fd);
        unlink(temp.c_str());
        return nullptr;
    }
    return std::make_unique<PosixFileSink>(std::move(target), std::move(temp), fd);
}

}  // namespace keldor
