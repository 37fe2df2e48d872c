/*
 * Opens a SQLite connection, hands out prepared statements and scopes transactions, turning SQLite
 * failures into storage errors. Database::prepare looks the SQL text up in a per-connection
 * StatementCache and returns a Statement that either leases the kept sqlite3_stmt or owns a
 * private one. The lease is a pointer to the cache entry's flag, which Statement::release clears,
 * so Statements must be gone before their Database closes. Callers bind, step and read columns,
 * and a failed bind surfaces at the next step. Transaction runs its BEGIN, COMMIT and savepoint
 * texts through the same prepare path.
 */
#include "storage/sqlite_db.hpp"

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace pellora::core::sqlite {

namespace {

// Reads the connection's most recent error, so call it straight after the failing call, before
// another call on the connection replaces the message.
CoreError error_of(sqlite3* db) { return CoreError::storage(sqlite3_errmsg(db)); }

// The store's statement texts are constants, so the cache stays small; texts built at run time (a test's
// own queries, say) beyond this many are prepared and finalized as before.
constexpr size_t kMaxCachedStatements = 512;

}  // namespace

// The kept statements of one connection. Map nodes never move, so a Statement may point at its entry's
// flag while other texts are added.
class StatementCache {
public:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };

    // Finalizes leased entries too, so no Statement may still hold a lease when this runs.
    ~StatementCache() {
        for (auto& [text, entry] : entries_) sqlite3_finalize(entry.stmt);
    }

    Entry* find(std::string_view sql) {
        auto it = entries_.find(sql);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // Takes ownership of `stmt` unless it returns null (cache full), when the caller keeps it.
    // Call it only after find() missed: emplace leaves an existing entry as it is and would not
    // store the new statement.
    Entry* add(std::string_view sql, sqlite3_stmt* stmt) {
        if (entries_.size() >= kMaxCachedStatements) return nullptr;
        return &entries_.emplace(std::string(sql), Entry{stmt, false}).first->second;
    }
    size_t size() const { return entries_.size(); }

private:
    // Looked up by the caller's view of the text, so a hit builds no string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// ---------------------------------------------------------------------------------------------------
// Database

CoreResult<Database> Database::open(const std::string& name, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // The low byte is the primary code: SQLITE_CANTOPEN_ISDIR is 526, and 526 & 0xff is 14,
        // SQLITE_CANTOPEN.
        if ((rc & 0xff) == SQLITE_CANTOPEN) message += ": " + name;
        // A failed open usually still yields a handle that must be closed. The message is copied
        // out first, because it belongs to that handle.
        sqlite3_close(db);
        return std::unexpected(CoreError::storage(std::move(message)));
    }
    // From here `out` owns the handle, so the early return below closes it.
    Database out(db);
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return std::unexpected(out.last_error());
    return out;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

// Statements survive the move: they hold the raw handle and a pointer into the cache's
// heap-allocated entries, neither of which changes address. A Transaction holds the Database's own
// address, so none may be open across a move.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() {
    // The kept statements go first; every other statement is finalized by its owner before the
    // connection goes, so a plain close suffices.
    cache_.reset();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

CoreResult<void> Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view doesn't promise.
    std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string what = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return std::unexpected(CoreError::storage(std::move(what)));
}

CoreResult<Statement> Database::prepare(std::string_view sql) {
    StatementCache::Entry* entry = cache_ ? cache_->find(sql) : nullptr;
    if (entry && !entry->in_use) {
        entry->in_use = true;
        return Statement(db_, entry->stmt, Statement::Lease{&entry->in_use});
    }
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement of the text only; the null tail argument drops the rest. The v2
    // form recompiles by itself after a schema change, so a kept statement stays usable.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_));
    }
    // The same text already out (a statement still stepping while its text is prepared again) gets a
    // private statement of its own.
    if (!entry && cache_ && stmt) {
        if (auto* added = cache_->add(sql, stmt)) {
            added->in_use = true;
            return Statement(db_, stmt, Statement::Lease{&added->in_use});
        }
    }
    return Statement(db_, stmt);
}

CoreResult<void> Database::run(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->run();
}

size_t Database::cached_statements() const { return cache_ ? cache_->size() : 0; }

