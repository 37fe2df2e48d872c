// Shared pieces of the store tests: a temporary folder per test and a second, plain connection to the
// same file for looking at rows the way SQLite holds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.hpp"
#include "record_test_support.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"
#include "time.hpp"

namespace pellora::core {

// Reaches the connection lock the way only an operation can, to end one abnormally.
struct SqliteStorageTestAccess {
    static CoreResult<void> throw_while_locked(SqliteStorage& store) {
        return store.locked([](sqlite::Database&) -> CoreResult<void> { throw std::runtime_error("boom"); });
    }
    // An operation whose failure made SQLite give up the whole open transaction, as a full disk or an
    // I/O error may.
    static CoreResult<void> fail_losing_transaction(SqliteStorage& store) {
        return store.locked([](sqlite::Database& db) -> CoreResult<void> {
            (void)db.exec("ROLLBACK");
            return std::unexpected(CoreError::storage("database or disk is full"));
        });
    }
    static size_t cached_statements(SqliteStorage& store) {
        return store.locked([](sqlite::Database& db) -> CoreResult<size_t> { return db.cached_statements(); })
            .value_or(0);
    }
};

}  // namespace pellora::core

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

using testing::ts;  // the record tests' reading of a stated time

inline std::unique_ptr<SqliteStorage> open_store(const std::filesystem::path& file) {
    auto store = SqliteStorage::open(file);
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
}

inline MailEvent mail(std::string id, std::string mailbox_id, std::string uid,
                      std::optional<std::string> message_id, Timestamp received_at,
                      std::string subject = "Subject", std::string sender = "alice@example.com") {
    MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = std::move(mailbox_id);
    e.message_uid = std::move(uid);
    e.message_id = std::move(message_id);
    e.subject = std::move(subject);
    e.sender = std::move(sender);
    e.received_at = received_at;
    e.created_at = received_at;
    e.updated_at = received_at;
    return e;
}

// A store on a fresh file, a plain connection beside it, and a clock that stands still.
class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.path() / "pellora.sqlite3";
    std::unique_ptr<SqliteStorage> store = open_store(file);
    RawDb raw{file};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2025-03-01T08:30:00Z"));
    time::ScopedClock clock_guard{clock};
};

// The value of a result that must have succeeded.
template <class T>
T ok(CoreResult<T> r) {
    if (!r) throw std::runtime_error("unexpected failure: " + r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A failure of the given kind whose display text is `display`.
template <class T>
void expect_error(const CoreResult<T>& r, CoreErrorKind kind, const std::string& display) {
    ASSERT_FALSE(r.has_value()) << "expected the failure: " << display;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().display(), display);
}

// Ids of records, in order.
template <class T>
std::vector<std::string> ids(const std::vector<T>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}
template <class T>
std::vector<std::string> ids(const CoreResult<std::vector<T>>& records) {
    if (!records) {
        ADD_FAILURE() << records.error().display();
        return {};
    }
    return ids(*records);
}

}  // namespace pellora::core::storage_test
