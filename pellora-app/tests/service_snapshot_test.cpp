// The application snapshot over a real store: an empty store and a busy one under a fixed clock.
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/core/pel_app.hpp"
#include "service/views/decisions.hpp"
#include "service/views/rules.hpp"
#include "service/views/steps.hpp"
#include "service_test_support.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

// Each test gets its own app, built without a storage option. The tests fill that app's storage
// directly through store() and then read it back through the app's own calls, so a seeded row and
// the snapshot built from it share one store.
class ServiceSnapshot : public ::testing::Test {
protected:
    // The assertion is fatal, so when no app can be made gtest skips the test body and app_ is not
    // dereferenced there.
    void SetUp() override {
        app_ = testing::make_app({.version = "9.9.9", .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
        ASSERT_TRUE(app_);
    }
    core::CoreStorage& store() { return *app_->storage(); }

    // The members are constructed before SetUp runs, so the time is already fixed when the app is
    // made, and uptime is counted from 12:00. Declared ahead of app_, the clock is also destroyed
    // after this fixture's hold on the app.
    testing::FixedClock clock_{"2026-03-10T12:00:00Z"};
    std::shared_ptr<PelApp> app_;
};

TEST_F(ServiceSnapshot, EmptyStore) {
    clock_.set("2026-03-10T15:07:30Z");  // 3 h 7 min after construction
    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    // The count is exact: a field added to or taken from the snapshot has to change this number
    // too.
    EXPECT_EQ(key_count(*s), 31u);
    // With no mailbox stored the account is still sent, as a placeholder. The comparison is on the
    // text, so it fixes the order of the keys and requires the missing values to be written as
    // null instead of being left out.
    EXPECT_EQ(text_of(s->account),
              R"({"email":"未连接邮箱","provider":"imap","status":"paused","lastSeen":null,"displayName":null})");
    // The 30 seconds left over from 3:07:30 are dropped, not rounded up.
    EXPECT_EQ(s->uptime, "3h 7m");
    EXPECT_EQ(s->version, "9.9.9");
    EXPECT_TRUE(s->mailbox_accounts.empty());
    EXPECT_TRUE(s->decisions.empty());
    EXPECT_TRUE(s->thread_lines.empty());
    // The expected groups come from the same view given four empty inputs, so whatever it yields
    // without rules is accepted and need not be spelled out here.
    EXPECT_EQ(s->rule_groups, views::rule_groups_from_storage({}, {}, {}, {}));
    EXPECT_EQ(s->dashboard_overview.period_month.label, "2026-03");
    EXPECT_EQ(s->stats, DashboardStats{});
    EXPECT_EQ(s->ai_usage.current_month.period_label, "2026-03");
    EXPECT_FALSE(s->active_chat_session);
    EXPECT_EQ(s->channels, app_->channel_list());
}

TEST_F(ServiceSnapshot, BusyStore) {
    auto paused = testing::mailbox("mailbox_b", "b@me.com");
    paused.status = core::MailboxStatus::Paused;
    ASSERT_TRUE(store().upsert_mailbox_account(paused));
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    // Mail i is i minutes older than event_000, so the index is also the place in a newest-first
    // list: event_000 arrives at 11:00 and event_204 at 07:36 the same day. The count has to stay
    // at or above kSnapshotDecisionRows, or the check on the number of rows fails.
    for (int i = 0; i < 205; ++i) {
        auto e = testing::mail(fmt::format("event_{:03}", i), "2026-03-10T11:00:00Z", core::MailDecision::Normal,
                               "mailbox_c");
        e.received_at = *e.received_at.sub_seconds(i * 60);
        e.message_uid = std::to_string(i);
        e.body_text = "正文";
        e.body_html = "<p>正文</p>";
        ASSERT_TRUE(store().insert_mail_event(e));
    }
    // Builds lines that differ only in id, state and time of change. All of them have event_000 as
    // their one member, a mail stored above.
    const auto line = [](std::string id, core::ThreadLineState state, std::string_view updated) {
        core::ThreadLine l;
        l.id = std::move(id);
        l.title = "报价";
        l.status_summary = "进行中";
        l.member_event_ids = {"event_000"};
        l.source_run_id = "run_1";
        l.state = state;
        l.created_at = ts("2026-03-01T00:00:00Z");
        l.updated_at = ts(updated);
        return l;
    };
    ASSERT_TRUE(store().insert_thread_line(line("thread_active", core::ThreadLineState::Active, "2026-03-09T00:00:00Z")));
    ASSERT_TRUE(store().insert_thread_line(line("thread_old", core::ThreadLineState::Archived, "2026-03-08T00:00:00Z")));
    ASSERT_TRUE(
        store().insert_thread_line(line("thread_empty", core::ThreadLineState::NoThreadLine, "2026-03-10T00:00:00Z")));
    // The event id is free, so an item can point at a mail that was never inserted, as
    // decision_gone does with event_gone.
    const auto item = [](std::string id, std::string event, core::DecisionStatus status) {
        core::DecisionItem d;
        d.id = std::move(id);
        d.event_id = std::move(event);
        d.ask_text = "请确认";
        d.evidence_excerpt = "确认";
        d.source_run_id = "run_1";
        d.status = status;
        d.created_at = ts("2026-03-10T10:00:00Z");
        return d;
    };
    ASSERT_TRUE(store().insert_decision_item(item("decision_open", "event_001", core::DecisionStatus::Pending)));
    ASSERT_TRUE(store().insert_decision_item(item("decision_gone", "event_gone", core::DecisionStatus::Pending)));
    ASSERT_TRUE(store().insert_decision_item(item("decision_done", "event_002", core::DecisionStatus::Resolved)));

    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->account.email, "c@me.com");  // the connected account, whatever its place
    ASSERT_EQ(s->mailbox_accounts.size(), 2u);
    EXPECT_EQ(s->mailbox_accounts[0].email, "b@me.com");

    // kBodies is where rows stop carrying bodies. The checks look at both sides of that edge:
    // index kBodies - 1 still has its HTML, index kBodies has none, and the last row keeps its
    // preview although its text is left out.
    constexpr size_t kRows = views::kSnapshotDecisionRows, kBodies = views::kDecisionRowsWithBodies;
    ASSERT_EQ(s->decisions.size(), kRows);
    EXPECT_EQ(s->first_scan_summary, ViewSteps::compute_first_scan_summary(*app_).value())
        << "over all stored mail";
    EXPECT_EQ(s->first_scan_summary.scanned_count, 205u);
    EXPECT_EQ(s->decisions_total, 205u);
    EXPECT_EQ(s->decisions[0].id, "event_000");
    EXPECT_EQ(s->decisions[kBodies - 1].body_html, "<p>正文</p>");
    EXPECT_FALSE(s->decisions[kBodies].body_html);
    EXPECT_FALSE(s->decisions[kRows - 1].body_text);
    EXPECT_EQ(s->decisions[kRows - 1].preview, "正文");
    // Read alone, a mail comes with its bodies however old it is; the limit on bodies belongs to
    // the lists.
    auto full = app_->decision_row("event_204");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body_html, "<p>正文</p>");

