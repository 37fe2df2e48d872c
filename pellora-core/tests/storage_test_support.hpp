// Shared pieces of the store tests: a temporary folder per test and a second, plain connection to the
// same file for looking at rows the way SQLite holds them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <cstdlib>
#include <functional>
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
#include "text.hpp"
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
    // What `read` makes of the store's own connection, under its lock.
    static CoreResult<std::string> read_on_connection(SqliteStorage& store,
                                                      const std::function<std::string(sqlite::Database&)>& read) {
        return store.locked([&](sqlite::Database& db) -> CoreResult<std::string> { return read(db); });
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
    // In the system's temporary folder, or in `under` (a memory file system, say, where syncs cost nothing).
    explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        std::string pattern = (under / "pellora-store-XXXXXX").string();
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

// A copy of the store file `start` (no store open on it) in `dir`, as the file the store test opens.
inline std::filesystem::path copy_of_store(const TempDir& dir, const std::filesystem::path& start) {
    auto file = dir.path() / "pellora.sqlite3";
    std::filesystem::copy_file(start, file);
    return file;
}

// A store on a fresh file, a plain connection beside it, and a clock that stands still.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() = default;
    // On a copy of a store file a suite made once, for tests that all start from the same stored data.
    explicit StoreTest(const std::filesystem::path& start) : file(copy_of_store(dir, start)) {}

    TempDir dir;
    std::filesystem::path file = dir.path() / "pellora.sqlite3";
    std::unique_ptr<SqliteStorage> store = open_store(file);
    RawDb raw{file};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2025-03-01T08:30:00Z"));
    time::ScopedClock clock_guard{clock};
};

// The first column of the first row `sql` gives ("NULL" for a null), `none` when it gives no row, or
// "error: " and what failed.
inline std::string first_value_of(sqlite::Database& db, std::string_view sql, std::string_view none) {
    auto stmt = db.prepare(sql);
    if (!stmt) return "error: " + stmt.error().message();
    auto row = stmt->step();
    if (!row) return "error: " + row.error().message();
    if (!*row) return std::string(none);
    return stmt->column_type(0) == sqlite::ColumnType::Null ? "NULL" : std::string(stmt->column_text(0));
}

// The schema, every row of every table (derived columns included) and the full-text rows, in a fixed
// order; or "error: " and what failed.
inline std::string every_row(sqlite::Database& db) {
    std::string out;
    auto each = [&](const std::string& sql, const std::function<void(sqlite::Statement&)>& row) -> bool {
        auto stmt = db.prepare(sql);
        if (!stmt) {
            out = "error: " + stmt.error().message();
            return false;
        }
        for (;;) {
            auto r = stmt->step();
            if (!r) {
                out = "error: " + r.error().message();
                return false;
            }
            if (!*r) return true;
            row(*stmt);
        }
    };
    if (!each("SELECT type, name, coalesce(sql, '') FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY 1, 2",
              [&](sqlite::Statement& s) {
                  out += std::string(s.column_text(0)) + " " + std::string(s.column_text(1)) + " " +
                         std::string(s.column_text(2)) + "\n";
              }))
        return out;
    std::vector<std::string> tables;
    if (!each("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'mail_event_fts_%' "
              "AND name NOT LIKE 'sqlite_%' ORDER BY name",
              [&](sqlite::Statement& s) { tables.emplace_back(s.column_text(0)); }))
        return out;
    // Each table's rows as text, sorted: a table's own order says nothing.
    for (const auto& table : tables) {
        const bool full_text = table == "mail_event_fts";
        std::vector<std::string> rows;
        if (!each("SELECT " + std::string(full_text ? "rowid, " : "") + "* FROM \"" + table + "\"",
                  [&](sqlite::Statement& s) {
                      std::string row = table;
                      for (int i = 0; i < s.column_count(); ++i) {
                          row += '|';
                          if (s.column_type(i) == sqlite::ColumnType::Null)
                              row += "NULL";
                          else
                              row += s.column_text(i);
                      }
                      rows.push_back(std::move(row));
                  }))
            return out;
        std::ranges::sort(rows);
        for (const auto& row : rows) out += row + '\n';
    }
    return out;
}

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

