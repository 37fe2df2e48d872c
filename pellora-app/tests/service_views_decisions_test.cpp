// The decision rows: one per mail, newest first, with deliveries, AI notes and bodies for the newest rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/views/decisions.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

using core::MailDecision;
using testing::mail;

// Holds the storage lists a decision row is built from, empty except for one account. rows()
// rebuilds from the current lists on each call, so a test can change the fields, or call again
// with other options, without any reset.
struct RowFixture {
    std::vector<core::MailEvent> events;
    std::vector<core::MailboxAccount> accounts = {testing::mailbox("mailbox_a", "me@example.com")};
    std::vector<core::ReminderTask> reminders;
    std::vector<core::MemoryItem> memory;
    std::vector<core::AuditLog> audit;

    std::vector<DecisionRowDto> rows(views::DecisionRowOptions options = {}) const {
        return views::decision_rows_from_storage(events, accounts, reminders, memory, audit, options);
    }
};

// A busy mail: two deliveries, a todo and two other memories, a classification that used a since-deleted item.
RowFixture busy() {
    // The expected JSON in GoldenRows is written against these exact values, so a change here has
    // to be carried over there.
    RowFixture f;
    auto e = mail("event_1", "2026-03-05T23:05:00Z", MailDecision::Important);
    e.sender = "Alice <alice@example.com>";
    // The rule id is taken from this text: the row shows "规则 rule_9" although the fixture holds no
    // rules at all.
    e.decision_reason = "matched rule rule_9";
    e.body_text = "正文";
    e.body_html = "<p>正文</p>";
    e.ai_summary = "请确认报价";
    e.ai_processed_at = ts("2026-03-05T23:06:00Z");
    e.ai_tier_used = "fast";
    e.recipients_to = {"me@example.com"};
    core::MailAttachment a;
    a.filename = "报价.pdf";
    a.mime_type = "application/pdf";
    e.body_attachments = {a};
    // event_2 names a mailbox that is not among the accounts, so its row keeps the raw mailbox id
    // and shows 未知邮箱 as the address.
    f.events = {e, mail("event_2", "2026-03-05T10:00:00Z", MailDecision::Ignored, "mailbox_gone")};

    using C = core::ReminderChannel;
    using S = core::ReminderStatus;
    // Reminders of the two mails are interleaved, so the rows must pick theirs by event id. r1 and
    // r3 become the two "channel · status" entries of event_1, in this order, and r2 goes to
    // event_2.
    f.reminders = {testing::reminder("r1", "event_1", C::Bubble, S::Sent),
                   testing::reminder("r2", "event_2", C::System, S::Pending),
                   testing::reminder("r3", "event_1", C::LocalWebhook, S::Failed)};
    using K = core::MemoryKind;
    auto todo = testing::memory_item("m_todo", K::Todo, "周五前回复", "other");
    todo.source_event_ids = {"event_1"};
    todo.confidence = 0.95f;
    f.memory = {testing::memory_item("m_a", K::Project, "A", "event_1"), todo,
                testing::memory_item("m_b", K::Project, "B", "event_1"),
                testing::memory_item("m_c", K::Contact, "C", "event_9")};
    // Both ids stay in usedMemoryIds, but usedMemory can show only "C", since m_deleted has no
    // item to take a title from. m_c belongs to event_9, so it is listed as used and yet stays out
    // of aiMemory, which is "A；B".
    f.audit = {testing::audit("audit_1", "run_1",
                              {{"task_type", "classify_importance"}, {"event_id", "event_1"},
                               {"used_memory_ids", {"m_deleted", "m_c"}}})};
    return f;
}

