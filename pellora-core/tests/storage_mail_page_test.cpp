// Pages of mail events from the store: filters, the text search through the full-text index, counts
// and order over every stored mail, not only the newest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

constexpr size_t kMails = 1500;

// Every test starts from the same 1500 mails: the suite stores them once, in a file each test's store
// opens a copy of.
class MailPages : public StoreTest {
protected:
    MailPages() : StoreTest(suite_dir->path() / "mail.sqlite3") {}

    static void SetUpTestSuite() {
        suite_dir = std::make_unique<TempDir>();
        auto store = open_store(suite_dir->path() / "mail.sqlite3");
        // The clock a test's store has once open.
        time::ScopedClock clock_guard{std::make_shared<FakeClock>(ts("2025-03-01T08:30:00Z"))};
        store_the_mails(*store);
    }
    static void TearDownTestSuite() { suite_dir.reset(); }

    void SetUp() override {
        all = ok(store->list_mail_events_without_bodies());
        ASSERT_EQ(all.size(), kMails);
    }

    static void store_the_mails(SqliteStorage& store) {
        const Timestamp base = ts("2025-03-01T08:00:00Z");
        const MailDecision decisions[] = {MailDecision::Normal, MailDecision::Important, MailDecision::Ignored,
                                          MailDecision::Protected, MailDecision::Pending};
        ok(store.write_batch([&]() -> CoreResult<void> {
            for (size_t i = 0; i < kMails; ++i) {
                // Every tenth mail shares its receive time with the one before: the order then follows
                // the order of storing.
                const int64_t minutes = static_cast<int64_t>(i - (i % 10 == 9 ? 1 : 0));
                MailEvent e = mail("e" + std::to_string(i), i % 3 == 0 ? "mb2" : "mb1", std::to_string(i), std::nullopt,
                                   base.add_seconds(-minutes * 60).value(), "Budget review #" + std::to_string(i),
                                   i % 7 == 0 ? "Newsletter <digest@news.example.com>" : "alice@example.com");
                e.decision = decisions[i % 5];
                e.body_preview = i % 2 ? std::optional<std::string>("请确认预算表 preview " + std::to_string(i))
                                       : std::nullopt;
                e.body_text = "whole body " + std::to_string(i);
                e.body_html = "<p>html</p>";
                if (i % 11 == 0) e.ai_summary = "summary with 50%_off";
                if (i == 1400) e.subject = "Zebra QUOKKA expedition";
                if (i == 1401) e.subject = "Été rÉsumÉ #1401";
                if (auto r = store.insert_mail_event(e); !r) return r;
            }
            return {};
        }));
    }

    // What the page must hold: the listing's order, filtered, then the offset and limit.
    MailEventPage expected(const MailEventPageQuery& q) const {
        const auto terms = mail_page_search_terms(q.search);
        const auto after = q.after_id ? std::ranges::find(all, *q.after_id, &MailEvent::id) : all.end();
        MailEventPage page;
        uint64_t skipped = 0;
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!mail_event_in_page_query(*it, q, terms, mailboxes_in_page_search(accounts, terms))) continue;
            ++page.total;
            if (page.events.size() >= std::min<uint64_t>(q.limit, 500)) continue;
            if (after != all.end() ? it <= after : skipped++ < q.offset) continue;
            page.events.push_back(*it);
        }
        return page;
    }

    static inline std::unique_ptr<TempDir> suite_dir;
    std::vector<MailEvent> all;
    std::vector<MailboxAccount> accounts;
};