    std::vector<std::string> lines;
    for (const auto& l : s->thread_lines) lines.push_back(l.id);
    // The order is by last change, newest first: 10 March, then 9 March. The archived line is left
    // out, while the one in state NoThreadLine is listed. The dashboard is stricter and counts
    // only the Active one, hence 1 below against two lines here.
    EXPECT_EQ(lines, (std::vector<std::string>{"thread_empty", "thread_active"}));
    EXPECT_EQ(s->thread_lines[0].sample_subject, "报价单");
    EXPECT_EQ(s->dashboard_overview.period_total.ai_synthesis.active_thread_lines, 1u);

    // The resolved item is left out. The item whose mail is not stored stays in the list, only
    // without a subject, so a consumer has to cope with a pending item that has none.
    ASSERT_EQ(s->decision_items.size(), 2u);
    for (const auto& d : s->decision_items) {
        SCOPED_TRACE(d.id);
        EXPECT_EQ(d.subject.has_value(), d.id == "decision_open");
    }
    // An item counts as pending by its own status, so decision_gone is counted along with
    // decision_open although its mail is absent.
    EXPECT_EQ(s->dashboard_overview.period_today.ai_synthesis.pending_decision_items, 2u);
    EXPECT_EQ(s->stats.allowed, 205u);

    auto overview = app_->dashboard_overview();
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->period_total.privacy.scanned, 205u);
}

