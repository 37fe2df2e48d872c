// Listing mail events for rows: the bodies stay in the store, everything else comes back as stored.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "storage/sqlite_mail_bodies.hpp"
#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

class MailRows : public StoreTest {
protected:
    // The stored events laid out as older files hold them: the bodies in the event's own row
    // (`in_row`), or the whole event in the payload.
    void lay_out_as_older(const std::vector<MailEvent>& events, bool in_row) {
        for (const auto& e : events) {
            const std::string whole = to_json_text(e).value();
            const auto columns = mail_bodies::split(whole);
            ASSERT_TRUE(columns.bodies);
            raw.exec("UPDATE mail_event SET payload = '" + (in_row ? columns.payload : whole) + "', bodies = " +
                     (in_row ? "'" + *columns.bodies + "'" : std::string("NULL")) + " WHERE id = '" + e.id + "'");
        }
        raw.exec("DELETE FROM mail_event_body");
    }
    // How many events keep their bodies in the bodies' table.
    std::string apart() { return raw.value("SELECT count(*) FROM mail_event WHERE typeof(bodies) = 'blob'"); }
};

TEST_F(MailRows, BodiesAreLeftOutAndTheRestIsAsStored) {
    struct Case {
        std::string name;
        std::optional<std::string> preview;
        std::optional<std::string> text;
        std::optional<std::string> html;
        bool with_image;
        // body_text survives only where no preview stands for it.
        bool text_kept;
    };
    const std::vector<Case> cases = {
        {"every body part", "预览", "正文 \"quoted\"\n", "<p>x</p>", true, false},
        {"text without preview", std::nullopt, "only text", "<p>y</p>", false, true},
        {"no body at all", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"html only", "p", std::nullopt, "<b>z</b>", true, false},
        // The cut must find each string's real end: escaped quotes and a trailing backslash.
        {"escapes at the ends", std::nullopt, "C:\\dir\\", "<p a=\"}\">\\\"</p>", true, true},
        // The bodies' row keeps the texts as they are: a NUL inside ends neither.
        {"a NUL inside", "预览", std::string("正\0文", 7), std::string("<p>\0</p>", 8), false, false},
    };
    std::vector<MailEvent> stored;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        MailEvent e = mail("e" + std::to_string(i), "mb", std::to_string(i), std::nullopt,
                           ts("2025-03-01T08:00:00Z").add_seconds(static_cast<int64_t>(i) * 60).value());
        e.body_preview = c.preview;
        e.body_text = c.text;
        e.body_html = c.html;
        if (c.with_image) e.body_images.push_back({"img1", "a.png", "image/png", "iVBORw0KGgo="});
        e.body_attachments.push_back({"att1", "a.pdf", "application/pdf", 12, "2"});
        e.recipients_to = {"me@example.com"};
        ok(store->insert_mail_event(e));
        stored.insert(stored.begin(), e);  // newest first
    }
    const auto check = [&] {
        const auto full = ok(store->list_mail_events());
        const auto rows = ok(store->list_mail_events_without_bodies());
        ASSERT_EQ(full, stored);
        ASSERT_EQ(rows.size(), stored.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Case& c = cases[cases.size() - 1 - i];
            SCOPED_TRACE(c.name);
            MailEvent expected = stored[i];
            expected.body_html.reset();
            expected.body_images.clear();
            if (!c.text_kept) expected.body_text.reset();
            EXPECT_EQ(rows[i], expected);
            EXPECT_EQ(ok(store->get_mail_event(expected.id)), stored[i]);
        }
    };
    {
        SCOPED_TRACE("bodies in their own row");
        check();
    }
    // Rows an older writer left with the bodies in the event's row, or the whole event in the payload, read
    // the same, and a write of the whole event moves its bodies to their own row.
    for (const bool in_row : {true, false}) {
        SCOPED_TRACE(in_row ? "bodies in the event's row" : "whole events in the payload");
        lay_out_as_older(stored, in_row);
        EXPECT_EQ(apart(), "0");
        check();
        for (const auto& e : stored) ok(store->update_mail_event(e));
        EXPECT_EQ(apart(), std::to_string(stored.size()));
        check();
    }
}

