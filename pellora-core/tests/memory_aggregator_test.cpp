/*
 * Tests how reactions to mail notifications turn into memory candidates: repeated ignoring
 * suggests a rule hint, consistent opening a preference. The aggregation tests fill a store with
 * notifications at fixed distances from kNow, run aggregate_notify_signals for that time and
 * compare the returned counts and the stored candidates. ListStore plays the database, records
 * what it was asked and fails on request; one test takes the same path over an in-memory
 * SqliteStorage. A run reads notifications first, then earlier candidates, and inserts last, so a
 * failed read must leave the later steps untouched.
 */
#include "memory_aggregator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "record_test_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::core {
namespace {

using namespace pellora::core::testing;

// The aggregator's three store operations over plain lists, with failures on demand. The store lists
// notifications newest first, as the real one does.
struct ListStore {
    std::vector<NotificationEvent> events;
    std::vector<MemoryCandidate> candidates;
    std::optional<Timestamp> asked_since;
    int candidate_reads = 0;
    std::optional<CoreError> events_error;
    std::optional<CoreError> candidates_error;
    std::optional<size_t> fail_insert_at;  // 0-based index of the insert that fails
    // Counts successful inserts only. With fail_insert_at at 1 the first insert passes and each
    // later one fails, since the count then stays at 1.
    size_t inserts = 0;

    CoreResult<std::vector<NotificationEvent>> list_notification_events_since(const Timestamp& since) {
        // Noted before the error check, as is candidate_reads below, so a failing call still shows
        // up.
        asked_since = since;
        if (events_error) return std::unexpected(*events_error);
        std::vector<NotificationEvent> out;
        for (const auto& e : events)
            if (e.shown_at >= since) out.push_back(e);
        // Sorts the copy, so events keeps the order of the add calls and tests can point at a row
        // by index. The oldest row of a group comes last in the result.
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.shown_at > b.shown_at; });
        return out;
    }
    // The pending candidates and those rejected since `since`, as the store's read gives them.
    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_pending_or_rejected_since(const Timestamp& since) {
        ++candidate_reads;
        if (candidates_error) return std::unexpected(*candidates_error);
        std::vector<MemoryCandidate> out;
        // A rejection is dated by its review, or by its creation when it has no review time.
        // Approved and expired candidates are never returned, so they cannot hold off a new one.
        for (const auto& c : candidates)
            if (c.status == MemoryCandidateStatus::Pending ||
                (c.status == MemoryCandidateStatus::Rejected && c.reviewed_at.value_or(c.created_at) >= since))
                out.push_back(c);
        return out;
    }
    CoreResult<void> insert_memory_candidate(const MemoryCandidate& c) {
        if (fail_insert_at && inserts == *fail_insert_at)
            return std::unexpected(CoreError::storage("disk full"));
        ++inserts;
        candidates.push_back(c);
        return {};
    }
};

const Timestamp kNow = ts("2024-06-30T12:00:00Z");

// `n` notifications of one sender, one hour apart going back from `newest_hours_ago` hours before now.
void add(ListStore& store, std::string mailbox, std::string sender,
         std::optional<NotificationUserAction> action, int n, int newest_hours_ago = 1) {
    // Runs on across stores and tests, so the ids depend on which tests ran before. That is why
    // tests compare with store.events[i].event_id and not with fixed strings.
    static int serial = 0;
    for (int i = 0; i < n; ++i) {
        NotificationEvent e;
        e.id = "notification_" + std::to_string(++serial);
        e.event_id = "event_" + std::to_string(serial);
        e.mailbox_id = mailbox;
        e.sender = sender;
        // The first row added is the newest and the last the oldest: with n = 5 and the default
        // start the rows lie 1 to 5 hours before kNow.
        e.shown_at = kNow.sub_seconds(3600 * (newest_hours_ago + i)).value();
        e.user_action = action;
        store.events.push_back(e);
    }
}

constexpr auto kOpened = NotificationUserAction::Opened;
constexpr auto kDismissed = NotificationUserAction::Dismissed;
constexpr auto kSnoozed = NotificationUserAction::Snoozed;
constexpr auto kTimeout = NotificationUserAction::Timeout;
constexpr std::optional<NotificationUserAction> kNoAnswer = std::nullopt;