TEST(ServiceDecisionRows, GoldenRows) {
    const auto rows = busy().rows();
    ASSERT_EQ(rows.size(), 2u);
    // Comparing the serialized text pins the field names, their order and the use of null for
    // absent values, which a comparison field by field would not. Adding or moving a field in the
    // row means updating both expected strings.
    EXPECT_EQ(text_of(rows[0]),
              R"({"id":"event_1","mailboxId":"mailbox_a","mailboxEmail":"me@example.com",)"
              R"("receivedAt":"2026-03-05T23:05:00Z","createdAt":"2026-03-05T23:05:00Z","time":"23:05",)"
              R"("from":"Alice <alice@example.com>","fromName":"Alice","subject":"报价单","rule":"allow",)"
              R"("ruleSrc":"规则 rule_9","verdict":"important","notified":["桌面气泡 · 已送达","本地 Webhook · 投递失败"],)"
              R"("protectedNote":null,"blockNote":null,"aiSummary":"请确认报价",)"
              R"("aiTodos":[{"id":"m_todo","text":"周五前回复","from":null,"due":"未设定","priority":"high","done":false}],)"
              R"("aiMemory":"A；B","preview":"正文","bodyText":"正文","bodyHtml":"<p>正文</p>",)"
              R"("recipientsTo":["me@example.com"],"recipientsCc":[],"recipientsToTotal":1,"recipientsCcTotal":0,)"
              R"("bodyAttachments":[{"id":"","filename":"报价.pdf","mimeType":"application/pdf","sizeBytes":0,"partPath":""}],)"
              R"("bodyAttachmentsTotal":1,"bodyCut":false,)"
              R"("usedMemoryIds":["m_deleted","m_c"],"usedMemory":["C"],"aiProcessed":true,)"
              R"("aiProcessedAt":"2026-03-05T23:06:00Z","aiTierUsed":"fast","aiModelUsed":null,)"
              R"("aiDegradedFromTier":null,"aiDegradeReason":null})");
    // The counterpart with hardly any data: absent texts are null, lists are empty arrays and
    // totals are 0. The source label falls back to the privacy level, and a bare address gives
    // "alice" as the name.
    EXPECT_EQ(text_of(rows[1]),
              R"({"id":"event_2","mailboxId":"mailbox_gone","mailboxEmail":"未知邮箱",)"
              R"("receivedAt":"2026-03-05T10:00:00Z","createdAt":"2026-03-05T10:00:00Z","time":"10:00",)"
              R"("from":"alice@example.com","fromName":"alice","subject":"报价单","rule":"block","ruleSrc":"S3 邮件头",)"
              R"("verdict":"none","notified":["OS 原生通知 · 待投递"],"protectedNote":null,"blockNote":"已静默或归档",)"
              R"("aiSummary":null,"aiTodos":[],"aiMemory":null,"preview":null,"bodyText":null,"bodyHtml":null,)"
              R"("recipientsTo":[],"recipientsCc":[],"recipientsToTotal":0,"recipientsCcTotal":0,"bodyAttachments":[],)"
              R"("bodyAttachmentsTotal":0,"bodyCut":false,"usedMemoryIds":[],"usedMemory":[],)"
              R"("aiProcessed":false,"aiProcessedAt":null,"aiTierUsed":null,"aiModelUsed":null,)"
              R"("aiDegradedFromTier":null,"aiDegradeReason":null})");
    EXPECT_TRUE(RowFixture{}.rows().empty());
}

TEST(ServiceDecisionRows, VerdictsAndNotes) {
    struct Case {
        MailDecision decision;
        std::string_view rule;
        DecisionVerdict verdict;
        bool protected_note;
        bool block_note;
    };
    using V = DecisionVerdict;
    // The verdict alone does not tell the decisions apart: Ignored, Protected and Pending all give
    // None and differ in the rule and in which note is present. Normal is Low, not None.
    const Case cases[] = {
        {MailDecision::Ignored, "block", V::None, false, true},
        {MailDecision::Protected, "protect", V::None, true, false},
        {MailDecision::Important, "allow", V::Important, false, false},
        {MailDecision::Normal, "allow", V::Low, false, false},
        {MailDecision::Pending, "allow", V::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.decision));
        RowFixture f;
        f.events = {mail("e", "2026-03-01T08:00:00Z", c.decision)};
        // at(0) throws if no row came back, so the test fails cleanly where operator[] would be
        // undefined behaviour.
        const auto row = f.rows().at(0);
        EXPECT_EQ(row.rule, c.rule);
        EXPECT_EQ(row.verdict, c.verdict);
        EXPECT_EQ(row.protected_note.has_value(), c.protected_note);
        EXPECT_EQ(row.block_note.has_value(), c.block_note);
    }
}

