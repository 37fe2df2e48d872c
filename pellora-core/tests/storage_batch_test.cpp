// Write batches (one transaction around many operations, a savepoint around each) and the statements
// the connection keeps between operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

MailEvent event(const std::string& id) {
    return mail(id, "mb", "uid-" + id, "<" + id + "@x>", ts("2025-03-01T08:00:00Z"), "Subject " + id);
}

ChatSession session(std::string id) {
    ChatSession s;
    s.id = std::move(id);
    s.status = ChatSessionStatus::Archived;
    s.started_at = ts("2025-03-01T00:00:00Z");
    s.last_activity_at = s.started_at;
    s.title = "Chat";
    return s;
}

ChatTurn turn(std::string id, std::string session_id) {
    ChatTurn t;
    t.id = std::move(id);
    t.session_id = std::move(session_id);
    t.seq = 1;
    t.role = ChatRole::User;
    t.content = ChatContent{ChatContent::UserText{"hello"}};
    t.created_at = ts("2025-03-01T09:00:00Z");
    return t;
}

ThreadLine active_line(std::string id, std::string updated_at) {
    ThreadLine l;
    l.id = std::move(id);
    l.title = "Line";
    l.status_summary = "summary";
    l.source_run_id = "run_1";
    l.state = ThreadLineState::Active;
    l.created_at = ts("2025-01-01T00:00:00Z");
    l.updated_at = ts(updated_at);
    return l;
}

class BatchStore : public StoreTest {
protected:
    Ids stored_events() { return ids(store->list_mail_events()); }
    // What another connection sees as committed.
    int64_t committed_events() { return raw.count("mail_event"); }
};

TEST_F(BatchStore, AFailingOperationInsideUndoesOnlyItself) {
    ok(store->upsert_chat_session(session("s1")));
    ok(store->insert_thread_line(active_line("l1", "2025-03-01T02:00:00Z")));
    ok(store->insert_thread_line(active_line("l2", "2025-03-01T01:00:00Z")));
    // The turn's insert succeeds and the session's update after it fails: the operation's own savepoint
    // must take the turn back with it. Likewise the archiving of l1 when l2's update fails after it.
    raw.exec("CREATE TRIGGER frozen_session BEFORE UPDATE ON chat_session BEGIN "
             "SELECT RAISE(ABORT, 'session is frozen'); END");
    raw.exec("CREATE TRIGGER frozen_line BEFORE UPDATE ON thread_line WHEN old.id = 'l2' BEGIN "
             "SELECT RAISE(ABORT, 'line is frozen'); END");

    auto r = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_mail_event(event("e1")));
        expect_error(store->insert_mail_event(event("e1")), CoreErrorKind::Storage,
                     "storage error: UNIQUE constraint failed: mail_event.mailbox_id, mail_event.message_id");
        expect_error(store->insert_chat_turn(turn("t1", "s1")), CoreErrorKind::Storage,
                     "storage error: session is frozen");
        expect_error(store->archive_active_thread_lines(), CoreErrorKind::Storage, "storage error: line is frozen");
        ok(store->insert_mail_event(event("e2")));
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();

    EXPECT_EQ(stored_events(), (Ids{"e1", "e2"}));
    EXPECT_EQ(committed_events(), 2);
    EXPECT_EQ(raw.count("chat_turn"), 0);
    EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.turn_count') FROM chat_session"), "0");
    EXPECT_EQ(raw.count("mail_event_fts"), 2);
    EXPECT_EQ(ids(store->list_thread_lines(ThreadLineState::Active)), (Ids{"l1", "l2"}));
}

TEST_F(BatchStore, AFailedBatchUndoesAllOfItAndANestedOneOnlyItself) {
    struct Case {
        std::string name;
        bool inner_fails;
        bool outer_fails;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"both succeed: one commit for both", false, false, {"outer", "inner"}},
        {"the inner batch fails: the outer goes on without it", true, false, {"outer"}},
        {"the outer batch fails: the committed inner one goes with it", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ok(store->clear_all());
        auto r = store->write_batch([&]() -> CoreResult<void> {
            ok(store->insert_mail_event(event("outer")));
            auto inner = store->write_batch([&]() -> CoreResult<void> {
                ok(store->insert_mail_event(event("inner")));
                if (c.inner_fails) return std::unexpected(CoreError::validation("inner gave up"));
                return {};
            });
            EXPECT_EQ(inner.has_value(), !c.inner_fails);
            // Nothing is committed before the outermost batch ends.
            EXPECT_EQ(committed_events(), 0);
            if (c.outer_fails) return std::unexpected(CoreError::validation("outer gave up"));
            return {};
        });
        if (c.outer_fails)
            expect_error(r, CoreErrorKind::Validation, "validation error: outer gave up");
        else
            EXPECT_TRUE(r);
        Ids stored = stored_events();
        std::sort(stored.begin(), stored.end(), std::greater<>());
        EXPECT_EQ(stored, c.expected);
        EXPECT_EQ(raw.count("mail_event_fts"), static_cast<int64_t>(c.expected.size()));
    }
}