// The AI's reads and writes: one mail without its HTML, the pending mail without bodies, and a write of
// a new decision that leaves the stored bodies as they are, whatever the event holds of them. Each gives
// what the store without a cheaper way gives, for rows with their bodies apart and rows stored whole.
TEST_F(MailRows, ReadsWithoutTheHtmlAndWritesThatKeepTheBodies) {
    MailEvent with_preview = mail("p", "mb", "1", std::nullopt, ts("2025-03-01T08:00:00Z"));
    with_preview.body_preview = "预览";
    with_preview.body_text = "正文 \"quoted\"";
    with_preview.body_html = "<p a=\"}\">正文</p>";
    with_preview.body_images.push_back({"img1", "a.png", "image/png", "iVBORw0KGgo="});
    MailEvent text_only = mail("t", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"));
    text_only.body_text = "only text";
    text_only.body_html = "<p>y</p>";
    const std::vector<MailEvent> stored = {text_only, with_preview};  // newest first
    ok(store->insert_mail_events(stored));
    CoreStorage& base = *store;
    const auto check = [&] {
        EXPECT_EQ(ok(store->list_mail_events_without_ai_result_without_bodies()), ok(store->list_mail_events_without_bodies()));
        EXPECT_EQ(ok(store->list_mail_events_without_ai_result_without_bodies()),
                  ok(base.CoreStorage::list_mail_events_without_ai_result_without_bodies()));
        for (const MailEvent& e : stored) {
            SCOPED_TRACE(e.id);
            MailEvent without_html = e;
            without_html.body_html.reset();
            EXPECT_EQ(ok(store->get_mail_event_without_html(e.id)), without_html);
            EXPECT_EQ(ok(base.CoreStorage::get_mail_event_without_html(e.id)), without_html);
            // A decision written from a read without bodies: the bodies stay, the rest is the new one's.
            MailEvent decided = ok(store->list_mail_events_by_id_without_bodies(std::span(&e.id, 1))).at(0);
            decided.decision = MailDecision::Important;
            decided.ai_summary = "要紧";
            ok(store->update_mail_event_keeping_bodies(decided));
            MailEvent expected = e;
            expected.decision = MailDecision::Important;
            expected.ai_summary = "要紧";
            EXPECT_EQ(ok(store->get_mail_event(e.id)), expected);
            // The store without a cheaper way, from the same read, writes the same.
            ok(store->update_mail_event(e));
            ok(base.CoreStorage::update_mail_event_keeping_bodies(decided));
            EXPECT_EQ(ok(store->get_mail_event(e.id)), expected);
            ok(store->update_mail_event(e));
        }
    };
    // The bodies are not written again: a text no event would write stays as it is.
    struct Layout {
        std::string name;
        bool in_row;
        std::string plant;  // the text no event would write
        std::string read;   // where it is stored
        std::string planted;
    };
    const std::vector<Layout> layouts = {
        {"bodies in their own row", false,
         "UPDATE mail_event_body SET body_text = 'kept' WHERE event_rowid = (SELECT rowid FROM mail_event WHERE id = 'p')",
         "SELECT body_text FROM mail_event_body WHERE event_rowid = (SELECT rowid FROM mail_event WHERE id = 'p')",
         "kept"},
        {"bodies in the event's row", true,
         "UPDATE mail_event SET bodies = '{\"body_text\":\"kept\",\"body_images\":[],\"body_html\":null}' "
         "WHERE id = 'p'",
         "SELECT bodies FROM mail_event WHERE id = 'p'", R"({"body_text":"kept","body_images":[],"body_html":null})"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        if (layout.in_row) lay_out_as_older(stored, true);
        check();
        raw.exec(layout.plant);
        MailEvent decided = ok(store->list_mail_events_by_id_without_bodies(std::span(&with_preview.id, 1))).at(0);
        decided.decision = MailDecision::Ignored;
        ok(store->update_mail_event_keeping_bodies(decided));
        EXPECT_EQ(raw.value(layout.read), layout.planted);
        EXPECT_EQ(ok(store->get_mail_event("p")).value().body_text, "kept");
        EXPECT_EQ(raw.value("SELECT decision FROM mail_event WHERE id = 'p'"), R"("ignored")");
        ok(store->update_mail_event(with_preview));
    }
    lay_out_as_older(stored, false);
    {
        SCOPED_TRACE("whole events in the payload");
        check();
    }
    MailEvent missing = with_preview;
    missing.id = "nope";
    expect_error(store->update_mail_event_keeping_bodies(missing), CoreErrorKind::NotFound, "not found: mail event nope");
    EXPECT_FALSE(ok(store->get_mail_event_without_html("nope")));
}

// The bodies sit in their own row (or, in an older file, their own column), which a listing without them
// never reads: damaged bodies fail only the reads that need them.
TEST_F(MailRows, ListingWithoutBodiesNeverReadsTheBodies) {
    MailEvent e = mail("e1", "mb", "1", std::nullopt, ts("2025-03-01T08:00:00Z"));
    e.body_preview = "预览";
    e.body_text = "正文";
    e.body_html = "<p>正文</p>";
    e.body_images.push_back({"img1", "a.png", "image/png", "iVBORw0KGgo="});
    ok(store->insert_mail_event(e));
    EXPECT_EQ(raw.rows("SELECT body_text, body_images, body_html FROM mail_event_body"),
              (Rows{{"正文", R"([{"id":"img1","filename":"a.png","mime_type":"image/png","data_base64":"iVBORw0KGgo="}])",
                     "<p>正文</p>"}}));
    EXPECT_EQ(raw.value("SELECT json_type(payload, '$.body_html') IS NULL AND json_type(payload, '$.body_text') "
                        "IS NULL AND json_extract(payload, '$.body_preview') = '预览' FROM mail_event"),
              "1");
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"images in their own row", "UPDATE mail_event_body SET body_images = '[{'"},
        {"bodies in the event's row", "UPDATE mail_event SET bodies = '{\"body_html\":'"},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        raw.exec(damage);
        const auto rows = ok(store->list_mail_events_without_bodies());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].body_preview, "预览");
        EXPECT_FALSE(rows[0].body_html);
        EXPECT_FALSE(store->get_mail_event("e1"));
        EXPECT_FALSE(store->list_mail_events());
    }
}