// A list the intake stored as its first recipients keeps the header's total through the store to the row.
TEST_F(ServiceSnapshot, RowsCountRecipientsTheIntakeLeftOut) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    auto e = testing::mail("event_cut", "2026-03-10T11:00:00Z", core::MailDecision::Normal, "mailbox_c");
    for (int i = 0; i < 3; ++i) e.recipients_cc.push_back(fmt::format("cc{}@example.org", i));
    // The total is set far above the three addresses kept. A row must pass this number on; working
    // it out from the stored list would give 3.
    e.recipients_cc_total = 50'000;
    ASSERT_TRUE(store().insert_mail_event(e));
    auto s = app_->snapshot();
    auto opened = app_->get_decision("event_cut");
    // get_decision answers in two layers: the outer result tells whether the read worked, the
    // inner optional whether such a mail exists. Both have to be checked before the double
    // dereference below.
    ASSERT_TRUE(s && opened && *opened);
    ASSERT_EQ(s->decisions.size(), 1u);
    for (const DecisionRowDto* row : {&s->decisions[0], &**opened}) {
        EXPECT_EQ(row->recipients_cc.size(), 3u);
        EXPECT_EQ(row->recipients_cc_total, 50'000u);
        EXPECT_EQ(row->recipients_to_total, 0u);
    }
}

// A mail to 5,000 people with thousands of attachments: every row names the first recipients of each list
// with their totals and says how many attachments there are; a re-read can leave the bodies out, and the
// opened mail can come with its bodies cut.
TEST_F(ServiceSnapshot, RowsBoundRecipientsAndCountAttachments) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    auto e = testing::mail("event_wide", "2026-03-10T11:00:00Z", core::MailDecision::Normal, "mailbox_c");
    // No total is set for these recipients, so the 5,000 and the 3 expected below can only follow
    // from the lengths of the lists. They must be counted before the row's list is shortened to
    // kRowRecipients.
    for (int i = 0; i < 5000; ++i) e.recipients_to.push_back(fmt::format("to{}@example.org", i));
    for (int i = 0; i < 3; ++i) e.recipients_cc.push_back(fmt::format("cc{}@example.org", i));
    for (int i = 0; i < 64; ++i) {
        core::MailAttachment a;
        a.filename = fmt::format("scan{}.pdf", i);
        a.part_path = std::to_string(i + 1);
        e.body_attachments.push_back(a);
    }
    // Only 64 attachments are stored but the total says 5,000. Unlike the recipients, all 64 are
    // repeated in the row, and the total comes from this field.
    e.body_attachments_total = 5000;
    e.body_preview = "预览";
    e.body_text = "正文正文";
    e.body_html = "<p>正文</p>";
    ASSERT_TRUE(store().insert_mail_event(e));

    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    DecisionPageQuery first_page;
    first_page.limit = 10;
    auto page = app_->decision_page(first_page);
    ASSERT_TRUE(page);
    // The optional second argument limits the size of each body in bytes: without it the bodies
    // come whole, 0 leaves them out, and 7 cuts both, since the text takes 12 bytes and the HTML
    // 13.
    auto whole = app_->get_decision("event_wide");
    auto listed = app_->get_decision("event_wide", 0);
    auto cut = app_->get_decision("event_wide", 7);
    ASSERT_TRUE(whole && *whole && listed && *listed && cut && *cut);
    ASSERT_EQ(s->decisions.size(), 1u);
    ASSERT_EQ(page->rows.size(), 1u);
    // The same bounds must hold however the row was obtained: from the snapshot, from a page, or
    // from an opened mail with its bodies whole, left out or cut.
    for (const DecisionRowDto* row : {&s->decisions[0], &page->rows[0], &**whole, &**listed, &**cut}) {
        ASSERT_EQ(row->recipients_to.size(), views::kRowRecipients);
        EXPECT_EQ(row->recipients_to.back(), fmt::format("to{}@example.org", views::kRowRecipients - 1));
        EXPECT_EQ(row->recipients_to_total, 5000u);
        EXPECT_EQ(row->recipients_cc.size(), 3u);
        EXPECT_EQ(row->recipients_cc_total, 3u);
        EXPECT_EQ(row->body_attachments.size(), 64u);
        EXPECT_EQ(row->body_attachments_total, 5000u);
    }
    // The 5,000 addresses take at least 15 bytes each, so sending them all would need more than
    // 75,000 bytes, well over this bound.
    EXPECT_LT(reply_text(s->decisions[0]).value().size(), 12000u) << "the row does not grow with the recipients";

    EXPECT_EQ((*whole)->body_text, "正文正文");
    EXPECT_FALSE((*whole)->body_cut);
    EXPECT_FALSE((*listed)->body_text);
    EXPECT_FALSE((*listed)->body_html);
    EXPECT_EQ((*listed)->preview, "预览");
    // Bodies left out on request do not count as cut: body_cut is set only when part of a body was
    // sent.
    EXPECT_FALSE((*listed)->body_cut);
    // Each of these characters takes three bytes in UTF-8. Seven bytes would end one byte into the
    // third character, so the text stops after six, which is two characters. In the HTML the tag
    // takes three bytes and the first character three more, so it too stops at six.
    EXPECT_EQ((*cut)->body_text, "正文") << "cut back to a character's start";
    EXPECT_EQ((*cut)->body_html, "<p>正");
    EXPECT_TRUE((*cut)->body_cut);
    // An unknown id is a successful read with an empty optional, not an error.
    auto gone = app_->get_decision("nope", 0);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// A mailbox larger than the snapshot's window: the snapshot sends the newest rows (bodies on the newest