TEST_F(MailPages, EveryFilterAndSearchReachesEveryStoredMailWithItsCount) {
    using D = MailDecision;
    struct Case {
        std::string name;
        MailEventPageQuery query;
        uint64_t total;
    };
    const std::vector<Case> cases = {
        {"the first page", {.limit = 50}, kMails},
        {"a page past the newest thousand", {.offset = 1200, .limit = 100}, kMails},
        {"the last, short page", {.offset = 1480, .limit = 50}, kMails},
        {"past the end", {.offset = 5000, .limit = 50}, kMails},
        {"no rows asked for", {.limit = 0}, kMails},
        {"more than a page allows", {.limit = 5000}, kMails},
        {"one decision", {.decisions = std::vector{D::Ignored}, .offset = 250, .limit = 40}, kMails / 5},
        {"the inbox's decisions",
         {.decisions = std::vector{D::Protected, D::Important, D::Normal, D::Pending}, .offset = 1100, .limit = 100},
         kMails - kMails / 5},
        {"no decision at all", {.decisions = std::vector<D>{}, .limit = 10}, 0},
        {"one mailbox", {.mailbox_id = "mb2", .offset = 450, .limit = 100}, kMails / 3},
        {"a mailbox nobody has", {.mailbox_id = "nope", .limit = 10}, 0},
        // Three or more characters go through the trigram index; case is ignored.
        {"a word in the subject only an old mail has", {.search = "quokka", .limit = 10}, 1},
        {"a phrase of two words", {.search = " ZEBRA quokka ", .limit = 10}, 1},
        {"words that are apart", {.search = "zebra expedition", .limit = 10}, 0},
        {"a sender word, filtered by mailbox",
         {.mailbox_id = "mb1", .search = "digest@news", .offset = 30, .limit = 100},
         143},
        {"a CJK term in the preview", {.search = "确认预算", .offset = 600, .limit = 100}, kMails / 2},
        // The index folds case beyond ASCII as well; the LIKE test keeps the scan's matches only.
        {"letters beyond ASCII", {.search = "RÉSUMÉ", .limit = 10}, 1},
        {"letters beyond ASCII in another case", {.search = "été", .limit = 10}, 0},
        {"a term with a wildcard in the index's reach", {.search = "%_off", .offset = 10, .limit = 100}, 137},
        // Shorter terms are found by a scan; LIKE wildcards are taken literally.
        {"a two-character term", {.search = "#7", .limit = 100}, 111},  // #7, #7x and #7xx
        {"a percent sign and an underscore", {.search = "50%_off", .offset = 100, .limit = 100}, 137},
        {"a bare underscore", {.search = "_", .limit = 10}, 137},
        {"blank text is no filter", {.search = "  \t ", .offset = 1490, .limit = 50}, kMails},
        // A page that names the mail before it starts right after that mail; the offset is not used.
        {"after a mail deep in the list", {.offset = 7, .limit = 100, .after_id = "e1200"}, kMails},
        {"after the last mail", {.limit = 100, .after_id = "e1499"}, kMails},
        {"after a mail of a filtered list",
         {.decisions = std::vector{D::Protected, D::Important, D::Normal, D::Pending}, .limit = 100, .after_id = "e903"},
         kMails - kMails / 5},
        {"after a mail the filter leaves out", {.mailbox_id = "mb2", .limit = 60, .after_id = "e1000"}, kMails / 3},
        {"a gone mail names no place: the offset serves", {.offset = 5, .limit = 10, .after_id = "gone"}, kMails},
        {"a common term after a mail", {.search = "budget", .limit = 100, .after_id = "e700"}, kMails - 2},
        {"a common term in one mailbox after a mail",
         {.mailbox_id = "mb2", .search = "review", .limit = 50, .after_id = "e300"},
         kMails / 3},  // e1401 only by its preview
        {"a rare term after a mail newer than its one match", {.search = "quokka", .limit = 10, .after_id = "e10"}, 1},
        {"a rare term after its one match", {.search = "quokka", .limit = 10, .after_id = "e1400"}, 1},
        {"a rare term filtered by decision",
         {.decisions = std::vector{D::Normal}, .search = "zebra", .limit = 10},
         1},
        {"a two-character term after a mail", {.search = "#7", .limit = 20, .after_id = "e75"}, 111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailEventPage page = ok(store->list_mail_event_page(c.query));
        const MailEventPage want = expected(c.query);
        EXPECT_EQ(page.total, want.total);
        EXPECT_EQ(ids(page.events), ids(want.events));
        EXPECT_EQ(page.total, c.total);
    }
    EXPECT_EQ(ids(ok(store->list_mail_event_page({.search = "quokka", .limit = 10})).events),
              std::vector<std::string>{"e1400"});
    // A NUL would end the full-text query's text: such a term is no error, it goes through the scan.
    EXPECT_TRUE(store->list_mail_event_page({.search = std::string("quo\0kka", 7), .limit = 10}));
}

// The address of a mail's mailbox, shown on its row, is searched as its text is: every mail of a mailbox
// whose address holds the text, beside the mail whose own text does.
TEST_F(MailPages, TheSearchFindsTheMailOfAMailboxByItsAddress) {
    for (const auto& [id, email] : {std::pair{"mb1", "Alice.Work@Corp.example"}, std::pair{"mb2", "ops@team.example"}}) {
        MailboxAccount a = MailboxAccount::create(MailProvider::Imap, email, "me", MailAuthType::Password, std::nullopt);
        a.id = id;
        ok(store->upsert_mailbox_account(a));
        accounts.push_back(a);
    }
    using D = MailDecision;
    struct Case {
        std::string name;
        MailEventPageQuery query;
        uint64_t total;
    };
    const std::vector<Case> cases = {
        {"one mailbox's address", {.search = "TEAM.example", .offset = 20, .limit = 100}, kMails / 3},
        // All of mb1, and of mb2 the mail from alice (not the newsletters, every seventh).
        {"an address and the text of other mail", {.search = "alice", .limit = 100}, kMails - 72},
        {"an address under a decision filter",
         {.decisions = std::vector{D::Ignored}, .search = "ops@", .limit = 50, .after_id = "e30"},
         kMails / 15},
        {"an address of another mailbox than asked for", {.mailbox_id = "mb1", .search = "team.example", .limit = 10}, 0},
        {"a part of both addresses", {.search = ".example", .limit = 10}, kMails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailEventPage page = ok(store->list_mail_event_page(c.query));
        const MailEventPage want = expected(c.query);
        EXPECT_EQ(page.total, want.total);
        EXPECT_EQ(ids(page.events), ids(want.events));
        EXPECT_EQ(page.total, c.total);
        EXPECT_EQ(ok(store->CoreStorage::list_mail_event_page(c.query)).total, c.total);
    }
}

// A row's rule source, shown on it, is searched as its text is: the page finds the mail the per-row rule
// finds, over every kind of reason and, for a missing or blank reason, the privacy level's label; with
// few distinct reasons and with more than are looked up one by one.
TEST_F(MailPages, TheSearchFindsTheMailByItsRuleSource) {
    using D = MailDecision;
    using P = PrivacyLevel;
    struct Source {
        std::optional<std::string> reason;
        PrivacyLevel level;
    };
    const std::vector<Source> sources = {
        {"matched rule rule_vip", P::S1Rules},
        {"  matched rule rule_vip\t", P::S3MailHeader},
        {" matched rule ", P::S1Rules},  // trimmed, no rule name follows: shown as it is
        {"no allow rule matched", P::S3MailHeader},
        {"未发现重要性信号", P::S4MailBody},
        {"AI 判定：客户催促报价，需今日回复", P::S4MailBody},
        {"AI 判定：例行通知", P::C2CloudBody},
        {std::string("AI 判定\0 加急", 17), P::S4MailBody},  // a NUL cuts nothing off
        {std::nullopt, P::S0Settings},
        {std::nullopt, P::S1Rules},
        {"", P::S5Attachment},
        {" \t ", P::C1CloudHeader},
        {std::nullopt, P::C3CloudAttachment},
    };
    const Timestamp at = ts("2024-01-01T00:00:00Z");
    const auto add = [&](const std::string& id, size_t n, const std::optional<std::string>& reason, PrivacyLevel level) {
        MailEvent e = mail(id, n % 2 ? "mb2" : "mb1", id, std::nullopt, at.add_seconds(-int64_t(n) * 60).value(),
                           "Plain note", "carol@example.com");
        e.decision = n % 3 ? D::Normal : D::Ignored;
        e.decision_reason = reason;
        e.privacy_level = level;
        ok(store->insert_mail_event(e));
    };
    size_t n = 0;
    for (size_t s = 0; s < sources.size(); ++s)
        for (size_t k = 0; k < 3; ++k, ++n) add(fmt::format("src{}-{}", s, k), n, sources[s].reason, sources[s].level);
    all = ok(store->list_mail_events_without_bodies());

    struct Case {
        std::string name;
        MailEventPageQuery query;
        uint64_t total;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const MailEventPage page = ok(store->list_mail_event_page(c.query));
            const MailEventPage want = expected(c.query);
            EXPECT_EQ(page.total, want.total);
            EXPECT_EQ(ids(page.events), ids(want.events));
            EXPECT_EQ(page.total, c.total);
            EXPECT_EQ(ok(store->CoreStorage::list_mail_event_page(c.query)).total, c.total);
        }
    };
    check({
        {"a rule's name", {.search = "RULE_VIP", .limit = 100}, 6},
        {"a rule as shown", {.search = "规则 rule_vip", .limit = 100}, 6},
        {"a rule as stored is not shown", {.search = "matched rule rule_vip", .limit = 100}, 0},
        {"a bare rule reason as it is", {.search = "matched rule", .limit = 100}, 3},
        {"no rule matched, as shown", {.search = "未匹配规则", .limit = 100}, 3},
        {"no rule matched, as stored", {.search = "no allow", .limit = 100}, 0},
        {"every source naming rules", {.search = "规则", .limit = 100}, 12},  // two rules, no match, "S1 规则"
        {"no signal, as shown", {.search = "未发现重要信号", .limit = 100}, 3},
        {"no signal, as stored", {.search = "重要性信号", .limit = 100}, 0},
        {"the AI's reasons", {.search = "ai 判定", .limit = 100}, 9},
        {"a word after a NUL", {.search = "加急", .limit = 100}, 3},
        {"a word of one AI reason", {.search = "需今日回复", .limit = 100}, 3},
        {"a privacy label", {.search = "s0 设置", .limit = 100}, 3},
        {"the labels of two cloud levels", {.search = "云端", .limit = 100}, 6},
        // Every fixture mail has no reason at "S3 邮件头"; a blank reason at "C1 云端邮件头" adds three.
        {"a label most mail shows", {.search = "邮件头", .offset = 1400, .limit = 200}, kMails + 3},
        {"a label under a decision filter", {.decisions = std::vector{D::Normal}, .search = "附件", .limit = 10}, 4},
        {"a reason in one mailbox after a mail",
         {.mailbox_id = "mb2", .search = "ai 判定", .limit = 10, .after_id = "src5-1"},
         5},
        {"a label nobody's mail has", {.search = "s2 记忆", .limit = 10}, 0},
    });

    // Reasons the AI writes for each mail: more distinct reasons than are looked up one by one.
    for (size_t i = 0; i < 300; ++i, ++n) add(fmt::format("ai{}", i), n, fmt::format("AI 判定：第{}封需跟进", i), P::S4MailBody);
    all = ok(store->list_mail_events_without_bodies());
    check({
        {"one of many AI reasons", {.search = "第123封", .limit = 10}, 1},
        {"every AI reason", {.search = "AI 判定", .offset = 250, .limit = 100}, 309},
        {"a rule among many reasons", {.search = "rule_vip", .limit = 100}, 6},
        {"a label among many reasons", {.search = "c3 云端附件", .limit = 100}, 3},
    });
}

// A NUL inside a mail's text cuts nothing off: what follows it is found as the per-row rule finds it,
// through the index, through its LIKE test (letters beyond ASCII) and through the scan (short terms).
TEST_F(MailPages, ANulInsideTheTextCutsNothingOffTheSearch) {
    const std::string nul("\0", 1);
    const Timestamp at = ts("2024-06-01T00:00:00Z");
    struct Field {
        std::string name;
        std::function<void(MailEvent&, const std::string&)> put;
    };
    const std::vector<Field> fields = {
        {"subject", [](MailEvent& e, const std::string& t) { e.subject = t; }},
        {"sender", [](MailEvent& e, const std::string& t) { e.sender = t; }},
        {"preview", [](MailEvent& e, const std::string& t) { e.body_preview = t; }},
    };
    for (size_t i = 0; i < fields.size(); ++i) {
        MailEvent e = mail("nul-" + fields[i].name, "mb1", std::to_string(8000 + i), std::nullopt,
                           at.add_seconds(-int64_t(i)).value(), "plain", "plain@example.com");
        fields[i].put(e, "hello" + nul + " Invoice Due soon · Résumé qz");
        ok(store->insert_mail_event(e));
    }
    all = ok(store->list_mail_events_without_bodies());
    for (const std::string term : {"invoice due", "INVOICE", "résumé", "qz"}) {
        SCOPED_TRACE(term);
        const MailEventPageQuery q{.search = term, .limit = 10};
        const MailEventPage page = ok(store->list_mail_event_page(q));
        EXPECT_EQ(ids(page.events), (std::vector<std::string>{"nul-subject", "nul-sender", "nul-preview"}));
        EXPECT_EQ(page.total, 3u);
        EXPECT_EQ(ids(page.events), ids(expected(q).events));
    }
}

TEST_F(MailPages, RowsComeWithoutBodiesAsTheListingGivesThemAndInItsOrder) {
    const MailEventPage page = ok(store->list_mail_event_page({.offset = 1000, .limit = 500}));
    ASSERT_EQ(page.events.size(), 500u);
    for (size_t i = 0; i < page.events.size(); ++i) EXPECT_EQ(page.events[i], all[1000 + i]) << i;
    EXPECT_FALSE(page.events[0].body_html.has_value());
    // Equal receive times keep the order of storing: e1009 was stored after e1008 at the same time.
    const auto at = [&](std::string_view id) {
        return std::ranges::find(page.events, id, &MailEvent::id) - page.events.begin();
    };
    EXPECT_EQ(at("e1009"), at("e1008") + 1);
}

TEST_F(MailPages, AVisitSeesEveryMailOnceWithoutBodies) {
    std::set<std::string> seen;
    size_t visits = 0;
    bool bodies = false;
    ok(store->visit_mail_events_without_bodies([&](const MailEvent& e) {
        ++visits;
        seen.insert(e.id);
        bodies = bodies || e.body_html.has_value();
    }));
    EXPECT_EQ(visits, kMails);
    EXPECT_EQ(seen.size(), kMails);
    EXPECT_FALSE(bodies);
}

// The keys of the mail without any body, as a refetch needs them: the same mail the events themselves
// name, whichever column holds their bodies, and only of the mailbox asked for.
TEST_F(MailPages, TheMailWithoutBodiesAreFoundByTheirKeysAlone) {
    const Timestamp at = ts("2024-01-01T00:00:00Z");
    struct Shape {
        std::string id;
        std::string mailbox;
        std::optional<std::string> text, preview;
        bool image;
        std::optional<uint32_t> validity;
    };
    const std::vector<Shape> shapes = {
        {"bare", "mb1", std::nullopt, std::nullopt, false, 7u},
        {"bare-no-validity", "mb1", std::nullopt, std::nullopt, false, std::nullopt},
        {"bare-other-mailbox", "mb2", std::nullopt, std::nullopt, false, 7u},
        {"empty-text", "mb1", "", std::nullopt, false, 7u},
        {"preview-only", "mb1", std::nullopt, "预览", false, 7u},
        {"image-only", "mb1", std::nullopt, std::nullopt, true, 7u},
        {"stored-whole-with-image", "mb1", std::nullopt, std::nullopt, true, 7u},
        {"stored-whole-bare", "mb1", std::nullopt, std::nullopt, false, 9u},
    };
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        MailEvent e = mail(s.id, s.mailbox, std::to_string(9000 + i), std::nullopt, at.add_seconds(-60 * int64_t(i)).value());
        e.body_text = s.text;
        e.body_preview = s.preview;
        e.uid_validity = s.validity;
        if (s.image) e.body_images.push_back({"img", std::nullopt, "image/png", "AA=="});
        ok(store->insert_mail_event(e));
    }
    // Rows as an older writer left them: the whole event in the payload.
    raw.exec("UPDATE mail_event SET payload = json_set(payload, '$.body_images', "
             "json('[{\"id\":\"img\",\"mime_type\":\"image/png\",\"data_base64\":\"AA==\"}]')), "
             "bodies = NULL WHERE id = 'stored-whole-with-image'");
    raw.exec("UPDATE mail_event SET payload = json_remove(payload, '$.body_images'), bodies = NULL "
             "WHERE id = 'stored-whole-bare'");

    const auto sorted = [](std::vector<MailBodyGap> v) {
        std::ranges::sort(v, {}, &MailBodyGap::id);
        return v;
    };
    for (const std::string mailbox : {"mb1", "mb2", "nope"}) {
        SCOPED_TRACE(mailbox);
        EXPECT_EQ(sorted(ok(store->list_mail_events_lacking_bodies(mailbox))),
                  sorted(ok(store->CoreStorage::list_mail_events_lacking_bodies(mailbox))));
    }
    EXPECT_EQ(sorted(ok(store->list_mail_events_lacking_bodies("mb1"))),
              (std::vector<MailBodyGap>{{"bare", "9000", 7u},
                                        {"bare-no-validity", "9001", std::nullopt},
                                        {"stored-whole-bare", "9007", 9u}}));
}

}  // namespace
}  // namespace pellora::core