// The page as the page rule finds it over every stored mail.
// `all`: the store's listing without bodies, when the caller read it already for this state of the store.
inline MailEventPage page_by_the_rule(const std::vector<MailEvent>& all, const MailEventPageQuery& q) {
    const auto terms = mail_page_search_terms(q.search);
    const auto after = q.after_id ? std::ranges::find(all, *q.after_id, &MailEvent::id) : all.end();
    MailEventPage page;
    uint64_t skipped = 0;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!mail_event_in_page_query(*it, q, terms)) continue;
        ++page.total;
        if (page.events.size() >= q.limit) continue;
        if (after != all.end() ? it <= after : skipped++ < q.offset) continue;
        page.events.push_back(*it);
    }
    return page;
}
inline MailEventPage page_by_the_rule(CoreStorage& store, const MailEventPageQuery& q) {
    return page_by_the_rule(ok(store.list_mail_events_without_bodies()), q);
}

// The mail search as the matching rule makes it: the mails holding a term of three or more characters
// (ASCII case ignored) with their text score over all terms plus 5 (6 without one), and per term the
// newest 8 x limit mails holding it, with their text score when there is one. The full-text pass ranks
// its candidates by bm25, which the rule does not say: there may be no more of them than that pass takes
// (4 x limit). Each stored mail must be newer than the one stored before it.
// The stored mail with bodies, newest first, as search_by_the_rule reads it.
inline std::vector<MailEvent> mail_for_the_search_rule(CoreStorage& store) {
    auto all = ok(store.list_mail_events());
    // The newest stored first (each mail is newer than the one stored before it).
    std::ranges::sort(all, [](const MailEvent& a, const MailEvent& b) { return b.received_at < a.received_at; });
    return all;
}
// `all`: mail_for_the_search_rule of the store, when the caller read it already for this state of the store.
inline std::vector<std::string> search_by_the_rule(const std::vector<MailEvent>& all, std::string_view query,
                                                   uint64_t limit) {
    const auto terms = expanded_mail_search_terms(query);
    const auto holds = [](const MailEvent& e, const std::string& term) {
        const std::string fields[] = {e.subject, e.sender, e.body_preview.value_or(""), e.ai_summary.value_or("")};
        return std::ranges::any_of(
            fields, [&](const std::string& f) { return text::ascii_lowercase(f).find(term) != std::string::npos; });
    };
    MailScoreMap best;
    uint64_t full_text_hits = 0;
    for (const auto& e : all) {
        const bool hit = std::ranges::any_of(terms, [&](const std::string& term) {
            return text::char_count(term) >= 3 && term.find('\0') == std::string::npos && holds(e, term);
        });
        if (!hit) continue;
        ++full_text_hits;
        const auto score = mail_event_text_score(e, terms);
        upsert_scored_event(best, e, score ? *score + 5 : 6);
    }
    EXPECT_LE(full_text_hits, 4 * limit) << "more full-text candidates than the rule decides";
    for (const auto& term : terms) {
        uint64_t taken = 0;
        for (const auto& e : all) {
            if (!holds(e, term) || taken++ >= 8 * limit) continue;
            if (const auto score = mail_event_text_score(e, terms)) upsert_scored_event(best, e, *score);
        }
    }
    std::vector<ScoredMailEvent> ranked;
    for (auto& [id, entry] : best) ranked.push_back(entry);
    std::ranges::sort(ranked, [](const ScoredMailEvent& a, const ScoredMailEvent& b) {
        return a.score != b.score ? a.score > b.score : b.event.received_at < a.event.received_at;
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(ranked[i].event.id);
    return out;
}
inline std::vector<std::string> search_by_the_rule(CoreStorage& store, std::string_view query, uint64_t limit) {
    return search_by_the_rule(mail_for_the_search_rule(store), query, limit);
}


}  // namespace pellora::core::storage_test
