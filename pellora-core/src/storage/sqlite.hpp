// SqliteStorage: the store on one SQLite connection behind one lock.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

#include "error.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core {

class SqliteStorage {
public:
    // Opens (creating it when missing) and migrates the database file. No store exists for a file that
    // failed to open or to migrate.
    static CoreResult<std::unique_ptr<SqliteStorage>> open(const std::filesystem::path& path);
    // A private, empty database that lives as long as the object.
    static CoreResult<std::unique_ptr<SqliteStorage>> open_in_memory();

    SqliteStorage(const SqliteStorage&) = delete;
    SqliteStorage& operator=(const SqliteStorage&) = delete;

    CoreResult<void> run_migrations();
    CoreResult<void> clear_all();

private:
    explicit SqliteStorage(sqlite::Database db) : db_(std::move(db)) {}
    static CoreResult<std::unique_ptr<SqliteStorage>> open_name(const std::string& name);

    // Runs `f` on the connection under the connection lock. A store whose lock was left abnormally (an
    // exception escaped an operation while holding it) is poisoned for good: its state is unknown, so
    // every later operation fails instead of working on it.
    template <class F>
    auto locked(F&& f) -> std::invoke_result_t<F&, sqlite::Database&>;

    friend struct SqliteStorageTestAccess;

    std::mutex mutex_;
    bool poisoned_ = false;
    sqlite::Database db_;
};

template <class F>
auto SqliteStorage::locked(F&& f) -> std::invoke_result_t<F&, sqlite::Database&> {
    using Result = std::invoke_result_t<F&, sqlite::Database&>;
    std::unique_lock lock(mutex_);
    if (poisoned_) return Result(std::unexpect, CoreError::storage("sqlite connection lock poisoned"));
    try {
        return f(db_);
    } catch (const std::exception& e) {
        poisoned_ = true;
        return Result(std::unexpect, CoreError::storage(e.what()));
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace pellora::core
