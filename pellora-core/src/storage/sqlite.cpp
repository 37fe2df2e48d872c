// Opening, the connection lock, the migration and the clearing of the store.
#include "storage/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "storage/sqlite_schema.hpp"

namespace pellora::core {

namespace {
constexpr int kBusyTimeoutMs = 5000;

// The store holds every mail body, so it is the user's alone: the file is created 0600, and an older one
// made under a looser umask is tightened. SQLite gives the journal and the WAL the database file's mode;
// side files an older run left behind are tightened as well. What cannot be done here (no such folder)
// is left for SQLite to report.
void make_private(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    for (const char* side : {"-journal", "-wal", "-shm"}) (void)::chmod((name + side).c_str(), S_IRUSR | S_IWUSR);
}
}  // namespace

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::filesystem::path& path,
                                                               const MigrationProgress& progress) {
    const std::string& name = path.native();
    if (auto nul = name.find('\0'); nul != std::string::npos)
        return std::unexpected(
            CoreError::storage(fmt::format("path contains a NUL byte at position {}", nul)));
    make_private(name);
    return open_name(name, progress);
}

bool SqliteStorage::needs_upgrade(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    auto db = sqlite::Database::open(path.native(), kBusyTimeoutMs);
    if (!db) return false;
    auto stmt = db->prepare("SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'mail_event'), "
                            "(SELECT user_version FROM pragma_user_version)");
    if (!stmt) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    return stmt->column_int64(0) != 0 && stmt->column_int64(1) < std::stoll(PELLORA_STORE_LAYOUT);
}

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open_in_memory() { return open_name(":memory:"); }

CoreResult<std::unique_ptr<SqliteStorage>> SqliteStorage::open_name(const std::string& name,
                                                                    const MigrationProgress& progress) {
    auto db = sqlite::Database::open(name, kBusyTimeoutMs);
    if (!db) return std::unexpected(db.error());
    std::unique_ptr<SqliteStorage> store(new SqliteStorage(std::move(*db)));
    if (auto r = store->locked([&](sqlite::Database& db) { return store->migrate_locked(db, progress); }); !r)
        return std::unexpected(r.error());
    return store;
}

CoreResult<StoreMark> SqliteStorage::file_mark(sqlite::Database& db) {
    auto stmt = db.prepare("SELECT * FROM pragma_data_version, pragma_schema_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CoreError::storage("the file's version pragmas returned no row"));
    return StoreMark{stmt->column_int64(0), stmt->column_int64(1), sqlite3_total_changes64(db.handle())};
}

CoreResult<StoreMark> SqliteStorage::content_mark() {
    return locked([this](sqlite::Database& db) -> CoreResult<StoreMark> {
        // A transaction's rows count as changes when written, and its rollback takes them away without
        // another change: a mark taken inside it could equal one taken after, over different content.
        if (batch_depth_ > 0 || db.in_transaction())
            return std::unexpected(CoreError::storage("no content mark inside a write batch"));
        return file_mark(db);
    });
}

CoreResult<void> SqliteStorage::migrate_locked(sqlite::Database& db, const MigrationProgress& progress) {
    migrated_.reset();
    if (auto r = sqlite_schema::migrate(db, progress); !r) return r;
    auto mark = file_mark(db);
    if (!mark) return std::unexpected(mark.error());
    migrated_ = *mark;
    return {};
}

CoreResult<void> SqliteStorage::batch_usable() const {
    if (batch_lost_)
        return std::unexpected(CoreError::storage(
            fmt::format("the write batch was undone by the database: {}", batch_lost_->message())));
    if (audit_unwritten_)
        return std::unexpected(CoreError::storage(
            fmt::format("an audit entry of the write batch could not be written: {}", audit_unwritten_->message())));
    return {};
}

CoreResult<void> SqliteStorage::in_batch_step(const std::function<std::optional<CoreError>()>& run) {
    if (auto r = batch_usable(); !r) return r;
    auto step = sqlite::Transaction::begin(db_);
    if (!step) return std::unexpected(step.error());
    if (auto failed = run()) {
        // The savepoint's rollback undoes the operation; if SQLite has already given up the whole
        // transaction there is no savepoint left, and the batch is lost with it.
        if (!db_.in_transaction()) batch_lost_ = std::move(*failed);
        return {};
    }
    return step->commit();
}

CoreResult<void> SqliteStorage::write_batch(const std::function<CoreResult<void>()>& body) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(CoreError::storage("sqlite connection lock poisoned"));
    if (auto r = batch_usable(); !r) return r;
    const bool outermost = batch_depth_ == 0;
    // The entries held so far belong to the enclosing batch: a nested one that fails must not take them.
    if (auto r = write_held_audit(); !r) return r;
    // The outermost batch takes the write lock of the file at once; a nested one is a savepoint of it.
    auto tx = outermost ? sqlite::Transaction::begin_immediate(db_) : sqlite::Transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    ++batch_depth_;
    CoreResult<void> result;
    try {
        result = body();
    } catch (...) {
        // Whatever the body did is undone whole, and the store is poisoned as for any operation that
        // ends abnormally while holding the lock.
        --batch_depth_;
        poisoned_ = true;
        if (db_.in_transaction()) (void)db_.run("ROLLBACK");
        batch_lost_.reset();
        held_audit_.clear();
        audit_unwritten_.reset();
        try {
            throw;
        } catch (const std::exception& e) {
            return std::unexpected(CoreError::storage(e.what()));
        }
    }
    --batch_depth_;
    // What the body held is written inside this batch, or dropped with the rest of a failed one.
    if (result)
        result = write_held_audit();
    else
        held_audit_.clear();
    if (result) result = batch_usable();
    if (result) result = tx->commit();
    if (outermost) {
        // `tx` rolls back on leaving unless committed; a lost transaction has nothing left to roll back.
        batch_lost_.reset();
        held_audit_.clear();
        audit_unwritten_.reset();
    }
    return result;
}

// The migration finds what is left to do from the file itself; a file still as this connection's last
// migration left it has nothing left, so the engine's migration right after the open costs two pragmas.
CoreResult<void> SqliteStorage::run_migrations() {
    return locked([this](sqlite::Database& db) -> CoreResult<void> {
        if (migrated_) {
            auto mark = file_mark(db);
            if (!mark) return std::unexpected(mark.error());
            if (*mark == *migrated_) return {};
        }
        return migrate_locked(db, {});
    });
}

CoreResult<void> SqliteStorage::clear_all() {
    if (auto r = settle_held_audit(); !r) return r;
    return locked([](sqlite::Database& db) -> CoreResult<void> {
        for (auto table : sqlite_schema::clear_order())
            if (auto r = db.exec("DELETE FROM " + std::string(table)); !r) return r;
        // The sync cursors go too: they say how far the cloud's records were pulled into this store, and
        // after a wipe the next pull has to start over to bring those records back.
        return db.exec("DELETE FROM cloud_sync_state");
    });
}

}  // namespace pellora::core
