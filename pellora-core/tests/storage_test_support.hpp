// Shared pieces of the store tests: a temporary folder per test and a second, plain connection to the
// same file for looking at rows the way SQLite holds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core::storage_test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-store-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A plain connection of the test's own, beside the store's.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) : db_(open(file)) {}

    void exec(const std::string& sql) {
        auto r = db_.exec(sql);
        ASSERT_TRUE(r) << r.error().message() << " in " << sql;
    }
    // Every row with every column as text (NULL as nullopt).
    Rows rows(const std::string& sql) {
        Rows out;
        auto stmt = db_.prepare(sql);
        if (!stmt) {
            ADD_FAILURE() << stmt.error().message() << " in " << sql;
            return out;
        }
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                ADD_FAILURE() << row.error().message() << " in " << sql;
                return out;
            }
            if (!*row) return out;
            std::vector<std::optional<std::string>> cells;
            for (int i = 0; i < stmt->column_count(); ++i) {
                if (stmt->column_type(i) == sqlite::ColumnType::Null)
                    cells.emplace_back(std::nullopt);
                else
                    cells.emplace_back(std::string(stmt->column_text(i)));
            }
            out.push_back(std::move(cells));
        }
    }
    // The single text value of a one-row, one-column query ("NULL" for SQL NULL, "<none>" for no row).
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty()) return "<none>";
        return r[0][0].value_or("NULL");
    }
    int64_t count(const std::string& table) { return std::stoll(value("SELECT count(*) FROM " + table)); }

private:
    static sqlite::Database open(const std::filesystem::path& file) {
        auto db = sqlite::Database::open(file.string(), 5000);
        if (!db) throw std::runtime_error(db.error().message());
        return std::move(*db);
    }
    sqlite::Database db_;
};

}  // namespace pellora::core::storage_test
