// The machine's persistent state: named records in one SQLite database in the data folder. Every
// change that a reply acknowledges is committed (synchronous, journalled) before the reply leaves,
// so a killed machine keeps everything it said it had done.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/wire.h"

struct sqlite3;

namespace qtxsim {

// A set of changes applied together or not at all.
class Batch {
public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Records hold key material: they are kept in wiping buffers.
    void Put(std::string key, Secret value) { changes_[std::move(key)] = std::move(value); }
    void Erase(std::string key) { changes_[std::move(key)] = std::nullopt; }
    // Erases every record whose name starts with prefix (before this batch's own puts).
    void ErasePrefix(std::string prefix) { prefixes_.push_back(std::move(prefix)); }
    bool empty() const { return changes_.empty() && prefixes_.empty(); }

private:
    friend class Store;
    std::map<std::string, std::optional<Secret>> changes_;
    std::vector<std::string> prefixes_;
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens or creates DIR/qtx.db (creating DIR). False with a reason on failure.
    bool Open(const std::string& dir, std::string& error);

    std::optional<Secret> Get(const std::string& key) const;
    std::vector<std::pair<std::string, Secret>> List(const std::string& prefix) const;
    // Commits the batch; false if the database refused it (nothing of it is then applied).
    bool Apply(const Batch& batch);
    // SQLite's own integrity check.
    bool Healthy() const;

private:
    sqlite3* db_ = nullptr;
};

}  // namespace qtxsim