// A mail with every body, for the tests of the bodies' row.
MailEvent mail_with_bodies(const std::string& id, const std::string& mailbox, const std::string& uid) {
    MailEvent e = mail(id, mailbox, uid, std::nullopt, ts("2025-03-01T08:00:00Z"));
    e.body_preview = "预览";
    e.body_text = "正文正文";
    e.body_html = "<p>正文</p>";
    e.body_images.push_back({"img1", "a.png", "image/png", "iVBORw0KGgo="});
    return e;
}

// The bodies' rows go with their events, and one left at a rowid never reaches the event stored there next.
TEST_F(MailRows, BodiesGoWithTheirEvents) {
    ok(store->insert_mail_events(std::vector{mail_with_bodies("a1", "mba", "1"), mail_with_bodies("a2", "mba", "2"),
                                             mail_with_bodies("b1", "mbb", "1")}));
    EXPECT_EQ(raw.count("mail_event_body"), 3);
    const std::string orphans =
        "SELECT count(*) FROM mail_event_body WHERE event_rowid NOT IN (SELECT rowid FROM mail_event)";

    // The removed mailbox held the newest rowid: the next event takes it again, and has no bodies.
    EXPECT_EQ(ok(store->delete_mailbox_local_data("mbb")), 1u);
    EXPECT_EQ(raw.count("mail_event_body"), 2);
    EXPECT_EQ(raw.value(orphans), "0");
    const MailEvent bare = mail("c1", "mbc", "1", std::nullopt, ts("2025-03-01T09:00:00Z"));
    ok(store->insert_mail_event(bare));
    EXPECT_EQ(raw.value("SELECT rowid FROM mail_event WHERE id = 'c1'"), "3");
    EXPECT_EQ(ok(store->get_mail_event("c1")), bare);

    // An event written without bodies leaves no bodies' row; one written with them gets it back.
    MailEvent emptied = mail_with_bodies("a1", "mba", "1");
    emptied.body_preview.reset();
    emptied.body_text.reset();
    emptied.body_html.reset();
    emptied.body_images.clear();
    ok(store->update_mail_event(emptied));
    EXPECT_EQ(raw.count("mail_event_body"), 1);
    EXPECT_EQ(ok(store->get_mail_event("a1")), emptied);
    ok(store->update_mail_event(mail_with_bodies("a1", "mba", "1")));
    EXPECT_EQ(ok(store->get_mail_event("a1")), mail_with_bodies("a1", "mba", "1"));

    EXPECT_EQ(ok(store->delete_mailbox_local_data("mba")), 2u);
    EXPECT_EQ(raw.count("mail_event_body"), 0);
    ok(store->insert_mail_event(mail_with_bodies("d1", "mbd", "1")));
    ok(store->clear_all());
    EXPECT_EQ(raw.count("mail_event_body"), 0);
}