// few) and the counts of every stored mail; pages, filters and searches reach the older ones.
TEST_F(ServiceSnapshot, ALargeMailboxSendsItsNewestRowsAndPagesTheRest) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_d", "d@me.com")));
    constexpr int kMails = 4500;
    // The callback returns the first failed insert as its own result, so a mail that could not be
    // stored stops the test here and does not surface later as a wrong count.
    ASSERT_TRUE(store().write_batch([&]() -> core::CoreResult<void> {
        for (int i = 0; i < kMails; ++i) {
            // Every fourth mail is Ignored, 1,125 of the 4,500. Those indexes (3, 7, 11 and so on)
            // are all odd, so each blocked mail belongs to mailbox_d; the case that filters on
            // both relies on this when it expects kMails / 4.
            auto e = testing::mail(fmt::format("event_{:04}", i), "2026-03-10T11:00:00Z",
                                   i % 4 == 3 ? core::MailDecision::Ignored : core::MailDecision::Normal,
                                   i % 2 ? "mailbox_d" : "mailbox_c");
            e.received_at = *e.received_at.sub_seconds(i * 60);
            e.message_uid = std::to_string(i);
            e.body_text = fmt::format("正文 {}", i);
            e.body_preview = fmt::format("预览 {}", i);
            e.body_html = "<p>正文</p>";
            if (i == 4321) e.subject = "Quarterly invoice from the archive";
            // Ten mails count as processed, which leaves the 4,490 expected in
            // decisions_unprocessed.
            if (i < 10) e.ai_processed_at = e.received_at;
            if (auto r = store().insert_mail_event(e); !r) return r;
        }
        return {};
    }));
    for (int i = 0; i < 450; ++i) {
        core::ThreadLine l;
        l.id = fmt::format("line_{:03}", i);
        l.title = "线";
        l.status_summary = "进行中";
        l.member_event_ids = {fmt::format("event_{:04}", i)};
        l.source_run_id = "run_1";
        l.state = core::ThreadLineState::Active;
        l.created_at = ts("2026-03-01T00:00:00Z");
        l.updated_at = *ts("2026-03-09T00:00:00Z").add_seconds(i);
        ASSERT_TRUE(store().insert_thread_line(l));
    }

    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->decisions.size(), views::kSnapshotDecisionRows);
    EXPECT_EQ(s->decisions_total, static_cast<uint64_t>(kMails));
    EXPECT_EQ(s->decisions_unprocessed, static_cast<uint64_t>(kMails - 10));
    // Kept as int because the braced list in the loop below needs all its elements to have one
    // type, and 0 is an int.
    constexpr int kRows = static_cast<int>(views::kSnapshotDecisionRows);
    constexpr int kBodies = static_cast<int>(views::kDecisionRowsWithBodies);
    for (int i : {0, kBodies - 1, kBodies, kRows - 1}) {
        SCOPED_TRACE(i);
        const auto& row = s->decisions[i];
        EXPECT_EQ(row.id, fmt::format("event_{:04}", i));
        EXPECT_EQ(row.preview, fmt::format("预览 {}", i));
        EXPECT_EQ(row.body_html.has_value(), i < kBodies);
    }
    // The figures still count every stored mail.
    EXPECT_EQ(s->stats.allowed + s->stats.blocked, static_cast<uint64_t>(kMails));
    EXPECT_EQ(s->dashboard_overview.period_total.privacy.scanned, static_cast<uint64_t>(kMails));
    // The thread lines are the 300 changed last.
    ASSERT_EQ(s->thread_lines.size(), 300u);
    // Line i was changed i seconds after the first, so the last 300 of 450 are 150 to 449. The ids
    // are padded to three digits, which makes comparing them as text the same as comparing the
    // numbers.
    for (const auto& l : s->thread_lines) EXPECT_GE(l.id, "line_150") << l.id;

    // total is the number of mails that match before paging. first_ids names only the start of the
    // expected page.
    struct Case {
        std::string name;
        DecisionPageQuery query;
        uint64_t total;
        std::vector<std::string> first_ids;
    };
    // Offsets count matching rows, not stored ones. In the inbox three of every four mails match,
    // so offset 3000 skips 1,000 groups of four and lands on event_4000. Among blocked mail one in
    // four matches, at 4k + 3, so offset 1000 lands on event_4003. The filter's text is matched
    // exactly: "Block" finds nothing, and does not fall back to all mail. Searches ignore the case
    // of letters. A page past the end still reports the full total.
    const std::vector<Case> cases = {
        {"older rows right after the window", {.offset = views::kSnapshotDecisionRows, .limit = 3}, kMails,
         {fmt::format("event_{:04}", kRows), fmt::format("event_{:04}", kRows + 1),
          fmt::format("event_{:04}", kRows + 2)}},
        {"keyed on the window's last row", {.offset = 0, .limit = 1, .after_id = s->decisions.back().id}, kMails,
         {fmt::format("event_{:04}", kRows)}},
        {"the default page", {}, kMails, {"event_0000"}},
        {"a search past the window", {.search = "quarterly INVOICE"}, 1, {"event_4321"}},
        {"a search in the preview, filtered", {.filter = "block", .search = "预览 4319"}, 1, {"event_4319"}},
        {"the inbox leaves out the blocked", {.filter = "inbox", .offset = 3000, .limit = 2}, kMails - kMails / 4,
         {"event_4000", "event_4001"}},
        {"blocked mail of one mailbox", {.filter = "block", .mailbox_id = "mailbox_d", .offset = 1000, .limit = 1},
         kMails / 4, {"event_4003"}},
        {"allowed mail", {.filter = "allow", .limit = 1}, kMails - kMails / 4, {"event_0000"}},
        {"a rule text spelled otherwise", {.filter = "Block"}, 0, {}},
        {"a page beyond the end", {.offset = 9000}, kMails, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = app_->decision_page(c.query);
        ASSERT_TRUE(page) << page.error().display();
        EXPECT_EQ(page->total, c.total);
        std::vector<std::string> ids;
        // Takes no more ids than the case names, so a page of 100 rows can be checked by its first
        // one, while a page shorter than expected still fails.
        for (size_t i = 0; i < page->rows.size() && i < c.first_ids.size(); ++i) ids.push_back(page->rows[i].id);
        EXPECT_EQ(ids, c.first_ids);
        // A limit of 0 is answered with the default of 100, and the page reports the limit it
        // applied, not the 0 it was asked for.
        EXPECT_EQ(page->limit, c.query.limit == 0 ? 100u : c.query.limit);
        for (const auto& row : page->rows) EXPECT_FALSE(row.body_html.has_value()) << row.id;
    }
    // Compares the text itself, so the order of the page's fields is fixed along with their
    // values: total, rows, limit, offset.
    auto text = reply_text(*app_->decision_page({.offset = 1000, .limit = 2}));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"total":4500,"rows":[{"id":"event_1000",)")) << text->substr(0, 80);
    EXPECT_TRUE(text->ends_with(R"(],"limit":2,"offset":1000})"));
}

// Stores `count` mails of mailbox_c, the i-th received `i` minutes before `newest` (every third shares its
// time with the one before, so that pages meet rows of equal times), each with a body of `body_bytes`.
void store_snapshot_mails(core::CoreStorage& store, std::string_view prefix, int count, std::string_view newest,
                          size_t body_bytes = 16) {
    // A fatal assertion can only stand in a function returning void, and it ends this helper
    // alone; the calling test runs on to its own checks.
    ASSERT_TRUE(store.write_batch([&]() -> core::CoreResult<void> {
        for (int i = 0; i < count; ++i) {
            auto e = testing::mail(fmt::format("{}{:05}", prefix, i), newest, core::MailDecision::Normal, "mailbox_c");
            // Index 2 loses one minute and so meets index 1: the offsets run 0, 1, 1, 3, 4, 4
            // minutes. A page may therefore end between two mails of the same time, where the time
            // alone would not tell which row comes next.
            e.received_at = *e.received_at.sub_seconds((i - (i % 3 == 2 ? 1 : 0)) * 60);
            // The prefix is part of the uid, so batches stored in the same mailbox under different
            // prefixes do not repeat each other's uids.
            e.message_uid = fmt::format("{}{}", prefix, i);
            e.body_text = std::string(body_bytes, 'x');
            e.body_preview = fmt::format("预览 {}", i);
            if (auto r = store.insert_mail_event(e); !r) return r;
        }
        return {};
    }));
}

// The snapshot carries the same newest rows, and about as many bytes, at 300 stored mails as at 3,300: the
// older mail shows only in the counts.
TEST_F(ServiceSnapshot, TheSnapshotStaysOneSizeWhateverTheStoreHolds) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    store_snapshot_mails(store(), "event_new_", 300, "2026-03-10T11:00:00Z", 8000);
    auto small = app_->snapshot();
    ASSERT_TRUE(small) << small.error().display();
    // This batch starts on 1 February, before the oldest mail of the first one, so none of it may
    // enter the window. That is why the two lists of rows can be compared for full equality.
    store_snapshot_mails(store(), "event_old_", 3000, "2026-02-01T11:00:00Z", 8000);
    auto large = app_->snapshot();
    ASSERT_TRUE(large) << large.error().display();

    EXPECT_EQ(large->decisions, small->decisions);
    ASSERT_EQ(large->decisions.size(), views::kSnapshotDecisionRows);
    EXPECT_EQ(large->decisions_total, 3300u);
    EXPECT_EQ(large->decisions_unprocessed, 3300u);
    size_t bodies = 0;
    for (const auto& r : large->decisions) bodies += r.body_text.has_value();
    EXPECT_EQ(bodies, views::kDecisionRowsWithBodies);
    const size_t small_bytes = reply_text(*small).value().size();
    const size_t large_bytes = reply_text(*large).value().size();
    // The 2,000 bytes leave room for figures that grow longer with the store. A single extra body
    // of 8,000 bytes would already exceed them.
    EXPECT_LT(large_bytes, small_bytes + 2000) << small_bytes << " bytes at 300 mails";
    // the window's bodies and rows, not the store, bound it
    EXPECT_LT(large_bytes, views::kDecisionRowsWithBodies * 8000 + views::kSnapshotDecisionRows * 2000);
}

