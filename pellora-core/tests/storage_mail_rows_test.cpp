// Listing mail events for rows: the bodies stay in the store, everything else comes back as stored.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

class MailRows : public StoreTest {};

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
        SCOPED_TRACE("bodies in their own column");
        check();
    }
    // Rows an older writer left with the whole event in the payload read the same.
    for (const auto& e : stored)
        raw.exec("UPDATE mail_event SET payload = '" + to_json_text(e).value() + "', bodies = NULL WHERE id = '" +
                 e.id + "'");
    {
        SCOPED_TRACE("whole events in the payload");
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
    {
        SCOPED_TRACE("bodies in their own column");
        check();
        // The bodies' text is not written again: a text no event would write stays as it is.
        raw.exec("UPDATE mail_event SET bodies = '{\"body_text\":\"kept\",\"body_images\":[],\"body_html\":null}' "
                 "WHERE id = 'p'");
        MailEvent decided = ok(store->list_mail_events_by_id_without_bodies(std::span(&with_preview.id, 1))).at(0);
        decided.decision = MailDecision::Ignored;
        ok(store->update_mail_event_keeping_bodies(decided));
        EXPECT_EQ(raw.value("SELECT bodies FROM mail_event WHERE id = 'p'"),
                  R"({"body_text":"kept","body_images":[],"body_html":null})");
        EXPECT_EQ(raw.value("SELECT decision FROM mail_event WHERE id = 'p'"), R"("ignored")");
        ok(store->update_mail_event(with_preview));
    }
    for (const auto& e : stored)
        raw.exec("UPDATE mail_event SET payload = '" + to_json_text(e).value() + "', bodies = NULL WHERE id = '" +
                 e.id + "'");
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
