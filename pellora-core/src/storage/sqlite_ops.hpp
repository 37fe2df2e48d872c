// Shapes shared by the store's operations: bind a statement's values by position, run it, read one row
// or every row. Used only by the storage/sqlite*.cpp files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_db.hpp"

// Evaluates a CoreResult expression and returns its error, or binds its value to `var`.
#define PELLORA_TRY(var, expr)                                                                    \
    auto var##_result_ = (expr);                                                                  \
    if (!var##_result_) return std::unexpected(std::move(var##_result_).error());                 \
    auto var = std::move(*var##_result_)

namespace pellora::core::sqlite_ops {

using sqlite_codec::collect_rows;
using sqlite_codec::encode;
using sqlite_codec::first_row;
using sqlite_codec::json_key;
using sqlite_codec::time_text;

// A count bound as a clamped signed integer.
struct Count {
    uint64_t value;
};

inline void bind_one(sqlite::Statement& stmt, int index, Count c) { stmt.bind_count(index, c.value); }
template <class V>
void bind_one(sqlite::Statement& stmt, int index, const V& value) {
    stmt.bind(index, value);
}

// The texts as one JSON array, for a statement that takes a list as one bound value and opens it with
// json_each (so the list's contents never become SQL text).
inline std::string json_text_list(std::span<const std::string> texts) {
    std::string out = "[";
    for (const auto& t : texts) {
        if (out.size() > 1) out += ',';
        out += nlohmann::json(t).dump();
    }
    out += ']';
    return out;
}

// ---- Multi-row inserts
// Rows per multi-row INSERT. A statement's rows go in as one: the full-text index takes them as one new
// segment (each statement inside a transaction ends with a flush of the index's pending rows), and the
// statement is stepped once instead of once per row.
constexpr size_t kRowsPerInsert = 64;

// `head` ("INSERT INTO t (a, b) VALUES ") followed by `rows` groups of `columns` numbered parameters,
// row after row: row r's column c is ?(r * columns + c).
inline std::string multi_row_insert_sql(std::string_view head, int columns, size_t rows) {
    std::string sql(head);
    for (size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (int column = 1; column <= columns; ++column) {
            if (column > 1) sql += ", ";
            sql += fmt::format("?{}", row * static_cast<size_t>(columns) + static_cast<size_t>(column));
        }
        sql += ")";
    }
    return sql;
}
// ---- end of multi-row inserts

// Prepares `sql` and binds the values to ?1, ?2, ... in order.
template <class... V>
CoreResult<sqlite::Statement> prepare(sqlite::Database& db, std::string_view sql, const V&... values) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    int index = 0;
    (bind_one(*stmt, ++index, values), ...);
    return stmt;
}

// Runs a writing statement; the number of rows it changed.
template <class... V>
CoreResult<int64_t> execute(sqlite::Database& db, std::string_view sql, const V&... values) {
    PELLORA_TRY(stmt, prepare(db, sql, values...));
    if (auto r = stmt.run(); !r) return std::unexpected(r.error());
    return db.changes();
}

// Runs a writing statement whose change count does not matter.
template <class... V>
CoreResult<void> run(sqlite::Database& db, std::string_view sql, const V&... values) {
    PELLORA_TRY(stmt, prepare(db, sql, values...));
    return stmt.run();
}

// The update shape: no changed row means no row with that id.
template <class... V>
CoreResult<void> execute_update(sqlite::Database& db, std::string_view label, std::string_view id,
                                std::string_view sql, const V&... values) {
    PELLORA_TRY(changed, execute(db, sql, values...));
    if (changed == 0) return std::unexpected(CoreError::not_found(fmt::format("{} {}", label, id)));
    return {};
}

template <class T, class... V>
CoreResult<std::optional<T>> query_one(sqlite::Database& db, std::string_view sql, const V&... values) {
    PELLORA_TRY(stmt, prepare(db, sql, values...));
    return first_row<T>(stmt);
}

template <class T, class... V>
CoreResult<std::vector<T>> query_all(sqlite::Database& db, std::string_view sql, const V&... values) {
    PELLORA_TRY(stmt, prepare(db, sql, values...));
    return collect_rows<T>(stmt);
}

// The integer in the first column of the first row; nothing when there is no row.
template <class... V>
CoreResult<std::optional<int64_t>> query_int(sqlite::Database& db, std::string_view sql, const V&... values) {
    PELLORA_TRY(stmt, prepare(db, sql, values...));
    PELLORA_TRY(has_row, stmt.step());
    if (!has_row) return std::optional<int64_t>();
    return std::optional<int64_t>(stmt.column_int64(0));
}

// A listing with an optional status filter: the plain statement without it, the filtered one (with the
// filter's JSON text as ?1) with it.
template <class T, class E>
CoreResult<std::vector<T>> query_filtered(sqlite::Database& db, std::string_view all_sql,
                                          std::string_view filtered_sql, const std::optional<E>& filter) {
    if (!filter) return query_all<T>(db, all_sql);
    PELLORA_TRY(key, json_key(*filter));
    return query_all<T>(db, filtered_sql, key);
}

}  // namespace pellora::core::sqlite_ops