// Paging on from the snapshot's last row, each page keyed on the last row read, reaches every mail stored
// when the snapshot was read once, in order, while new mail arrives between the pages (newer, and older
// mail a history pull brings, which the later pages reach too); the older rows come without bodies.
TEST_F(ServiceSnapshot, PagesFromTheWindowReachEveryRowOnceWhileMailArrives) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    constexpr int kMails = 700;
    store_snapshot_mails(store(), "event_", kMails, "2026-03-10T11:00:00Z");
    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    // The walk starts from the snapshot's own rows. They must not be empty, because the first page
    // is keyed on the last of them.
    std::vector<DecisionRowDto> rows = s->decisions;
    std::set<std::string> pulled;
    for (int round = 0;; ++round) {
        // New mail between the first pages: two newer than any row, and one older than any.
        if (round < 4) {
            store_snapshot_mails(store(), fmt::format("event_z{:02}_", round), 2, "2026-03-11T11:00:00Z");
            // A batch of one mail gets index 0, hence the fixed ending: round 2 stores
            // event_a02_00000. The four pulled mails all carry the same time, so the end of the
            // history also has rows that only a tie rule can order.
            pulled.insert(fmt::format("event_a{:02}_00000", round));
            store_snapshot_mails(store(), fmt::format("event_a{:02}_", round), 1, "2026-01-01T11:00:00Z");
        }
        // Keyed on an id and not on an offset: the two newer mails of a round push every older row
        // down by two, so an offset would return rows already read.
        auto page = app_->decision_page({.limit = 97, .after_id = rows.back().id});
        ASSERT_TRUE(page) << page.error().display();
        for (const auto& r : page->rows) EXPECT_FALSE(r.body_text.has_value()) << r.id;
        if (page->rows.empty()) break;
        // The new last row becomes the key of the next page. The rows are moved from here on, so
        // anything to be checked on the page itself has to come before this line.
        std::move(page->rows.begin(), page->rows.end(), std::back_inserter(rows));
        // Stops a walk that keeps returning rows. Thirty pages of 97 hold 2,910, far more than the
        // 704 mails it can meet.
        ASSERT_LT(round, 30) << "the pages never end";
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(seen.insert(rows[i].id).second) << "twice: " << rows[i].id;
        // Equal times are allowed, since mails here do share them; only a row newer than the one
        // before it breaks the order.
        if (i > 0) {
            EXPECT_GE(rows[i - 1].received_at, rows[i].received_at) << rows[i].id;
        }
        EXPECT_FALSE(rows[i].id.starts_with("event_z")) << "newer than the snapshot: its next read shows it";
    }
    for (int i = 0; i < kMails; ++i) EXPECT_TRUE(seen.contains(fmt::format("event_{:05}", i))) << i;
    for (const auto& id : pulled) EXPECT_TRUE(seen.contains(id)) << id;
    // Together with the checks above this rules out strays: 700 mails plus the 4 pulled make 704,
    // and each was seen once.
    EXPECT_EQ(rows.size(), kMails + pulled.size());
}

