/*
 * Holds the process-wide Settings and the lock-file folder. The folder string is read and written
 * only under a mutex, and setting it to an empty string puts "/tmp" back.
 */
#include "skf/device/settings.h"

#include <mutex>

namespace ukeylink {

namespace {
std::mutex g_dir_mutex;
std::string& dir_storage() {
    static std::string dir = "/tmp";
    return dir;
}
}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

std::string lock_dir() {
    std::lock_guard<std::mutex> hold(g_dir_mutex);
    return dir_storage();
}

void set_lock_dir(const std::string& dir) {
    std::lock_guard<std::mutex> hold(g_dir_mutex);
    dir_storage() = dir.empty() ? "/tmp" : dir;
}

}  // namespace ukeylink