// The expected values follow 0.55 plus 0.01 per answer up to 0.75, then the cap: 3 answers give
// 0.58, and 25 give 0.75 under a cap of 1 but 0.7 under a cap of 0.7. A negative cap gives 0, and
// NaN does not limit the result.
TEST(NotifySignalConfidence, StepsAndCap) {
    struct Case {
        size_t n;
        float cap;
        float expected;
    };
    const std::vector<Case> cases = {
        {3, 0.7f, 0.58f},  {5, 0.7f, 0.6f},  {10, 0.7f, 0.65f},
        {15, 0.7f, 0.7f},  {25, 0.7f, 0.7f}, {25, 1.0f, 0.75f},
        {25, 3.0f, 0.75f}, {5, -1.0f, 0.0f}, {25, std::numeric_limits<float>::quiet_NaN(), 0.75f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " cap=" << c.cap);
        EXPECT_FLOAT_EQ(notify_signal_confidence(c.n, c.cap), c.expected);
    }
}

// A suggestion needs enough answers of one sort and none against it: one opened among six
// dismissed, or one snoozed among five opened, blocks it. Unanswered rows do not block, but add
// nothing to the confidence either: 3 opened and 2 unanswered give 0.58, the value for 3. The
// default cap shows at 25 opened, 0.7 where 0.75 would be reached without it.
TEST(AggregateNotifySignals, CountsDecideTheSuggestion) {
    struct Expect {
        MemoryKind kind;
        std::string summary;
        float confidence;
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::optional<NotificationUserAction>, int>> answers;
        std::optional<Expect> expected;
    };
    const std::vector<Case> cases = {
        {"4 dismissed: below the minimum", {{kDismissed, 4}}, std::nullopt},
        {"5 dismissed",
         {{kDismissed, 5}},
         Expect{MemoryKind::RuleHint,
                "近 30 天内对此发件人的提醒被连续忽略 5 次（dismissed 5 + timeout 0）。", 0.6f}},
        {"3 dismissed, 2 timed out, 1 unanswered",
         {{kDismissed, 3}, {kTimeout, 2}, {kNoAnswer, 1}},
         Expect{MemoryKind::RuleHint,
                "近 30 天内对此发件人的提醒被连续忽略 5 次（dismissed 3 + timeout 2）。", 0.6f}},
        {"2 dismissed, 3 unanswered: too few ignored", {{kDismissed, 2}, {kNoAnswer, 3}}, std::nullopt},
        {"5 unanswered only", {{kNoAnswer, 5}}, std::nullopt},
        {"6 dismissed, 1 opened", {{kDismissed, 6}, {kOpened, 1}}, std::nullopt},
        {"5 timed out, 1 snoozed", {{kTimeout, 5}, {kSnoozed, 1}}, std::nullopt},
        {"5 opened",
         {{kOpened, 5}},
         Expect{MemoryKind::Preference, "近 30 天内对此发件人的提醒全部被立即打开（共 5 次）。", 0.6f}},
        {"3 opened, 2 unanswered",
         {{kOpened, 3}, {kNoAnswer, 2}},
         Expect{MemoryKind::Preference, "近 30 天内对此发件人的提醒全部被立即打开（共 3 次）。", 0.58f}},
        {"5 opened, 1 snoozed", {{kOpened, 5}, {kSnoozed, 1}}, std::nullopt},
        {"25 opened",
         {{kOpened, 25}},
         Expect{MemoryKind::Preference, "近 30 天内对此发件人的提醒全部被立即打开（共 25 次）。", 0.7f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListStore store;
        // Lays the sorts of answer end to end in time: 3 dismissed, 2 timed out and 1 unanswered
        // lie at hours 1-3, 4-5 and 6.
        int hours = 1;
        for (const auto& [action, n] : c.answers) {
            add(store, "mailbox_1", "Boss <boss@acme.com>", action, n, hours);
            hours += n;
        }
        auto counts = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
        ASSERT_TRUE(counts.has_value()) << counts.error().display();
        EXPECT_EQ(counts->groups, 1u);
        if (!c.expected) {
            EXPECT_EQ(counts->created, 0u);
            EXPECT_TRUE(store.candidates.empty());
            continue;
        }
        EXPECT_EQ(counts->created, 1u);
        ASSERT_EQ(store.candidates.size(), 1u);
        const auto& made = store.candidates[0];
        EXPECT_EQ(made.kind, c.expected->kind);
        EXPECT_EQ(made.summary, c.expected->summary);
        EXPECT_FLOAT_EQ(made.confidence, c.expected->confidence);
        EXPECT_EQ(made.status, MemoryCandidateStatus::Pending);
        EXPECT_EQ(made.created_by_run_id, "aggregator:notify_response_v1");
        if (c.expected->kind == MemoryKind::RuleHint) {
            EXPECT_EQ(made.title, "建议屏蔽 / 降权：Boss <boss@acme.com>");
            EXPECT_EQ(made.proposed_action, ProposedMemoryAction::CreateRuleHint);
        } else {
            EXPECT_EQ(made.title, "用户即时处理：Boss <boss@acme.com>");
            EXPECT_EQ(made.proposed_action, ProposedMemoryAction::Remember);
        }
    }
}

TEST(AggregateNotifySignals, WindowGroupsAndTheOldestEvent) {
    ListStore store;
    add(store, "mailbox_1", "a@x.com", kDismissed, 5);
    add(store, "mailbox_2", "a@x.com", kDismissed, 5);  // the same sender elsewhere: a group of its own
    add(store, "mailbox_1", "  ", kDismissed, 9);       // blank senders form no group
    add(store, "mailbox_1", "b@x.com", kOpened, 5);
    // 744 hours are 31 days, one more than the window. Had these rows counted, they would have
    // blocked the preference that the five opened ones earn.
    add(store, "mailbox_1", "b@x.com", kDismissed, 3, 24 * 31);  // outside the window: no effect

    auto counts = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);

    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    // Created comes first, then groups: three candidates from three groups, with the blank sender
    // in neither number.
    EXPECT_EQ(*counts, (NotifySignalCounts{3, 3}));
    EXPECT_EQ(store.asked_since, ts("2024-05-31T12:00:00Z"));
    ASSERT_EQ(store.candidates.size(), 3u);
    // Sorted by mailbox, then sender; each carries the oldest notification of its group in the window.
    EXPECT_EQ(store.candidates[0].title, "建议屏蔽 / 降权：a@x.com");
    // The five add calls made rows 0-4, 5-9, 10-18, 19-23 and 24-26, so 4, 9 and 23 are the last
    // and hence oldest rows of their groups. Rows 24-26 are older still but outside the window.
    EXPECT_EQ(store.candidates[0].event_id, store.events[4].event_id);
    EXPECT_EQ(store.candidates[1].title, "用户即时处理：b@x.com");
    EXPECT_EQ(store.candidates[1].event_id, store.events[23].event_id);
    EXPECT_EQ(store.candidates[2].title, "建议屏蔽 / 降权：a@x.com");
    EXPECT_EQ(store.candidates[2].event_id, store.events[9].event_id);
}

// Runs the same aggregator against real inserts and queries, so that ListStore's own filter and
// order are not the only evidence. ListStore merely builds the rows here.
TEST(AggregateNotifySignals, OverTheRealStore) {
    ListStore source;
    add(source, "mailbox_1", "a@x.com", kDismissed, 5);
    add(source, "mailbox_1", "b@x.com", kOpened, 2);  // too few answers for a candidate
    auto store = SqliteStorage::open_in_memory();
    ASSERT_TRUE(store.has_value()) << store.error().display();
    for (const auto& e : source.events) ASSERT_TRUE((*store)->insert_notification_event(e).has_value());

    auto counts = aggregate_notify_signals(**store, AggregatorConfig::default_config(), kNow);
    ASSERT_TRUE(counts.has_value()) << counts.error().display();
    EXPECT_EQ(counts->groups, 2u);
    EXPECT_EQ(counts->created, 1u);
    auto candidates = (*store)->list_memory_candidates();
    ASSERT_TRUE(candidates.has_value());
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_EQ((*candidates)[0].title, "建议屏蔽 / 降权：a@x.com");

    // The stored pending candidate holds off a second one on the next tick.
    auto again = aggregate_notify_signals(**store, AggregatorConfig::default_config(), kNow);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->created, 0u);
    EXPECT_EQ((*store)->list_memory_candidates()->size(), 1u);
}