TEST(ServiceDecisionRows, PreviewOrderAndOnlyTodoMemory) {
    RowFixture f;
    // The newest mail stands in the middle of the input, so the rows must really be sorted, and
    // "old" and "tie" share a time to show that the sort is stable.
    f.events = {mail("old", "2026-03-01T08:00:00Z"), mail("new", "2026-03-02T08:00:00Z"),
                mail("tie", "2026-03-01T08:00:00Z")};
    f.events[0].body_text = "正文";
    f.events[1].body_preview = "摘要";
    f.events[1].body_text = "全文";
    f.memory = {testing::memory_item("t1", core::MemoryKind::Todo, "待办", "old")};
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "new");
    EXPECT_EQ(rows[1].id, "old");  // equal receive times keep the given order
    EXPECT_EQ(rows[2].id, "tie");
    // The stored preview wins over the body text, the body text fills in when there is no preview,
    // and with neither the field stays null.
    EXPECT_EQ(rows[0].preview, "摘要");
    EXPECT_EQ(rows[1].preview, "正文");
    EXPECT_FALSE(rows[2].preview);
    EXPECT_FALSE(rows[1].ai_memory);
    ASSERT_EQ(rows[1].ai_todos.size(), 1u);
}

TEST(ServiceDecisionRows, OnlyTheNewestRowsCarryBodies) {
    RowFixture f;
    // e0 is the oldest and e4 the newest, the reverse of the row order, so row i holds "text 4-i".
    // The date pattern has room for one digit, which limits this loop to nine mails.
    for (int i = 0; i < 5; ++i) {
        f.events.push_back(mail(fmt::format("e{}", i), fmt::format("2026-03-0{}T08:00:00Z", i + 1)));
        f.events.back().body_text = fmt::format("text {}", i);
        f.events.back().body_html = fmt::format("<p>{}</p>", i);
    }
    // Two rows with bodies means those of e4 and e3; the other three keep everything but the text
    // and the HTML.
    const auto limited = f.rows({.body_rows = 2});
    ASSERT_EQ(limited.size(), 5u);
    for (size_t i = 0; i < limited.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(limited[i].body_text.has_value(), i < 2);
        EXPECT_EQ(limited[i].body_html.has_value(), i < 2);
        EXPECT_EQ(limited[i].preview, fmt::format("text {}", 4 - i));  // the preview stays on every row
    }
    // nullopt lifts the limit on the number of rows with bodies, whereas 0 would remove the bodies
    // from every row.
    for (const auto& row : f.rows({.body_rows = std::nullopt})) EXPECT_TRUE(row.body_html);
    EXPECT_EQ(views::DecisionRowOptions{}.body_rows, views::kDecisionRowsWithBodies);

    // One old mail's full row, bodies included, as the interface asks for it when it is opened.
    const auto full = views::decision_row_for_event("e0", f.events, f.accounts, f.reminders, f.memory, f.audit);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body_html, "<p>0</p>");
    // e0 is the oldest, so its row is the last one. Equality of the whole struct shows that
    // opening a single mail yields the same row as the unlimited list when nothing has to be cut.
    EXPECT_EQ(*full, f.rows({.body_rows = std::nullopt}).back());
    // An unknown id gives an empty result, not a row with blank fields.
    EXPECT_FALSE(views::decision_row_for_event("nope", f.events, f.accounts, f.reminders, f.memory, f.audit));
}