// A row names the memory its classification used however many audit entries were written since, the same
// in the snapshot, in a page and alone: each reads the audit of its own mail's classification.
TEST_F(ServiceSnapshot, ARowNamesTheMemoryItsClassificationUsedPastTheNewestAudit) {
    ASSERT_TRUE(store().upsert_mailbox_account(testing::mailbox("mailbox_c", "c@me.com")));
    store_snapshot_mails(store(), "event_", 3, "2026-03-10T11:00:00Z");
    ASSERT_TRUE(store().insert_memory_item(testing::memory_item("mem_used", core::MemoryKind::Project, "预算项目")));
    auto classified = testing::run("run_classify", core::HarnessTaskType::ClassifyImportance,
                                   core::HarnessRunStatus::Succeeded, "2026-03-10T11:01:00Z");
    classified.event_id = "event_00001";
    ASSERT_TRUE(store().insert_harness_run(classified));
    // A second run on the same mail, later than the classification and with another memory in its
    // audit entry. Taking the newest entry for the mail would give mem_other, so the row has to go
    // by the kind of run.
    auto other = testing::run("run_other", core::HarnessTaskType::ExtractAction, core::HarnessRunStatus::Succeeded,
                              "2026-03-10T11:02:00Z");
    other.event_id = "event_00001";
    ASSERT_TRUE(store().insert_harness_run(other));
    ASSERT_TRUE(store().append_audit_log(testing::audit(
        "audit_classify", "run_classify",
        {{"event_id", "event_00001"}, {"task_type", "classify_importance"}, {"used_memory_ids", {"mem_used"}}},
        core::AuditAction::HarnessRun, "2026-03-10T11:01:00Z")));
    ASSERT_TRUE(store().append_audit_log(testing::audit(
        "audit_other", "run_other",
        {{"event_id", "event_00001"}, {"task_type", "extract_action"}, {"used_memory_ids", {"mem_other"}}},
        core::AuditAction::HarnessRun, "2026-03-10T11:02:00Z")));
    // Writes 50 entries more than kRecentAuditEntries, all later than the classification's, so its
    // entry is no longer among the newest ones and can only be found through its own mail.
    for (uint64_t i = 0; i < views::kRecentAuditEntries + 50; ++i)
        ASSERT_TRUE(store().append_audit_log(testing::audit(fmt::format("audit_later_{}", i), "mailbox_c", {},
                                                            core::AuditAction::Connect, "2026-03-10T11:30:00Z")));

    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    auto page = app_->decision_page({.limit = 10});
    ASSERT_TRUE(page) << page.error().display();
    auto alone = app_->decision_row("event_00001");
    ASSERT_TRUE(alone) << alone.error().display();
    ASSERT_EQ(s->decisions.size(), 3u);
    ASSERT_EQ(page->rows.size(), 3u);
    // event_00001 and event_00002 share the time 10:59, so finding the first at index 1 also
    // depends on both lists ordering that tie the same way.
    for (const DecisionRowDto* row : {&s->decisions[1], &page->rows[1], &*alone}) {
        EXPECT_EQ(row->id, "event_00001");
        EXPECT_EQ(row->used_memory_ids, std::vector<std::string>{"mem_used"});
        EXPECT_EQ(row->used_memory, std::vector<std::string>{"预算项目"});
    }
    // The neighbouring mails have no classification run, so the memory must not spread to them.
    EXPECT_TRUE(s->decisions[0].used_memory_ids.empty());
    EXPECT_TRUE(page->rows[2].used_memory_ids.empty());
}