// 960 hours are 40 days, so the window is empty and the run ends before the candidate read: with
// no group there is nothing an earlier candidate could hold off.
TEST(AggregateNotifySignals, NothingInTheWindowAsksForNoCandidates) {
    ListStore store;
    add(store, "mailbox_1", "a@x.com", kDismissed, 5, 24 * 40);
    auto counts = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts, (NotifySignalCounts{0, 0}));
    EXPECT_EQ(store.candidate_reads, 0);
}

// How far the cut-off can move before a row the run read leaves the window: the oldest notification, or
// an older rejection (its review, else its creation); a pending or approved candidate does not bound it.
TEST(AggregateNotifySignals, InputsAreKeptUntilTheOldestRowLeavesTheWindow) {
    // With no row to bound it, a run reports this end of the time range: its outcome does not
    // change merely because time passes.
    const Timestamp latest = Timestamp::from_unix(Timestamp::kMaxUnixSeconds, 999999999).value();
    const auto hours_ago = [](int h) { return kNow.sub_seconds(3600 * h).value(); };
    const auto candidate = [](MemoryCandidateStatus status, Timestamp created,
                              std::optional<Timestamp> reviewed) {
        MemoryCandidate c;
        c.status = status;
        c.created_at = created;
        c.reviewed_at = reviewed;
        return c;
    };
    struct Case {
        std::string name;
        int notifications;  // one hour apart, the newest an hour ago
        std::vector<MemoryCandidate> candidates;
        Timestamp kept_until;
    };
    // The answer is the earlier of the oldest notification and the oldest rejection. Five rows
    // reach back 5 hours, so a rejection reviewed 9 hours ago moves it to 9, though it was created
    // 100 hours ago. In the first case the rejection from 2 hours ago has no effect, as candidates
    // are not read when the window is empty.
    const std::vector<Case> cases = {
        {"nothing in the window",
         0,
         {candidate(MemoryCandidateStatus::Rejected, hours_ago(2), std::nullopt)},
         latest},
        {"the oldest notification", 5, {}, hours_ago(5)},
        {"a rejection reviewed before it",
         5,
         {candidate(MemoryCandidateStatus::Rejected, hours_ago(100), hours_ago(9))},
         hours_ago(9)},
        {"a rejection never reviewed: its creation",
         5,
         {candidate(MemoryCandidateStatus::Rejected, hours_ago(7), std::nullopt)},
         hours_ago(7)},
        {"pending and approved ones do not count",
         5,
         {candidate(MemoryCandidateStatus::Pending, hours_ago(600), std::nullopt),
          candidate(MemoryCandidateStatus::Approved, hours_ago(600), hours_ago(600))},
         hours_ago(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListStore store;
        add(store, "mailbox_1", "a@x.com", kDismissed, c.notifications);
        store.candidates = c.candidates;
        Timestamp kept;
        ASSERT_TRUE(aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow, &kept));
        EXPECT_EQ(kept, c.kept_until);
    }
}

TEST(AggregateNotifySignals, EarlierCandidatesHoldOffANewOne) {
    auto existing = [](MemoryKind kind, MemoryCandidateStatus status, std::string creator, std::string title,
                       std::optional<Timestamp> reviewed_at = std::nullopt) {
        MemoryCandidate c;
        c.id = "memcand_old";
        c.kind = kind;
        c.title = std::move(title);
        c.status = status;
        c.created_by_run_id = std::move(creator);
        // Lies just inside the window, which opens on 2024-05-31 at 12:00, so the rejection
        // reviewed on 2024-05-20 is let go by its review time alone.
        c.created_at = ts("2024-06-01T00:00:00Z");
        c.reviewed_at = reviewed_at;
        return c;
    };
    const std::string v1 = "aggregator:notify_response_v1";
    const std::string title = "建议屏蔽 / 降权：a@x.com";
    using S = MemoryCandidateStatus;
    struct Case {
        std::string name;
        MemoryCandidate candidate;
        bool proposed_again;
    };
    const std::vector<Case> cases = {
        {"pending", existing(MemoryKind::RuleHint, S::Pending, v1, title), false},
        {"pending from another version",
         existing(MemoryKind::RuleHint, S::Pending, "aggregator:notify_response_v0", title), false},
        {"pending of the other kind",
         existing(MemoryKind::Preference, S::Pending, v1, "用户即时处理：a@x.com"), true},
        {"pending from another creator", existing(MemoryKind::RuleHint, S::Pending, "run_123", title), true},
        {"pending for another sender",
         existing(MemoryKind::RuleHint, S::Pending, v1, "建议屏蔽 / 降权：b@x.com"), true},
        {"approved", existing(MemoryKind::RuleHint, S::Approved, v1, title, ts("2024-06-20T00:00:00Z")),
         true},
        {"rejected inside the window",
         existing(MemoryKind::RuleHint, S::Rejected, v1, title, ts("2024-06-20T00:00:00Z")), false},
        {"rejected before the window",
         existing(MemoryKind::RuleHint, S::Rejected, v1, title, ts("2024-05-20T00:00:00Z")), true},
        {"expired", existing(MemoryKind::RuleHint, S::Expired, v1, title, ts("2024-06-20T00:00:00Z")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListStore store;
        add(store, "mailbox_1", "a@x.com", kDismissed, 5);
        store.candidates = {c.candidate};
        auto counts = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->created, c.proposed_again ? 1u : 0u);
        EXPECT_EQ(store.candidates.size(), c.proposed_again ? 2u : 1u);
    }
}

// Same data and time twice: the second run creates nothing because of the candidate the first one
// inserted, but it still counts the group.
TEST(AggregateNotifySignals, TheNextRunFindsItsOwnCandidatePending) {
    ListStore store;
    add(store, "mailbox_1", "a@x.com", kOpened, 5);
    ASSERT_EQ(aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow)->created, 1u);
    auto again = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (NotifySignalCounts{0, 1}));
}