TEST(ServiceDecisionRows, ListedRowsAreBoundedAndTheOpenedMailIsWhole) {
    // Chinese text, so that the cuts are counted in characters, not bytes.
    const auto repeat = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // One character over the bound, so the listed subject keeps kRowTextChars characters and gains
    // "...". Each 主 takes three bytes in UTF-8, which is why the at-the-bound case below takes a
    // substr of 3 * kRowTextChars bytes to get exactly kRowTextChars characters.
    const std::string long_subject = repeat("主", views::kRowTextChars + 1);
    // The display name alone passes the bound, so the address behind it is cut off in the listed
    // sender and can be read only in the opened mail.
    const std::string long_sender = repeat("发", views::kRowTextChars + 5) + " <a@example.com>";
    const std::string big_line = repeat("x", 2 * 1024 * 1024);  // one 2 MB line and no preview
    // Exactly kRowBodyBytes for both text and HTML: the bound is inclusive and applies to each
    // body by itself, since the two together are twice that size and are still sent.
    const std::string at_the_bound = repeat("y", views::kRowBodyBytes);
    struct Case {
        std::string name;
        std::string subject, sender;
        std::optional<std::string> preview, text, html;
        std::string listed_subject, listed_sender;
        std::optional<std::string> listed_preview;
        // Whether the bodies fit the bound, not whether they exist. The checks below combine it
        // with has_value(), because the long-subject case fits and still has no HTML.
        bool listed_bodies;
    };
    // The first two cases put the oversized body once in the text and once in the HTML, each
    // beside a small one, to show that either of them removes both. The first also has no preview,
    // so one is cut from the text: kRowPreviewChars characters and "...". The last case ends
    // exactly at the bounds and gets no dots.
    const std::vector<Case> cases = {
        {"a 2 MB text body without a preview", "s", "a@example.com", std::nullopt, big_line, "<p>x</p>", "s",
         "a@example.com", big_line.substr(0, views::kRowPreviewChars) + "...", false},
        {"a 2 MB HTML body beside a small text", "s", "a@example.com", "预览", "small", "<p>" + big_line + "</p>", "s",
         "a@example.com", "预览", false},
        {"bodies at the bound", "s", "a@example.com", "预览", at_the_bound, at_the_bound, "s", "a@example.com", "预览",
         true},
        {"a long subject and sender", long_subject, long_sender, "预览", "t", std::nullopt,
         repeat("主", views::kRowTextChars) + "...", repeat("发", views::kRowTextChars) + "...", "预览", true},
        {"a subject at the bound", long_subject.substr(0, 3 * views::kRowTextChars), "a@example.com", std::nullopt,
         repeat("正", views::kRowPreviewChars), std::nullopt, long_subject.substr(0, 3 * views::kRowTextChars),
         "a@example.com", repeat("正", views::kRowPreviewChars), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowFixture f;
        f.events = {mail("e1", "2026-03-01T08:00:00Z")};
        auto& e = f.events.back();
        e.subject = c.subject;
        e.sender = c.sender;
        e.body_preview = c.preview;
        e.body_text = c.text;
        e.body_html = c.html;
        // Subject, sender and preview are cut in the same way with the default options and with no
        // bodies at all, so those bounds do not depend on body_rows.
        for (const auto& listed : {f.rows(), f.rows({.body_rows = 0})}) {
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].subject, c.listed_subject);
            EXPECT_EQ(listed[0].from, c.listed_sender);
            EXPECT_EQ(listed[0].preview, c.listed_preview);
        }
        const auto row = f.rows()[0];
        // A body over the bound goes with the other as null, so the interface reads the whole mail.
        EXPECT_EQ(row.body_text.has_value(), c.listed_bodies && c.text.has_value());
        EXPECT_EQ(row.body_html.has_value(), c.listed_bodies && c.html.has_value());
        if (c.listed_bodies) {
            EXPECT_EQ(row.body_text, c.text);
        }
        // The opened mail passes none of the cuts, so this call returns the 2 MB body and the full
        // subject and sender from the same storage lists.
        const auto whole = views::decision_row_for_event("e1", f.events, f.accounts, f.reminders, f.memory, f.audit);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->subject, c.subject);
        EXPECT_EQ(whole->from, c.sender);
        // Without a stored preview the whole text stands in for it, here without shortening or
        // dots, unlike in the listed row.
        EXPECT_EQ(whole->preview, c.preview ? c.preview : c.text);
        EXPECT_EQ(whole->body_text, c.text);
        EXPECT_EQ(whole->body_html, c.html);
    }
}

TEST(ServiceDecisionRows, SenderNames) {
    // Blanks are trimmed before the part in front of the "@" is taken. " @example.com " has
    // nothing there, so the trimmed address itself is shown instead of an empty name. A quoted
    // display name loses its quotes but keeps its comma, and an address in angle brackets without
    // a name falls back to "wei".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"alice@example.com", "alice"},
        {"  bob.smith@example.com", "bob.smith"},
        {" @example.com ", "@example.com"},
        {"  Carol  ", "Carol"},
        {"", ""},
        // A sender stored with its display name shows that name, not the text before the "@".
        {"\"Li, Wei\" <wei@example.com>", "Li, Wei"},
        {"<wei@example.com>", "wei"},
    };
    for (const auto& [sender, expected] : cases) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(views::sender_name(sender), expected);
    }
}

}  // namespace
}  // namespace pellora::app
