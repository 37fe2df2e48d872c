// The chat transcript store: one active session, turn counts and last activity kept by the appends,
// and both transactions rolled back whole on failure.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

// Saves chat sessions and turns through a store, then checks the outcome both through the store's
// own reads and through raw SQL. The two builders below make records that vary only in what a case
// is about, and the raw queries set the table's columns beside the same facts in the JSON payload,
// because a write has to change both. Steps held in a table run in order on one database, so each
// expected value builds on the steps before it.
ChatSession session(std::string id, ChatSessionStatus status, std::string last_activity_at) {
    ChatSession s;
    s.id = std::move(id);
    s.status = status;
    s.started_at = ts("2025-03-01T00:00:00Z");
    s.last_activity_at = ts(last_activity_at);
    s.title = "Chat";
    return s;
}

// The content is user text whatever the role, so a turn built with another role differs from a
// default one in its role, not its content.
ChatTurn turn(std::string id, std::string session_id, uint32_t seq, std::string created_at,
              ChatRole role = ChatRole::User) {
    ChatTurn t;
    t.id = std::move(id);
    t.session_id = std::move(session_id);
    t.seq = seq;
    t.role = role;
    t.content = ChatContent{ChatContent::UserText{"hello"}};
    t.created_at = ts(created_at);
    return t;
}

constexpr auto kActive = ChatSessionStatus::Active;
constexpr auto kArchived = ChatSessionStatus::Archived;

class ChatStore : public StoreTest {
protected:
    // The status column holds a JSON string with its quotes, while json_extract gives the bare
    // word, hence "\"archived\"" beside "archived" in the expected rows. Ordering by id lets rows
    // be compared by position.
    Rows session_rows() {
        return raw.rows("SELECT id, status, last_activity_at, json_extract(payload, '$.status'), "
                        "json_extract(payload, '$.archived_at'), json_extract(payload, '$.last_activity_at'), "
                        "json_extract(payload, '$.turn_count') FROM chat_session ORDER BY id");
    }
};

