// A thin owning layer over the sqlite3 C API: one connection, prepared statements with positional
// binding, stepping, and a transaction that rolls back unless committed.
//
// The connection keeps the statements it has prepared, keyed by their text: preparing the same text
// again hands out the kept statement, reset and with its bindings cleared, instead of compiling it anew.
//
// Every failure is a CoreError of kind Storage carrying SQLite's own message. Values are always bound,
// never spliced into SQL text; only constant statement texts are executed directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pellora::core::sqlite {

class Statement;
class StatementCache;

class Database {
public:
    // Opens read-write (creating the file), with URI names, without SQLite's own mutex (the caller
    // serialises every use), extended result codes on and the given busy timeout.
    static CoreResult<Database> open(const std::string& name, int busy_timeout_ms);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs a constant text of one or more statements, each committing on its own outside a transaction.
    CoreResult<void> exec(std::string_view sql);
    // One statement, from the connection's kept statements when this text was prepared before and that
    // statement is not in use right now. A Statement must not outlive its Database.
    CoreResult<Statement> prepare(std::string_view sql);
    // Prepares and runs one statement that returns no rows of interest (kept like any other).
    CoreResult<void> run(std::string_view sql);
    // How many statements the connection keeps.
    size_t cached_statements() const;

    // Rows changed by the last INSERT, UPDATE or DELETE (triggers excluded).
    int64_t changes() const;
    bool in_transaction() const;
    // The connection's current error as a Storage error.
    CoreError last_error() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db);
    void close();
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

// SQLite's type names as its error texts use them.
enum class ColumnType { Integer, Real, Text, Blob, Null };
std::string_view column_type_name(ColumnType type);

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Positional binding (?1 is index 1). A failing bind is remembered and reported by the next step,
    // so a chain of binds needs one check only. Texts are copied.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int32_t value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    Statement& bind_null(int index);
    // A blob of no bytes: a value that is neither null nor text.
    Statement& bind_empty_blob(int index);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<int64_t>& value);
    // Counts are unsigned; SQLite integers are signed. Anything beyond the signed range means "no bound"
    // and is clamped to the largest signed value before binding.
    Statement& bind_count(int index, uint64_t count);

    // true: a row is ready; false: the statement has finished.
    CoreResult<bool> step();
    // Back to before the first step with every binding cleared, to run the statement again.
    void reset();

    // Steps to the end, for statements that return no rows of interest.
    CoreResult<void> run();

    int column_count() const;
    ColumnType column_type(int index) const;
    // The column's text; the view lives until the next step.
    std::string_view column_text(int index) const;
    int64_t column_int64(int index) const;
    std::string_view column_name(int index) const;

    // A statement handed out by the connection's cache: reset and given back on destruction instead
    // of finalized. `in_use` is the cache's flag for it.
    struct Lease {
        bool* in_use = nullptr;
    };

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(sqlite3* db, sqlite3_stmt* stmt, Lease lease) : db_(db), stmt_(stmt), lease_(lease) {}
    void note_bind(int rc);
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    Lease lease_;
    std::optional<CoreError> bind_error_;
};

// "BEGIN DEFERRED" now; "ROLLBACK" on destruction unless committed, issued only while the connection
// is still inside the transaction (a failed COMMIT included); the rollback's own failure is ignored so
// that the failing step's error is what the caller sees.
//
// Begun while the connection is already inside a transaction (a write batch), it is a savepoint of
// that transaction instead: committing releases the savepoint, and dropping it uncommitted rolls back
// to the savepoint only.
class Transaction {
public:
    static CoreResult<Transaction> begin(Database& db);
    // "BEGIN IMMEDIATE": takes the write lock at once (waiting up to the busy timeout), so that a
    // transaction that reads first cannot fail later on a lock another connection holds.
    static CoreResult<Transaction> begin_immediate(Database& db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    CoreResult<void> commit();

private:
    Transaction(Database& db, bool savepoint) : db_(&db), savepoint_(savepoint) {}
    Database* db_ = nullptr;
    bool savepoint_ = false;
};

}  // namespace pellora::core::sqlite
