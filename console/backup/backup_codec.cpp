#include "console/backup/backup_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "console/keys/key_tables.h"
#include "console/ukey/ukey_data.h"

namespace keldor::backup {

namespace {

constexpr std::size_t kEntryHead = 12;
constexpr std::size_t kStorageBlock = 8;
constexpr int kMaxStorageIndex = 9999;
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a chain of links

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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
        int rv = fsync(dir) != 0 ? errno : 0;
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

bool UnpadStorage(const uint8_t* data, std::size_t size, std::size_t* unpadded) {
    // 0x80 then fewer than one block of zeros; anything else is not this padding.
    std::size_t i = size;
    while (i > 0 && size - i < kStorageBlock && data[i - 1] == 0) --i;
    if (i == 0 || size - i >= kStorageBlock || data[i - 1] != 0x80) return false;
    *unpadded = i - 1;
    return true;
}

}  // namespace

FileRead NextFileRecord(const uint8_t* data, std::size_t size, std::size_t* offset, secret::Bytes* record) {
    record->clear();
    std::size_t at = *offset;
    if (at >= size) return at == 0 ? FileRead::ShortLength : FileRead::End;
    if (size - at < 4) return FileRead::ShortLength;
    uint32_t length = Le32(data + at);
    if (length > kImportRecordLimit) return FileRead::TooLong;
    if (size - at - 4 < length) return FileRead::ShortRecord;
    record->assign(data + at + 4, data + at + 4 + length);
    *offset = at + 4 + length;
    return FileRead::Record;
}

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

std::size_t StoragePaddedLength(const std::vector<StorageEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += kEntryHead + e.data.size();
    return (n / kStorageBlock + 1) * kStorageBlock;
}

bool EncodeStorage(const std::vector<StorageEntry>& entries, secret::Bytes* record) {
    std::size_t padded = StoragePaddedLength(entries);
    if (padded > kKeyCipherCapacity) return false;
    record->assign(sizeof(KeyCipherRecord), 0);
    uint8_t* p = record->data();
    PutLe32(p, static_cast<uint32_t>(padded));
    p += 4;
    for (const auto& e : entries) {
        PutLe32(p, static_cast<uint32_t>(e.keyClass));
        PutLe32(p + 4, static_cast<uint32_t>(e.data.size()));
        PutLe32(p + 8, static_cast<uint32_t>(e.index));
        p += kEntryHead;
        if (!e.data.empty()) std::memcpy(p, e.data.data(), e.data.size());
        p += e.data.size();
    }
    *p = 0x80;
    return true;
}

bool DecodeStorage(const uint8_t* record, std::size_t size, std::vector<StorageEntry>* entries) {
    entries->clear();
    if (size < 4) return false;
    uint32_t padded = Le32(record);
    if (padded < kStorageBlock || padded > kKeyCipherCapacity || padded % kStorageBlock != 0 || padded > size - 4)
        return false;
    const uint8_t* data = record + 4;
    std::size_t end = 0;
    if (!UnpadStorage(data, padded, &end)) return false;
    std::vector<StorageEntry> out;
    std::size_t at = 0;
    while (at < end) {
        if (end - at < kEntryHead) return false;
        uint32_t keyClass = Le32(data + at);
        uint32_t length = Le32(data + at + 4);
        uint32_t index = Le32(data + at + 8);
        at += kEntryHead;
        if (keyClass > static_cast<uint32_t>(keys::kClassSm2) || index > static_cast<uint32_t>(kMaxStorageIndex) ||
            length == 0 || length > end - at)
            return false;
        StorageEntry e;
        e.keyClass = static_cast<int>(keyClass);
        e.index = static_cast<int>(index);
        e.data.assign(data + at, data + at + length);
        at += length;
        out.push_back(std::move(e));
    }
    if (out.empty()) return false;
    *entries = std::move(out);
    return true;
}

std::vector<KeyGroup> GroupKeys(const keys::KeySelection& selection) {
    constexpr std::size_t kSymmetricPerKey = 16;
    constexpr std::size_t kSm2PerKey = 4;
    std::vector<KeyGroup> groups;
    auto add = [&groups](int keyClass, int index, std::size_t perKey) {
        if (groups.empty() || groups.back().keyClass != keyClass || groups.back().indexes.size() >= perKey)
            groups.push_back({keyClass, {}});
        groups.back().indexes.push_back(index);
    };
    for (int index : selection.symmetric) add(keys::kClassSymmetric, index, kSymmetricPerKey);
    for (const auto& k : selection.asymmetric)
        if (k.keyClass == keys::kClassRsa) add(keys::kClassRsa, k.index, 1);
    for (const auto& k : selection.asymmetric)
        if (k.keyClass == keys::kClassSm2) add(keys::kClassSm2, k.index, kSm2PerKey);
    return groups;
}

const char* ClassName(int keyClass) {
    switch (keyClass) {
        case keys::kClassSymmetric: return "对称";
        case keys::kClassRsa: return "RSA";
        case keys::kClassSm2: return "SM2";
        default: return "未知";
    }
}

}  // namespace keldor::backup
