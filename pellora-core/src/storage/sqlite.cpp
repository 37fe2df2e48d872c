// Opening, the connection lock, the migration and the clearing of the store.
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include "storage/sqlite_schema.hpp"

namespace pellora::core {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (auto nul = name.find('\0'); nul != std::string::npos)
        return std::unexpected(
            CoreError::storage(fmt::format("path contains a NUL byte at position {}", nul)));
    return open_name(name);
}

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open_in_memory() { return open_name(":memory:"); }

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open_name(const std::string& name) {
    auto db = sqlite::Database::open(name, kBusyTimeoutMs);
    if (!db) return std::unexpected(db.error());
    std::unique_ptr<SqliteStorage> store(new SqliteStorage(std::move(*db)));
    if (auto r = store->run_migrations(); !r) return std::unexpected(r.error());
    return store;
}

CoreResult<void> SqliteStorage::run_migrations() {
    return locked([](sqlite::Database& db) { return sqlite_schema::migrate(db); });
}

CoreResult<void> SqliteStorage::clear_all() {
    return locked([](sqlite::Database& db) -> CoreResult<void> {
        for (auto table : sqlite_schema::clear_order())
            if (auto r = db.exec("DELETE FROM " + std::string(table)); !r) return r;
        // The sync cursors go too: they say how far the cloud's records were pulled into this store, and
        // after a wipe the next pull has to start over to bring those records back.
        return db.exec("DELETE FROM cloud_sync_state");
    });
}

}  // namespace pellora::core
