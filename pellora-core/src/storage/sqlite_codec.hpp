// The row codec: how a record becomes the bound texts of a row and how a row's payload becomes a
// record again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "event.hpp"
#include "json.hpp"
#include "storage/sqlite_db.hpp"
#include "time.hpp"

namespace pellora::core::sqlite_codec {

// The record's JSON form as compact text; a writer failure is a Validation error.
template <class T>
CoreResult<std::string> encode(const T& record) {
    return record_to_text(record);
}

// The JSON text of an enumeration value, quotes included: pending is stored as "\"pending\"".
template <class E>
CoreResult<std::string> json_key(const E& value) {
    auto text = to_json_text(value);
    if (!text) return std::unexpected(CoreError::from_json(text.error()));
    return std::move(*text);
}

// Column form of a time: RFC 3339 with the offset +00:00, so that text order is time order.
inline std::string time_text(const Timestamp& t) { return t.to_rfc3339_offset(); }
inline std::optional<std::string> time_text(const std::optional<Timestamp>& t) {
    if (!t) return std::nullopt;
    return t->to_rfc3339_offset();
}

// Reads column `index` as text, failing the way the database layer reports a column of another type.
inline CoreResult<std::string_view> text_column(const sqlite::Statement& row, int index) {
    const auto type = row.column_type(index);
    if (type != sqlite::ColumnType::Text)
        return std::unexpected(CoreError::storage(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                              sqlite::column_type_name(type), index,
                                                              row.column_name(index))));
    return row.column_text(index);
}

// A conversion failure of a text column, as every read of a stored value reports it.
inline CoreError conversion_error(int index, std::string_view description) {
    return CoreError::storage(fmt::format("Conversion error from type Text at index: {}, {}", index, description));
}

// Column 0 read as the record's JSON form.
template <class T>
CoreResult<T> decode_row(const sqlite::Statement& row) {
    auto text = text_column(row, 0);
    if (!text) return std::unexpected(text.error());
    auto record = from_json_text<T>(*text);
    if (!record) return std::unexpected(conversion_error(0, record.error().display()));
    return std::move(*record);
}

// A mail event's row is read as (payload, bodies): see sqlite_mail_bodies.hpp.
template <>
CoreResult<MailEvent> decode_row<MailEvent>(const sqlite::Statement& row);

// Every row of the statement's result, in result order, or the first error.
template <class T>
CoreResult<std::vector<T>> collect_rows(sqlite::Statement& stmt) {
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto record = decode_row<T>(stmt);
        if (!record) return std::unexpected(record.error());
        out.push_back(std::move(*record));
    }
}

// The first row's record, or nothing when there is no row.
template <class T>
CoreResult<std::optional<T>> first_row(sqlite::Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>();
    auto record = decode_row<T>(stmt);
    if (!record) return std::unexpected(record.error());
    return std::optional<T>(std::move(*record));
}

}  // namespace pellora::core::sqlite_codec