// Building the snapshot first gives every pending proposal its approval ask, so the asks the snapshot
// lists already hold it; the 20 newest AI runs come newest first.
TEST_F(ServiceSnapshot, PendingProposalsGetTheirAskAndTheNewestRunsAreListed) {
    core::RuleCandidateDraft draft;
    draft.predicate.sender = "boss@example.com";
    draft.source_utterance = "老板的邮件都要提醒我";
    draft.rationale = "r";
    auto candidate = core::RuleCandidate::from_draft("run_r", draft);
    ASSERT_TRUE(store().insert_rule_candidate(candidate));
    // The runs start one minute apart, from 10:00 to 10:24. The newest 20 of 25 are therefore
    // run_24 down to run_05, and the first five are left out.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(store().insert_harness_run(testing::run(fmt::format("run_{:02}", i), core::HarnessTaskType::ClassifyImportance,
                                                   core::HarnessRunStatus::Succeeded,
                                                   fmt::format("2026-03-10T10:{:02}:00Z", i))));

    auto s = app_->snapshot();
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->agent_asks.size(), 1u);
    // The origin holds the candidate's id, which ties the ask to this proposal and not merely to
    // some proposal.
    EXPECT_EQ(s->agent_asks[0].origin, core::AskOrigin(core::AskOrigin::Candidate{candidate.id}));
    ASSERT_EQ(s->recent_harness_runs.size(), 20u);
    EXPECT_EQ(s->recent_harness_runs.front().id, "run_24");
    EXPECT_EQ(s->recent_harness_runs.back().id, "run_05");

    // A second snapshot adds no second ask for the same proposal.
    auto again = app_->snapshot();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->agent_asks.size(), 1u);
}

}  // namespace
}  // namespace pellora::app
