// A thin owning layer over the sqlite3 C API: one connection, prepared statements with positional
// binding, stepping, and a deferred transaction that rolls back unless committed.
//
// Every failure is a CoreError of kind Storage carrying SQLite's own message. Values are always bound,
// never spliced into SQL text; only constant statement texts are executed directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pellora::core::sqlite {

class Statement;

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
    CoreResult<Statement> prepare(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE (triggers excluded).
    int64_t changes() const;
    bool in_transaction() const;
    // The connection's current error as a Storage error.
    CoreError last_error() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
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

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void note_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<CoreError> bind_error_;
};

// "BEGIN DEFERRED" now; "ROLLBACK" on destruction unless committed, issued only while the connection
// is still inside the transaction (a failed COMMIT included); the rollback's own failure is ignored so
// that the failing step's error is what the caller sees.
class Transaction {
public:
    static CoreResult<Transaction> begin(Database& db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    CoreResult<void> commit();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_ = nullptr;
};

}  // namespace pellora::core::sqlite
