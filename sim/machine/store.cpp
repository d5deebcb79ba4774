/*
 * Keeps the machine's state in qtx.db inside the data folder, as one SQLite table that maps a name
 * to a blob. Open creates the folder and the table, with WAL journaling and full sync. Get reads
 * one name, and List reads every name with a given prefix in name order. Apply commits a Batch as
 * a single transaction: prefix deletions first, then single puts and deletions. Healthy runs
 * SQLite's quick check.
 */
#include "sim/machine/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qtxsim {
namespace {

// If preparing fails, s_ stays null and the object tests false; sqlite3_finalize on null does
// nothing.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    sqlite3_stmt* s_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A NULL or zero-length blob gives a null pointer, which becomes an empty Secret.
Secret Column(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
    int n = sqlite3_column_bytes(s, i);
    return p == nullptr ? Secret{} : Secret(p, p + n);
}

}  // namespace

Store::~Store() {
    if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::Open(const std::string& dir, std::string& error) {
    // An existing path is accepted as it is; if it is not a folder, opening the database below
    // fails.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::string path = dir + "/qtx.db";
    // FULLMUTEX serializes use of this one handle, which the connection threads share.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // db_ stays null only when SQLite could not allocate the handle.
        error = "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    // Waits up to 5 seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with synchronous FULL makes each commit durable once Apply returns.
    if (!Exec(db_, "PRAGMA journal_mode=WAL") || !Exec(db_, "PRAGMA synchronous=FULL") ||
        !Exec(db_, "CREATE TABLE IF NOT EXISTS record (name TEXT PRIMARY KEY, value BLOB NOT NULL)")) {
        error = path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::optional<Secret> Store::Get(const std::string& key) const {
    Stmt s(db_, "SELECT value FROM record WHERE name = ?1");
    if (!s) return std::nullopt;
    // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on key staying
    // alive.
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // A missing name and a failed step both give nullopt.
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return Column(s.get(), 0);
}

std::vector<std::pair<std::string, Secret>> Store::List(const std::string& prefix) const {
    std::vector<std::pair<std::string, Secret>> out;
    // Prefix match on the first length(?1) characters: "a" matches "a1" and "ab". An empty prefix
    // matches every row.
    Stmt s(db_, "SELECT name, value FROM record WHERE substr(name, 1, length(?1)) = ?1 ORDER BY name");
    if (!s) return out;
    sqlite3_bind_text(s.get(), 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        out.emplace_back(name != nullptr ? name : "", Column(s.get(), 1));
    }
    return out;
}

// An empty batch opens no transaction.
bool Store::Apply(const Batch& batch) {
    if (batch.empty()) return true;
    // IMMEDIATE takes the write lock at the start, so no later statement can fail on lock upgrade.
    if (!Exec(db_, "BEGIN IMMEDIATE")) return false;
    bool ok = true;
    // Prefix deletions run first, so one batch can clear a group and then write new members of it.
    for (const auto& prefix : batch.prefixes_) {
        Stmt s(db_, "DELETE FROM record WHERE substr(name, 1, length(?1)) = ?1");
        ok = ok && s;
        if (!ok) break;
        sqlite3_bind_text(s.get(), 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(s.get()) == SQLITE_DONE;
    }
    for (const auto& [key, value] : batch.changes_) {
        if (!ok) break;
        // A value that is not set means the name is deleted.
        Stmt s(db_, value ? "INSERT OR REPLACE INTO record (name, value) VALUES (?1, ?2)"
                          : "DELETE FROM record WHERE name = ?1");
        ok = static_cast<bool>(s);
        if (!ok) break;
        sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (value) sqlite3_bind_blob(s.get(), 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(s.get()) == SQLITE_DONE;
    }
    // Any failed statement or failed COMMIT rolls back the whole batch, and false is returned.
    if (ok && Exec(db_, "COMMIT")) return true;
    Exec(db_, "ROLLBACK");
    return false;
}

// quick_check's first row reads "ok" only when no problems are found.
bool Store::Healthy() const {
    Stmt s(db_, "PRAGMA quick_check");
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    return text != nullptr && std::strcmp(text, "ok") == 0;
}

}  // namespace qtxsim