// Another thread's operation that arrives while a batch is open waits for the batch to end, and then
// sees all of it: on the one shared connection it would otherwise read the batch's half-done writes.
TEST_F(BatchStore, OtherThreadsWaitForTheBatchAndSeeAllOfIt) {
    std::atomic<bool> batch_started{false};
    std::atomic<bool> reader_calling{false};
    CoreResult<std::vector<MailEvent>> seen = std::vector<MailEvent>{};

    std::thread reader([&] {
        while (!batch_started) std::this_thread::yield();
        reader_calling = true;
        seen = store->list_mail_events();
    });
    auto r = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_mail_event(event("e1")));
        batch_started = true;
        while (!reader_calling) std::this_thread::yield();
        ok(store->insert_mail_event(event("e2")));
        return store->upsert_mailbox_account(
            MailboxAccount::create(MailProvider::Imap, "a@x.org", std::nullopt, MailAuthType::Password, "ref"));
    });
    reader.join();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(seen) << seen.error().display();
    Ids seen_ids = ids(*seen);
    std::sort(seen_ids.begin(), seen_ids.end());
    EXPECT_EQ(seen_ids, (Ids{"e1", "e2"}));
    EXPECT_EQ(ok(store->list_mailbox_accounts()).size(), 1u);
}

// When SQLite itself gives up the open transaction (a full disk, an I/O error), the batch is lost: the
// operations after it must not run on their own and commit one by one outside the batch.
TEST_F(BatchStore, ATransactionGivenUpBySqliteEndsTheBatch) {
    auto r = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_mail_event(event("e1")));
        EXPECT_FALSE(SqliteStorageTestAccess::fail_losing_transaction(*store));
        expect_error(store->insert_mail_event(event("e2")), CoreErrorKind::Storage,
                     "storage error: the write batch was undone by the database: database or disk is full");
        expect_error(store->write_batch([] { return CoreResult<void>(); }), CoreErrorKind::Storage,
                     "storage error: the write batch was undone by the database: database or disk is full");
        return {};
    });
    expect_error(r, CoreErrorKind::Storage,
                 "storage error: the write batch was undone by the database: database or disk is full");
    EXPECT_EQ(committed_events(), 0);

    // The next batch starts afresh.
    ok(store->write_batch([&] { return store->insert_mail_event(event("e3")); }));
    EXPECT_EQ(stored_events(), (Ids{"e3"}));
}

TEST_F(BatchStore, AnExceptionOutOfTheBodyUndoesItAndPoisonsTheStore) {
    auto r = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_mail_event(event("e1")));
        throw std::runtime_error("body blew up");
    });
    expect_error(r, CoreErrorKind::Storage, "storage error: body blew up");
    EXPECT_EQ(committed_events(), 0);
    expect_error(store->list_mail_events(), CoreErrorKind::Storage, "storage error: sqlite connection lock poisoned");
}

// ---------------------------------------------------------------------------------------------------
// Kept statements

TEST(StorageStatements, TheSameTextPreparedTwiceAtOnceGivesTwoIndependentStatements) {
    auto db = sqlite::Database::open(":memory:", 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    constexpr std::string_view kSql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
    {
        auto first = db->prepare(kSql);
        ASSERT_TRUE(first);
        first->bind(1, int64_t{2});
        ASSERT_TRUE(first->step().value());
        EXPECT_EQ(first->column_int64(0), 2);
        auto second = db->prepare(kSql);
        ASSERT_TRUE(second);
        second->bind(1, int64_t{1});
        ASSERT_TRUE(second->step().value());
        EXPECT_EQ(second->column_int64(0), 1);
        ASSERT_TRUE(first->step().value());
        EXPECT_EQ(first->column_int64(0), 3);
    }
    EXPECT_EQ(db->cached_statements(), 1u);  // the select; exec'd texts are not kept
    // The kept statement comes back reset, its binding cleared: NULL matches no row.
    auto again = db->prepare(kSql);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->step().value());
    EXPECT_EQ(db->cached_statements(), 1u);
}

TEST_F(BatchStore, KeptStatementsAreReusedAndHoldNoReadOpen) {
    ok(store->insert_mail_event(event("e1")));
    ok(store->insert_mail_event(event("e2")));
    EXPECT_EQ(ok(store->get_mail_event("e1")).value().id, "e1");
    const size_t kept = SqliteStorageTestAccess::cached_statements(*store);
    EXPECT_GT(kept, 0u);
    // find_mail_event stops after its first row; its statement must be reset when it is given back, or the
    // store's connection would keep a read of the file open and block every other writer.
    EXPECT_EQ(ok(store->find_mail_event("mb", "uid-e1", std::nullopt)).value().id, "e1");
    EXPECT_EQ(ok(store->get_mail_event("e2")).value().id, "e2");
    EXPECT_EQ(SqliteStorageTestAccess::cached_statements(*store), kept + 1);

    auto other = sqlite::Database::open(file.string(), 0);
    ASSERT_TRUE(other);
    auto write = other->exec("BEGIN IMMEDIATE; DELETE FROM mail_event WHERE id = 'e2'; COMMIT;");
    EXPECT_TRUE(write) << write.error().display();
    EXPECT_EQ(stored_events(), (Ids{"e1"}));
}

}  // namespace
}  // namespace pellora::core