TEST_F(ChatStore, SavingAnActiveSessionArchivesTheOthers) {
    ok(store->upsert_chat_session(session("s1", kActive, "2025-03-01T01:00:00Z")));
    // The archiving time comes from this clock, not from the session being saved: s1 gets
    // 08:00:00.250 although s2's activity is at 02:00.
    clock->set(ts("2025-03-01T08:00:00.25Z"));
    ok(store->upsert_chat_session(session("s2", kActive, "2025-03-01T02:00:00Z")));
    // Archiving leaves s1's last activity at 01:00. A saved payload writes times with Z, while the
    // columns and the patched archived_at use +00:00.
    EXPECT_EQ(session_rows(),
              (Rows{{"s1", "\"archived\"", "2025-03-01T01:00:00+00:00", "archived", "2025-03-01T08:00:00.250+00:00",
                     "2025-03-01T01:00:00Z", "0"},
                    {"s2", "\"active\"", "2025-03-01T02:00:00+00:00", "active", std::nullopt, "2025-03-01T02:00:00Z",
                     "0"}}));
    // The patched payload still reads as a session.
    auto s1 = ok(store->list_chat_sessions(kArchived)).at(0);
    EXPECT_EQ(s1.archived_at, ts("2025-03-01T08:00:00.25Z"));
    EXPECT_EQ(s1.status, kArchived);
    EXPECT_EQ(ok(store->get_active_chat_session()).value().id, "s2");

    struct Step {
        std::string name;
        ChatSession saved;
        std::string active_after;
        size_t archived_after;
    };
    // The counts are running totals: s1 is already archived, and s3 makes two. s3's activity at
    // 09:00 is later than s2's, yet s2 stays the active one.
    std::vector<Step> steps = {
        {"saving the active one again keeps it", session("s2", kActive, "2025-03-01T03:00:00Z"), "s2", 1},
        {"saving an archived one touches no other row", session("s3", kArchived, "2025-03-01T09:00:00Z"), "s2", 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ok(store->upsert_chat_session(s.saved));
        EXPECT_EQ(ok(store->get_active_chat_session()).value().id, s.active_after);
        EXPECT_EQ(ok(store->list_chat_sessions(kArchived)).size(), s.archived_after);
        // Counted in the table itself, since a call that returns one session could not reveal a
        // second active row.
        EXPECT_EQ(raw.value("SELECT count(*) FROM chat_session WHERE status = '\"active\"'"), "1");
    }
    EXPECT_EQ(ok(store->get_chat_session("s2")).value().last_activity_at, ts("2025-03-01T03:00:00Z"));
    // With no status filter all three come back, latest activity first: 09:00, 03:00, 01:00.
    EXPECT_EQ(ids(store->list_chat_sessions(std::nullopt)), (Ids{"s3", "s2", "s1"}));
    // An unknown id is a successful read with no value, not an error.
    EXPECT_EQ(ok(store->get_chat_session("none")), std::nullopt);
}

TEST_F(ChatStore, NoActiveSession) {
    EXPECT_EQ(ok(store->get_active_chat_session()), std::nullopt);
    ok(store->upsert_chat_session(session("s1", kArchived, "2025-03-01T01:00:00Z")));
    EXPECT_EQ(ok(store->get_active_chat_session()), std::nullopt);
}

TEST_F(ChatStore, AppendingTurnsMovesTheSession) {
    ok(store->upsert_chat_session(session("s1", kActive, "2025-03-01T05:00:00Z")));
    // An empty error means the append must succeed; the count and time are expected after the step
    // either way.
    struct Step {
        std::string name;
        ChatTurn turn;
        std::optional<std::string> error;
        std::string count;
        std::string last_activity_column;
    };
    // The refused turns each break one constraint: t4 has a new id but seq 2 again, the second t1
    // has a free seq 11. Both carry 08:00, so a session update that outlived the failure would
    // show against 07:00:00.500. Seq may leave gaps, and 10 would sort before 2 as text.
    std::vector<Step> steps = {
        {"first", turn("t1", "s1", 1, "2025-03-01T06:00:00Z"), std::nullopt, "1", "2025-03-01T06:00:00+00:00"},
        {"an earlier time still moves it", turn("t2", "s1", 2, "2025-03-01T04:00:00Z"), std::nullopt, "2",
         "2025-03-01T04:00:00+00:00"},
        {"third", turn("t3", "s1", 10, "2025-03-01T07:00:00.5Z"), std::nullopt, "3", "2025-03-01T07:00:00.500+00:00"},
        {"seq used in the session", turn("t4", "s1", 2, "2025-03-01T08:00:00Z"),
         "storage error: UNIQUE constraint failed: chat_turn.session_id, chat_turn.seq", "3",
         "2025-03-01T07:00:00.500+00:00"},
        {"id used", turn("t1", "s1", 11, "2025-03-01T08:00:00Z"), "storage error: UNIQUE constraint failed: chat_turn.id",
         "3", "2025-03-01T07:00:00.500+00:00"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = store->insert_chat_turn(s.turn);
        if (s.error) {
            // Stops the test here, because the next line reads an error that only a failed result
            // has.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *s.error);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.turn_count') FROM chat_session WHERE id = 's1'"),
                  s.count);
        EXPECT_EQ(raw.value("SELECT last_activity_at FROM chat_session WHERE id = 's1'"), s.last_activity_column);
        // An append writes the +00:00 form into the payload too, so one expected string serves
        // both places.
        EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.last_activity_at') FROM chat_session WHERE id = 's1'"),
                  s.last_activity_column);
    }
    EXPECT_EQ(raw.count("chat_turn"), 3);
    // Numeric order of seq, not text order.
    EXPECT_EQ(ids(store->list_chat_turns("s1")), (Ids{"t1", "t2", "t3"}));
    EXPECT_TRUE(ok(store->list_chat_turns("none")).empty());
    auto s1 = ok(store->get_chat_session("s1")).value();
    EXPECT_EQ(s1.turn_count, 3u);
    EXPECT_EQ(s1.last_activity_at, ts("2025-03-01T07:00:00.5Z"));

    // The same seq in another session, a session without a count, a session that does not exist, an
    // archived session: all take the turn.
    raw.exec("INSERT INTO chat_session VALUES ('s2', '\"archived\"', 't', 't', "
             "'{\"id\":\"s2\",\"status\":\"archived\",\"started_at\":\"2025-03-01T00:00:00Z\","
             "\"last_activity_at\":\"2025-03-01T00:00:00Z\"}')");
    // The payload of s2 has no turn_count, so the append starts from zero and gives 1. Seq 2 is
    // already taken in s1, but uniqueness covers session and seq together.
    ok(store->insert_chat_turn(turn("t5", "s2", 2, "2025-03-02T00:00:00Z")));
    EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.turn_count') FROM chat_session WHERE id = 's2'"), "1");
    ok(store->insert_chat_turn(turn("t6", "ghost", 1, "2025-03-02T00:00:00Z")));
    EXPECT_EQ(ids(store->list_chat_turns("ghost")), (Ids{"t6"}));
}

TEST_F(ChatStore, UpdatingATurnLeavesItsPlaceAndSession) {
    ok(store->upsert_chat_session(session("s1", kActive, "2025-03-01T05:00:00Z")));
    ok(store->insert_chat_turn(turn("t1", "s1", 1, "2025-03-01T06:00:00Z")));
    auto changed = turn("t1", "elsewhere", 9, "2025-03-01T06:30:00Z", ChatRole::Confirmation);
    ok(store->update_chat_turn(changed));
    // Role and time follow the update, while the session and seq columns keep s1 and 1 despite
    // "elsewhere" and 9.
    EXPECT_EQ(raw.rows("SELECT session_id, seq, role, created_at FROM chat_turn"),
              (Rows{{"s1", "1", "\"confirmation\"", "2025-03-01T06:30:00+00:00"}}));
    // The turn is still found under s1, yet what comes back is compared with the whole of the
    // changed turn, whose session and seq differ from the row's columns.
    EXPECT_EQ(ok(store->list_chat_turns("s1")), (std::vector<ChatTurn>{changed}));
    EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.turn_count') FROM chat_session"), "1");
    expect_error(store->update_chat_turn(turn("ghost", "s1", 2, "2025-03-01T06:00:00Z")), CoreErrorKind::NotFound,
                 "not found: chat_turn ghost");
}

TEST_F(ChatStore, ADamagedSessionRollsBackTheWholeCall) {
    // The status column is valid and only the payload is damaged, so the row still matches as
    // active and the failure comes when its JSON is needed.
    raw.exec("INSERT INTO chat_session VALUES ('broken', '\"active\"', 't', 't', 'not json')");
    // Saving another session as active has to patch the damaged one: nothing of the call remains.
    auto r = store->upsert_chat_session(session("s1", kActive, "2025-03-01T05:00:00Z"));
    expect_error(r, CoreErrorKind::Storage, "storage error: malformed JSON");
    // The one row is the damaged session; s1 was not kept.
    EXPECT_EQ(raw.count("chat_session"), 1);
    // Appending to it fails and leaves no turn behind.
    expect_error(store->insert_chat_turn(turn("t1", "broken", 1, "2025-03-01T06:00:00Z")), CoreErrorKind::Storage,
                 "storage error: malformed JSON");
    EXPECT_EQ(raw.count("chat_turn"), 0);
    // The store is usable afterwards and not inside a transaction.
    ok(store->upsert_chat_session(session("s2", kArchived, "2025-03-01T05:00:00Z")));
    // The damaged row is still the active one, so reading it reports an error rather than no
    // active session. Saving s2 as archived worked because it leaves other rows alone.
    expect_error(store->get_active_chat_session(), CoreErrorKind::Storage,
                 "storage error: Conversion error from type Text at index: 0, expected ident at line 1 column 2");
}

}  // namespace
}  // namespace pellora::core