// An event and its bodies are written together or not at all: a write of the bodies' row that fails (as on
// a full disk, here a trigger that refuses it) leaves no event without its bodies, nor the event's row
// changed without them, also inside a batch that goes on.
TEST_F(MailRows, AFailedWriteOfTheBodiesLeavesNeitherHalf) {
    const MailEvent stored = mail_with_bodies("s1", "mb", "1");
    ok(store->insert_mail_event(stored));
    raw.exec("CREATE TRIGGER refuse_bodies BEFORE INSERT ON mail_event_body BEGIN SELECT RAISE(ABORT, 'disk full'); "
             "END; CREATE TRIGGER refuse_changes BEFORE UPDATE ON mail_event_body BEGIN "
             "SELECT RAISE(ABORT, 'disk full'); END");
    const std::string before = raw.value("SELECT payload FROM mail_event WHERE id = 's1'");
    MailEvent changed = stored;
    changed.decision = MailDecision::Important;
    changed.body_html = "<p>新</p>";
    const std::vector<std::pair<std::string, std::function<CoreResult<void>()>>> writes = {
        {"one new event", [&] { return store->insert_mail_event(mail_with_bodies("n1", "mb", "2")); }},
        {"new events at once",
         [&] { return store->insert_mail_events(std::vector{mail_with_bodies("n2", "mb", "3"), mail("n3", "mb", "4",
                                                 std::nullopt, ts("2025-03-01T09:00:00Z"))}); }},
        {"a stored event written whole", [&] { return store->update_mail_event(changed); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        expect_error(write(), CoreErrorKind::Storage, "storage error: disk full");
        ok(store->write_batch([&]() -> CoreResult<void> {
            EXPECT_FALSE(write());
            return {};
        }));
        EXPECT_EQ(raw.count("mail_event"), 1);
        EXPECT_EQ(raw.value("SELECT payload FROM mail_event WHERE id = 's1'"), before);
        EXPECT_EQ(ok(store->get_mail_event("s1")), stored);
    }
    raw.exec("DROP TRIGGER refuse_bodies; DROP TRIGGER refuse_changes");
    ok(store->update_mail_event(changed));
    EXPECT_EQ(ok(store->get_mail_event("s1")), changed);
}

// The start of a mail: each of its text and HTML cut to the bound, back to the start of a character, and
// no images; what the store without a cheaper way gives, in every layout a file may hold.
TEST_F(MailRows, TheStartOfAMailIsItsBodiesCutAtTheBound) {
    const MailEvent with_preview = mail_with_bodies("p", "mb", "1");  // text 12 bytes, HTML 13
    MailEvent text_only = mail("t", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"));
    text_only.body_text = "abcdef";  // kept in the payload: no preview stands for it
    text_only.body_html = "<b>x</b>";
    const std::vector<MailEvent> stored = {text_only, with_preview};
    ok(store->insert_mail_events(stored));
    struct Case {
        std::string id;
        uint64_t bound;
        std::optional<std::string> text;
        std::optional<std::string> html;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"p", 100, "正文正文", "<p>正文</p>", false},
        {"p", 13, "正文正文", "<p>正文</p>", false},
        {"p", 12, "正文正文", "<p>正文</p", true},
        {"p", 4, "正", "<p>", true},  // the bound falls inside a character
        {"p", 1, "", "<", true},
        {"t", 6, "abcdef", "<b>x</", true},
        {"t", 3, "abc", "<b>", true},
    };
    CoreStorage& base = *store;
    const auto check = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} at {}", c.id, c.bound));
            const auto start = ok(store->get_mail_event_with_bodies_cut(c.id, c.bound));
            ASSERT_TRUE(start);
            MailEvent expected = c.id == "p" ? with_preview : text_only;
            expected.body_text = c.text;
            expected.body_html = c.html;
            expected.body_images.clear();
            EXPECT_EQ(start->event, expected);
            EXPECT_EQ(start->bodies_cut, c.cut);
            EXPECT_EQ(start, ok(base.CoreStorage::get_mail_event_with_bodies_cut(c.id, c.bound)));
        }
        EXPECT_FALSE(ok(store->get_mail_event_with_bodies_cut("nope", 10)));
    };
    {
        SCOPED_TRACE("bodies in their own row");
        check();
    }
    for (const bool in_row : {true, false}) {
        SCOPED_TRACE(in_row ? "bodies in the event's row" : "whole events in the payload");
        lay_out_as_older(stored, in_row);
        check();
    }
}