int64_t Database::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off at BEGIN or an outermost SAVEPOINT, and on again when the
// transaction ends, including when SQLite rolls it back itself.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

CoreError Database::last_error() const { return error_of(db_); }

// ---------------------------------------------------------------------------------------------------
// Statement

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Real: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: return "Null";
    }
    return "Null";
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lease_(std::exchange(other.lease_, Lease{})),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Gives back the current statement first; otherwise its cache entry would stay marked in
        // use and never be leased again.
        release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        lease_ = std::exchange(other.lease_, Lease{});
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!stmt_) return;
    if (lease_.in_use) {
        // Reset at once: a statement left mid-way would keep its read of the file open.
        sqlite3_reset(stmt_);
        // A reset alone keeps bound values, so the next user of this text would inherit them.
        sqlite3_clear_bindings(stmt_);
        *lease_.in_use = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    lease_ = Lease{};
}

// Keeps the first failure: if index 9 is out of range and a later bind succeeds, step still
// reports index 9.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so temporaries may be bound.
    // A view whose data pointer is null binds NULL, not empty text.
    note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_empty_blob(int index) {
    note_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_count(int index, uint64_t count) {
    constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // 10 stays 10, while the largest uint64_t becomes 9223372036854775807; a bare cast would make
    // it -1.
    return bind(index, static_cast<int64_t>(count > max ? max : count));
}

CoreResult<bool> Statement::step() {
    // The bind error comes back on each step until reset() clears it, and the statement isn't run.
    // After a false result, stop: another step would start the statement over.
    if (bind_error_) return std::unexpected(*bind_error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_));
}

void Statement::reset() {
    // The result is ignored because it only repeats the last step's error. The reset must precede
    // new binds, which SQLite refuses on a statement that is mid-run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

// Also finishes a statement already partly stepped, as update_mail_event does after taking the row
// from RETURNING.
CoreResult<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask for the type before column_text, whose conversion can make the type undefined.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::string_view Statement::column_text(int index) const {
    // The text is fetched before its length, since the fetch may convert the value to UTF-8 and
    // change the byte count. NULL and empty text both give an empty view; column_type tells them
    // apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string_view Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? std::string_view(name) : std::string_view();
}

// ---------------------------------------------------------------------------------------------------
// Transaction

namespace {
// One name serves every nesting depth, because SQLite picks the most recent savepoint of that
// name. Nested transactions must therefore end in reverse order.
constexpr std::string_view kSavepoint = "SAVEPOINT pellora_step";
constexpr std::string_view kRelease = "RELEASE pellora_step";
constexpr std::string_view kRollbackTo = "ROLLBACK TO pellora_step";
}  // namespace

CoreResult<Transaction> Transaction::begin(Database& db) {
    // Read before BEGIN runs, since afterwards it would be true for an outermost transaction too.
    const bool nested = db.in_transaction();
    if (auto r = db.run(nested ? kSavepoint : "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
    return Transaction(db, nested);
}

CoreResult<Transaction> Transaction::begin_immediate(Database& db) {
    // A savepoint takes no write lock, so inside a deferred transaction the lock still waits for
    // the first write.
    if (db.in_transaction()) return begin(db);
    if (auto r = db.run("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(db, false);
}

// Clearing the source's pointer keeps its destructor from rolling back the transaction that now
// belongs to the new object.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), savepoint_(other.savepoint_) {}

Transaction::~Transaction() {
    // An error that made SQLite give up the whole transaction (a full disk, say) leaves nothing to undo.
    if (!db_ || !db_->in_transaction()) return;
    if (savepoint_) {
        // ROLLBACK TO keeps the savepoint open; the release closes it without committing anything.
        (void)db_->run(kRollbackTo);
        (void)db_->run(kRelease);
    } else {
        (void)db_->run("ROLLBACK");
    }
}

CoreResult<void> Transaction::commit() {
    // Releasing a savepoint makes nothing durable; the outer transaction still decides. After
    // success db_ is null, so commit must not be called again.
    auto r = db_->run(savepoint_ ? kRelease : "COMMIT");
    // A failed COMMIT may leave the transaction open; the destructor then rolls it back.
    if (r) db_ = nullptr;
    return r;
}

}  // namespace pellora::core::sqlite