// Each block breaks one step of the run. The store's error comes back unchanged, and the counters
// or the list show how far the run got.
TEST(AggregateNotifySignals, StoreFailures) {
    {
        ListStore store;
        add(store, "mailbox_1", "a@x.com", kOpened, 5);
        store.events_error = CoreError::storage("locked");
        auto r = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError::storage("locked"));
        EXPECT_EQ(store.candidate_reads, 0);
    }
    {
        ListStore store;
        add(store, "mailbox_1", "a@x.com", kOpened, 5);
        store.candidates_error = CoreError::storage("corrupt");
        auto r = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError::storage("corrupt"));
        EXPECT_EQ(store.inserts, 0u);
    }
    {
        ListStore store;
        add(store, "mailbox_1", "a@x.com", kOpened, 5);
        add(store, "mailbox_1", "b@x.com", kOpened, 5);
        add(store, "mailbox_1", "c@x.com", kOpened, 5);
        store.fail_insert_at = 1;
        auto r = aggregate_notify_signals(store, AggregatorConfig::default_config(), kNow);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError::storage("disk full"));
        ASSERT_EQ(store.candidates.size(), 1u);  // the first insert stays
        EXPECT_EQ(store.candidates[0].title, "用户即时处理：a@x.com");
    }
}

// A window that leads outside the time range gives the nearest end of that range instead of an
// error.
TEST(NotifySignalCutoff, OutOfRangeWindows) {
    AggregatorConfig config;
    EXPECT_EQ(notify_signal_cutoff(config, kNow), ts("2024-05-31T12:00:00Z"));
    config.window_days = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(notify_signal_cutoff(config, kNow), ts("0000-01-01T00:00:00Z"));
    // 4000000 days are about 10950 years. Their seconds fit 64 bits with ease and only the date is
    // out of range, while the maximum above already overflows when turned into seconds.
    config.window_days = 4000000;
    EXPECT_EQ(notify_signal_cutoff(config, kNow), ts("0000-01-01T00:00:00Z"));
    // A negative window moves the cut-off past now, here by one day. The lowest value runs off in
    // the same direction and ends at the last representable time.
    config.window_days = -1;
    EXPECT_EQ(notify_signal_cutoff(config, kNow), ts("2024-07-01T12:00:00Z"));
    config.window_days = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(notify_signal_cutoff(config, kNow), ts("9999-12-31T23:59:59.999999999Z"));
}

}  // namespace
}  // namespace pellora::core