// Enough rows for the listing to decode them on several threads: newest first, equal times in the
// order stored, and a damaged payload anywhere fails the whole listing.
TEST_F(MailRows, ManyRowsComeNewestFirstAndOneBadPayloadFailsTheListing) {
    constexpr int kCount = 5000;
    std::vector<std::string> expected;
    ok(store->write_batch([&]() -> CoreResult<void> {
        for (int i = 0; i < kCount; ++i) {
            // Pairs of mails share a time; later pairs are older.
            MailEvent e = mail("e" + std::to_string(i), "mb", std::to_string(i), std::nullopt,
                               ts("2025-03-01T08:00:00Z").add_seconds(-(i / 2) * 60).value());
            e.body_text = "正文";
            e.body_preview = "预览 " + std::to_string(i);
            if (auto r = store->insert_mail_event(e); !r) return r;
            expected.push_back(e.id);
        }
        return {};
    }));
    const auto rows = ok(store->list_mail_events_without_bodies());
    EXPECT_EQ(ids(rows), expected);
    EXPECT_EQ(rows[4321].body_preview, "预览 4321");
    EXPECT_FALSE(rows[4321].body_text);

    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"e3777\"}' WHERE id = 'e3777'");
    const auto failed = store->list_mail_events_without_bodies();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreErrorKind::Storage);
    EXPECT_NE(failed.error().display().find("Conversion error from type Text"), std::string::npos)
        << failed.error().display();
}

TEST_F(MailRows, EmptyStoreListsNothing) { EXPECT_TRUE(ok(store->list_mail_events_without_bodies()).empty()); }

}  // namespace
}  // namespace pellora::core
