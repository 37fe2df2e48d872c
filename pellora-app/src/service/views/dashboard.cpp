/*
 * Turns stored records, day tallies and ready-made totals into dashboard figures: period
 * summaries, AI usage, trend series and ranked breakdowns. Callers fill a sources struct, and
 * where it carries counts or totals these generally replace a walk over the raw records; mail
 * tallies are read when no events are given. Days and months are UTC calendar ones, matched either
 * by timestamp or by the date text of a tally. AI usage has to be worked out before the period
 * summaries, which read its month and cumulative parts from the sources. The functions ending in
 * `_since` give the oldest moment a caller needs to load for these calculations.
 */
#include "service/views/dashboard.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "service/views/rules.hpp"
#include "text.hpp"

namespace pellora::app::dashboard {

namespace {

// These spans are in seconds. kYear is 365 days, so a step back across 29 February lands one
// calendar day later than the same date: 1 March 2024 goes to 2 March 2023.
constexpr int64_t kDay = 86400;
constexpr int64_t kSevenDays = 604800;
constexpr int64_t kThirtyDays = 2592000;
constexpr int64_t kYear = 31536000;
constexpr uint64_t kMicrosPerCent = 10000;
constexpr size_t kTopItems = 5;
constexpr size_t kBreakdownItems = 8;

using core::Timestamp;

// Days since the Unix epoch, rounded down rather than towards zero. Second 0 and second 86399 are
// day 0, while second -1 gives -((1 + 86399) / 86400) = -1; plain division would put it in day 0
// too.
int64_t day_index(Timestamp t) {
    const int64_t s = t.unix_seconds();
    return s >= 0 ? s / kDay : -((-s + kDay - 1) / kDay);
}

// Equality takes in the year as well as the month, so March of one year does not match March of
// the next.
struct YearMonth {
    int32_t year;
    uint32_t month;
    friend bool operator==(const YearMonth&, const YearMonth&) = default;
};

YearMonth year_month(Timestamp t) {
    const core::CivilTime c = t.civil();
    return {c.year, c.month};
}

YearMonth previous_month(YearMonth m) { return m.month == 1 ? YearMonth{m.year - 1, 12} : YearMonth{m.year, m.month - 1}; }

// `t` moved by `seconds`, held at the ends of the representable range.
Timestamp shifted(Timestamp t, int64_t seconds) {
    // add_seconds yields nothing when the result cannot be represented; the sign of the move then
    // tells which end of the range to hold at.
    if (auto r = t.add_seconds(seconds)) return *r;
    auto edge = Timestamp::from_unix(seconds < 0 ? Timestamp::kMinUnixSeconds : Timestamp::kMaxUnixSeconds);
    return edge ? *edge : t;
}

// An empty denominator gives 0 instead of NaN, so a rate of 0 can mean either no successes or
// nothing to measure.
float rate(uint64_t x, uint64_t y) { return y == 0 ? 0.0f : static_cast<float>(x) / static_cast<float>(y); }

// Relative change as a fraction: 150 against 100 gives 0.5, 50 against 100 gives -0.5. Growth from
// zero has no ratio and is reported as 1, and zero against zero as 0. Both counts become floats
// before the subtraction, since an unsigned difference would wrap on a decrease.
float delta(uint64_t current, uint64_t previous) {
    if (previous > 0) return (static_cast<float>(current) - static_cast<float>(previous)) / static_cast<float>(previous);
    return current > 0 ? 1.0f : 0.0f;
}

// Compares against the room left before adding, so the sum stops at UINT64_MAX instead of
// wrapping. tier_figures reads that largest value as the sign that a total has lost its excess.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The start is preferred and the finish stands in for it. A run with neither has no time, and
// callers leave it out of dated figures; compare period_time, which places such a run at `now`.
std::optional<Timestamp> settled_time(const core::HarnessRun& run) {
    return run.started_at ? run.started_at : run.finished_at;
}

// A run without a start counts as happening now, even when it has a finish time, so it falls into
// the current day and month.
Timestamp period_time(const core::HarnessRun& run, Timestamp now) { return run.started_at.value_or(now); }

// Success and failure rates are taken over settled runs, so a run in another status weighs on
// neither side.
bool settled(const core::HarnessRun& run) {
    return run.status == core::HarnessRunStatus::Succeeded || run.status == core::HarnessRunStatus::Failed;
}

// Either sign is enough: a privacy level of mail body or attachment, or a recorded time of AI
// processing. The day tallies carry the matching answer as a flag.
bool ai_touched(const core::MailEvent& e) {
    return e.privacy_level == core::PrivacyLevel::S4MailBody || e.privacy_level == core::PrivacyLevel::S5Attachment ||
           e.ai_processed_at.has_value();
}

// Mail kept from the AI: ignored or protected without the AI having read it (mail the AI itself put
// aside was read).
bool kept_from_ai(core::MailDecision d, bool ai_touched) {
    return (d == core::MailDecision::Ignored || d == core::MailDecision::Protected) && !ai_touched;
}

// The UTC date as the day tallies write it, and a month as their first seven characters.
std::string day_text(Timestamp t) {
    // Leading zeros keep the width fixed, so for four-digit years text order is date order.
    // comparison depends on this when it tests `t.day <= year_ago_day`, and the month tests depend
    // on the first seven characters.
    const core::CivilTime c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}
std::string month_text(YearMonth m) { return fmt::format("{:04}-{:02}", m.year, m.month); }

// The sources' mail as day tallies: the events' own when given, else the tallies given.
std::vector<core::MailDayTally> mail_days(const DashboardSources& s) {
    // The two sources are alternatives and are not added together, so mail covered by both the
    // events and the tallies is counted once.
    if (!s.events.empty()) return core::mail_day_tallies_of(s.events);
    return {s.mail_days.begin(), s.mail_days.end()};
}

// The same by the day each mail was taken in.
std::vector<core::MailDayTally> scan_days(const DashboardSources& s) {
    if (!s.events.empty()) return core::mail_scan_day_tallies_of(s.events);
    return {s.scan_days.begin(), s.scan_days.end()};
}

// Hands back a reference into the caller's struct, so adding through it updates `by_tier`
// directly. A tier other than Capable lands in `fast`.
AiUsageTierDto& tier_of(AiUsageByTierDto& by_tier, core::ModelTier tier) {
    return tier == core::ModelTier::Capable ? by_tier.capable : by_tier.fast;
}

uint64_t tier_cost(const AiUsageByTierDto& by_tier) { return sat_add(by_tier.capable.cost_micros, by_tier.fast.cost_micros); }

// Tokens, cost, cache savings and routing counts of the runs `keep` accepts.
template <class Keep>
AiUsagePeriodDto usage_of(std::span<const core::HarnessRun> runs, Keep keep) {
    // Sums saturate, so a very large history stays at the top value rather than wrapping to a
    // small one. The tokens and cost go to the tier the run used, while savings and routing counts
    // are kept for both tiers together.
    AiUsagePeriodDto p;
    for (const auto& run : runs) {
        if (!keep(run)) continue;
        const core::HarnessRunCost& c = run.cost;
        AiUsageTierDto& t = tier_of(p.by_tier, c.tier_used);
        t.uncached_in = sat_add(t.uncached_in, c.input_tokens_uncached);
        t.cache_read = sat_add(t.cache_read, c.input_tokens_cache_read);
        t.cache_write = sat_add(t.cache_write, c.input_tokens_cache_write);
        t.output = sat_add(t.output, c.output_tokens);
        t.cost_micros = sat_add(t.cost_micros, c.price_micros);
        // Degrading and escalating are independent marks, so one run can add to both counts.
        if (c.degraded_from_tier) ++p.degraded_runs;
        if (c.escalated_from_run_id) ++p.escalated_runs;
        p.cache_savings_micros = sat_add(p.cache_savings_micros, core::harness_run_cache_savings_micros(c));
    }
    return p;
}

// The same over every run, from their totals.
AiUsagePeriodDto usage_of_totals(const core::HarnessRunTotals& totals) {
    AiUsagePeriodDto p;
    // Each tier appears once in this list, which is why its own fields can be assigned below,
    // while the routing counts and savings shared by both tiers have to be added up.
    for (auto [tier, from] : {std::pair{core::ModelTier::Capable, &totals.capable},
                              std::pair{core::ModelTier::Fast, &totals.fast}}) {
        AiUsageTierDto& t = tier_of(p.by_tier, tier);
        t.uncached_in = from->input_tokens_uncached;
        t.cache_read = from->input_tokens_cache_read;
        t.cache_write = from->input_tokens_cache_write;
        t.output = from->output_tokens;
        t.cost_micros = from->price_micros;
        p.degraded_runs = sat_add(p.degraded_runs, from->degraded);
        p.escalated_runs = sat_add(p.escalated_runs, from->escalated);
        p.cache_savings_micros = sat_add(p.cache_savings_micros, from->cache_savings_micros);
    }
    return p;
}

// Prefers the readable value of the rule's effective predicate and falls back to the stored
// pattern when there is none to show.
std::string rule_label(const core::MailRule& rule) {
    auto value = views::predicate_display_value(rule.effective_predicate(), {});
    return value ? std::move(*value) : rule.pattern;
}

// T is deduced from the argument, which therefore has to be a std::span<const T> already; a vector
// needs an explicit conversion first.
template <class T, class Pred>
uint64_t count_if(std::span<const T> items, Pred pred) {
    return static_cast<uint64_t>(std::count_if(items.begin(), items.end(), pred));
}

// Items by value descending; equal values by id, so the order does not depend on hash-map iteration.
std::vector<DashboardTopItemDto> ranked(std::vector<DashboardTopItemDto> items, size_t keep) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.value != b.value ? a.value > b.value : a.id < b.id;
    });
    // The cut comes after the sort, so what is dropped are the lowest values. At a tie on the
    // edge, the smaller id stays.
    if (items.size() > keep) items.resize(keep);
    return items;
}

// `mail` is the period's mail by the day it counts under; whether mail of a year ago is stored goes by
// the day received (`received`).
DashboardComparisonDto comparison(DashboardRange range, const DashboardSources& s,
                                  std::span<const core::MailDayTally> mail, std::span<const core::MailDayTally> received,
                                  Timestamp now, const PrivacyGuardMetrics& privacy, uint64_t rule_hits, uint64_t cost) {
    DashboardComparisonDto c;
    // Worked out before the early return below, so the Total range also learns whether mail at
    // least a year old is stored.
    const std::string year_ago_day = day_text(shifted(now, -kYear));
    c.has_year_ago_mail =
        std::ranges::any_of(received, [&](const core::MailDayTally& t) { return t.day <= year_ago_day; });
    // Total has no earlier period to compare with, so the remaining counts and ratios keep their
    // defaults.
    if (range == DashboardRange::Total) {
        c.previous_label = "无上一周期";
        return c;
    }
    if (range == DashboardRange::Today) {
        c.previous_label = "昨日";
    } else {
        const YearMonth prev = previous_month(year_month(now));
        c.previous_label = fmt::format("{:04}-{:02}", prev.year, prev.month);
    }
    // Two ways of matching the earlier period are needed: rule hits and runs carry timestamps and
    // use this test, while mail comes as day tallies and is compared by date text below.
    const auto in_previous = [&](Timestamp t) { return in_previous_dashboard_range(t, range, now); };
    uint64_t year_ago = 0;
    const std::string previous_period =
        range == DashboardRange::Today ? day_text(shifted(now, -kDay)) : month_text(previous_month(year_month(now)));
    const YearMonth now_month = year_month(now);
    // Today looks at the day 365 days back, Month at the same month number one year earlier. On 10
    // June 2025 these are `2024-06-10` and `2024-06`.
    const std::string year_ago_period = range == DashboardRange::Today
                                            ? day_text(shifted(now, -kYear))
                                            : month_text(YearMonth{now_month.year - 1, now_month.month});
    // Cuts the tally's date to the length of the period text: ten characters for a whole date,
    // seven for `2025-06`. The result views `t.day`, so it may be used only while that tally is
    // alive.
    const auto period_of = [&](const core::MailDayTally& t) {
        return std::string_view(t.day).substr(0, range == DashboardRange::Today ? 10 : 7);
    };
    // The previous and year-ago counts apply no metric filter beyond the period itself, so they
    // are comparable with `privacy.scanned`; the untouched count uses the same kept_from_ai test
    // as the current period.
    for (const auto& t : mail) {
        if (period_of(t) == previous_period) {
            c.previous_scanned += t.mails;
            if (kept_from_ai(t.decision, t.ai_touched)) c.previous_ai_untouched += t.mails;
        }
        if (period_of(t) == year_ago_period) year_ago += t.mails;
    }
    // Needs the raw hits back to the start of the previous month, which is why
    // dashboard_rule_hits_since reaches that far.
    c.previous_rule_hits = count_if(s.rule_hits, [&](const auto& h) { return in_previous(h.hit_at); });
    // Dated by settled_time, so a run with neither start nor finish adds no cost to the previous
    // period.
    for (const auto& run : s.runs)
        if (auto t = settled_time(run); t && in_previous(*t))
            c.previous_cost_micros = sat_add(c.previous_cost_micros, run.cost.price_micros);
    // The current figures passed in must be final by now. For Month, a month still running is set
    // against whole earlier months, so the ratios tend to be low in its first days.
    c.scanned_delta_ratio = delta(privacy.scanned, c.previous_scanned);
    c.ai_untouched_delta_ratio = delta(privacy.ai_untouched, c.previous_ai_untouched);
    c.rule_hits_delta_ratio = delta(rule_hits, c.previous_rule_hits);
    c.cost_delta_ratio = delta(cost, c.previous_cost_micros);
    c.year_over_year_scanned_delta_ratio = delta(privacy.scanned, year_ago);
    c.year_ago_scanned = year_ago;
    return c;
}

// Combines figures with different windows. Harness and notification success follow `range`;
// degraded runs, reviews and wakeups cover the last seven days; accounts and assignments are
// judged by their present state.
SystemHealthMetrics system_health(const DashboardSources& s, Timestamp now, DashboardRange range) {
    SystemHealthMetrics h;
    const uint64_t accounts = s.accounts.size();
    uint64_t delay_sum = 0;
    for (const auto& a : s.accounts) {
        // The most recent update over all accounts serves as the last sync; with no accounts it
        // stays unset.
        if (!h.last_sync_at || a.updated_at > *h.last_sync_at) h.last_sync_at = a.updated_at;
        // An account updated after `now` would give a negative delay, which the unsigned cast
        // would turn into a huge number, so it is held at 0 first.
        delay_sum = sat_add(delay_sum, static_cast<uint64_t>(std::max<int64_t>(now.seconds_since(a.updated_at), 0)));
    }
    h.mailbox_success_rate =
        rate(count_if(s.accounts, [](const auto& a) { return a.status == core::MailboxStatus::Connected; }), accounts);
    // Whole seconds, rounded down: delays of 10 and 25 average to 17. The test for zero accounts
    // prevents a division by zero.
    h.average_sync_delay_seconds = accounts == 0 ? 0 : delay_sum / accounts;

    uint64_t succeeded = 0, settled_runs = 0, review_failed = 0, reviews = 0;
    const Timestamp week_ago = shifted(now, -kSevenDays);
    // With all-time totals at hand the success rate is taken from them. The loop over runs below
    // still has to happen for the seven-day figures, and there this flag keeps those runs from
    // being counted a second time.
    const bool from_totals = range == DashboardRange::Total && s.run_totals;
    if (from_totals)
        for (const auto* t : {&s.run_totals->capable, &s.run_totals->fast}) {
            settled_runs = sat_add(settled_runs, sat_add(t->succeeded, t->failed));
            succeeded = sat_add(succeeded, t->succeeded);
        }
    for (const auto& run : s.runs) {
        if (!from_totals && in_dashboard_range(period_time(run, now), range, now) && settled(run)) {
            ++settled_runs;
            if (run.status == core::HarnessRunStatus::Succeeded) ++succeeded;
        }
        // Any status counts here, and period_time makes a run without a start count as recent. The
        // review figures below are stricter: the run must be settled and have a time of its own.
        if (run.cost.degraded_from_tier && period_time(run, now) >= week_ago) ++h.degraded_runs_recent;
        const bool review = run.task_type == core::HarnessTaskType::ReviewActiveItems ||
                            run.task_type == core::HarnessTaskType::ReviewSenderPattern ||
                            run.task_type == core::HarnessTaskType::ReviewFocusProject;
        // Failure is measured over settled reviews of the last seven days: 2 failed of 8 gives
        // 0.25.
        if (auto t = settled_time(run); review && settled(run) && t && *t >= week_ago) {
            ++reviews;
            if (run.status == core::HarnessRunStatus::Failed) ++review_failed;
        }
    }
    h.harness_success_rate = rate(succeeded, settled_runs);
    h.review_failure_rate = rate(review_failed, reviews);

    uint64_t reminders = 0, sent = 0;
    // Ready counts are grouped by status and have no date, so they can answer for Total alone; the
    // other ranges have to look at each reminder's scheduled time.
    if (range == DashboardRange::Total && s.reminder_counts) {
        for (const auto& [status, n] : *s.reminder_counts) {
            reminders += n;
            if (status == core::ReminderStatus::Sent) sent += n;
        }
    } else {
        for (const auto& r : s.reminders)
            if (in_dashboard_range(r.scheduled_at, range, now)) {
                ++reminders;
                if (r.status == core::ReminderStatus::Sent) ++sent;
            }
    }
    // The denominator holds reminders of every status in range, including those not sent yet, so 6
    // sent of 8 scheduled gives 0.75.
    h.notify_success_rate = rate(sent, reminders);

    uint64_t backstops = 0, backstops_fired = 0;
    // Holds views of target ids owned by the sources, so no id is copied; the set must not outlive
    // them.
    std::unordered_set<std::string_view> waiting_assignments;
    for (const auto& w : s.wakeups) {
        // Has to come before the test on `fired_at`: a pending wakeup that has not fired is
        // skipped there and would otherwise be missing from the set, making its assignment look as
        // if nothing were waiting for it.
        if (w.target_kind == core::WakeupTargetKind::Assignment && w.status == core::WakeupStatus::Pending)
            waiting_assignments.insert(w.target_id);
        if (!w.fired_at || *w.fired_at < week_ago) continue;
        // A wakeup that fired with an error still fired and is counted here, whereas the backstop
        // success below accepts a plain Fired only.
        if (w.status == core::WakeupStatus::Fired || w.status == core::WakeupStatus::FiredWithError)
            ++h.wakeup_fire_count_7d;
        if (w.status == core::WakeupStatus::Superseded && w.last_error == "catch_up_collapsed")
            ++h.catch_up_collapsed_count;
        // The denominator takes each backstop with a fire time in the window, whatever its status.
        // Three such wakeups, one of them FiredWithError, give a success rate of 2/3 if the others
        // are Fired.
        if (w.kind == core::WakeupKind::BackstopSweep) {
            ++backstops;
            if (w.status == core::WakeupStatus::Fired) ++backstops_fired;
        }
    }
    h.backstop_success_rate = rate(backstops_fired, backstops);
    // Runs after the wakeup loop because it needs the complete set: an active assignment counts as
    // missing when no pending wakeup points at it.
    h.active_assignment_missing_wakeups = count_if(s.assignments, [&](const core::UserAssignment& a) {
        return a.status == core::AssignmentStatus::Active && !waiting_assignments.contains(a.id);
    });
    return h;
}

NotifyResponseMetrics notify_response(const DashboardSources& s, Timestamp now, DashboardRange range) {
    NotifyResponseMetrics n;
    // Opening counts as engagement; dismissing and timing out both count as ignoring. A sender can
    // appear in both maps, and snoozed or pending notifications put a sender in neither.
    std::unordered_map<std::string, uint64_t> engaged, ignored;
    // `count` notifications of `sender` with `action`.
    const auto add = [&](const std::string& sender, std::optional<core::NotificationUserAction> action,
                         uint64_t count) {
        // Counted before the action is looked at, so `shown` includes pending and snoozed ones and
        // the three rates need not add up to 1. With 10 shown, 4 opened, 2 dismissed, 1 timed out
        // and 3 pending, they are 0.4, 0.2 and 0.1.
        n.shown += count;
        if (!action) {
            n.pending += count;
            return;
        }
        switch (*action) {
            case core::NotificationUserAction::Opened:
                n.opened += count;
                engaged[sender] += count;
                break;
            case core::NotificationUserAction::Dismissed:
                n.dismissed += count;
                ignored[sender] += count;
                break;
            case core::NotificationUserAction::Snoozed: n.snoozed += count; break;
            case core::NotificationUserAction::Timeout:
                n.timeout += count;
                ignored[sender] += count;
                break;
        }
    };
    // The grouped counts carry no time, so they replace the events for Total alone. A group adds
    // its whole `shown` number, a single event adds 1.
    if (range == DashboardRange::Total && s.notification_counts) {
        for (const auto& c : *s.notification_counts) add(c.sender, c.action, c.shown);
    } else {
        for (const auto& e : s.notifications)
            if (in_dashboard_range(e.shown_at, range, now)) add(e.sender, e.user_action, 1);
    }
    n.open_rate = rate(n.opened, n.shown);
    n.dismiss_rate = rate(n.dismissed, n.shown);
    n.timeout_rate = rate(n.timeout, n.shown);
    n.top_engaged_senders = top_sender_items(engaged);
    n.top_ignored_senders = top_sender_items(ignored);
    return n;
}

}  // namespace

// Today means the same UTC date, not the last 24 hours: at 00:01 a time two minutes earlier is
// already out. Total accepts every time, including one after `now`.
bool in_dashboard_range(Timestamp t, DashboardRange range, Timestamp now) {
    switch (range) {
        case DashboardRange::Today: return day_index(t) == day_index(now);
        case DashboardRange::Month: return year_month(t) == year_month(now);
        case DashboardRange::Total: break;
    }
    return true;
}

// The counterpart for the period just before. Month goes by the calendar, so in January it matches
// December of the year before; Total has no predecessor and matches nothing.
bool in_previous_dashboard_range(Timestamp t, DashboardRange range, Timestamp now) {
    switch (range) {
        case DashboardRange::Today: return day_index(t) == day_index(shifted(now, -kDay));
        case DashboardRange::Month: return year_month(t) == previous_month(year_month(now));
        case DashboardRange::Total: break;
    }
    return false;
}

// The sender serves as both id and label. Senders with equal counts are ordered by their text
// through `ranked`, which keeps the list steady between calls.
std::vector<DashboardTopItemDto> top_sender_items(const std::unordered_map<std::string, uint64_t>& counts) {
    std::vector<DashboardTopItemDto> items;
    items.reserve(counts.size());
    for (const auto& [sender, count] : counts) items.push_back({sender, sender, count});
    return ranked(std::move(items), kTopItems);
}

// The sections are filled in a fixed order because later ones read earlier results: rates need the
// finished mail counts, the average cost needs `privacy.scanned`, and the comparison needs mail,
// rule hits and cost. `now` is read once so that one summary does not mix two days when midnight
// passes.
DashboardPeriodDto dashboard_period(std::string label, DashboardRange range, const DashboardSources& s) {
    const Timestamp now = core::time::now();
    const auto in_range = [&](Timestamp t) { return in_dashboard_range(t, range, now); };
    DashboardPeriodDto p;
    p.label = std::move(label);

    // Privacy guard and AI efficiency over the mail scanned (taken in) in range: a history pull scans
    // today mail sent long ago, and the day's figures say what the program did today. The total is every
    // mail, whichever day it counts under.
    PrivacyGuardMetrics& privacy = p.privacy;
    uint64_t processed = 0;
    // Both groupings are kept: the period's figures use `mail`, while the comparison also needs
    // the received days to tell whether year-old mail is stored.
    const std::vector<core::MailDayTally> received = mail_days(s);
    const std::vector<core::MailDayTally> mail = range == DashboardRange::Total ? received : scan_days(s);
    const std::string today = day_text(now);
    // The same choice as in_dashboard_range, made on date text because a tally has no time of day.
    const auto day_in_range = [&](std::string_view day) {
        switch (range) {
            case DashboardRange::Today: return day == today;
            case DashboardRange::Month: return day.substr(0, 7) == std::string_view(today).substr(0, 7);
            case DashboardRange::Total: break;
        }
        return true;
    };
    // A tally stands for many mails that share a day, a decision and flags, so its whole count is
    // added. The categories overlap: ignored mail that the AI read counts as blocked and as
    // touched, but not as untouched.
    for (const auto& t : mail) {
        if (!day_in_range(t.day)) continue;
        privacy.scanned += t.mails;
        if (t.decision == core::MailDecision::Ignored) privacy.blocked += t.mails;
        if (t.decision == core::MailDecision::Protected) privacy.protected_ += t.mails;
        if (t.decision == core::MailDecision::Important) p.ai_efficiency.important += t.mails;
        if (t.ai_touched) privacy.ai_touched += t.mails;
        if (t.processed) processed += t.mails;
        if (kept_from_ai(t.decision, t.ai_touched)) privacy.ai_untouched += t.mails;
    }
    // Based on untouched mail, not on blocked mail. Of 100 scanned with 30 ignored, 10 of them
    // read by the AI, and 5 protected unread, 25 are untouched and the rate is 0.25.
    privacy.interception_rate = rate(privacy.ai_untouched, privacy.scanned);

    p.ai_efficiency.generated_todos = count_if(s.memory_items, [&](const core::MemoryItem& m) {
        return m.kind == core::MemoryKind::Todo && in_range(m.created_at);
    });
    // Looks at the present status together with the creation time, so a candidate leaves this
    // figure once it is decided, even though it was created in the period.
    p.ai_efficiency.pending_candidates =
        count_if(s.memory_candidates,
                 [&](const auto& c) { return c.status == core::MemoryCandidateStatus::Pending && in_range(c.created_at); }) +
        count_if(s.rule_candidates,
                 [&](const auto& c) { return c.status == core::RuleCandidateStatus::Pending && in_range(c.created_at); });
    p.ai_efficiency.automation_rate = rate(processed, privacy.scanned);

    // AI synthesis, whatever the range.
    const Timestamp week_ago = shifted(now, -kSevenDays);
    const Timestamp month_ago = shifted(now, -kThirtyDays);
    AiSynthesisMetrics& synthesis = p.ai_synthesis;
    // A supplied count wins even when it is 0; the lines themselves matter only when no count was
    // given.
    synthesis.active_thread_lines = s.active_thread_lines.value_or(
        count_if(s.thread_lines, [](const auto& l) { return l.state == core::ThreadLineState::Active; }));
    synthesis.pending_decision_items =
        count_if(s.decision_items, [](const auto& d) { return d.status == core::DecisionStatus::Pending; });
    uint64_t syntheses = 0, synthesised = 0;
    // Success over the last seven days, from settled synthesis runs that have a time. A run still
    // under way does not lower the rate.
    for (const auto& run : s.runs) {
        if (run.task_type != core::HarnessTaskType::SynthesizeThreadLine || !settled(run)) continue;
        if (auto t = settled_time(run); t && *t >= week_ago) {
            ++syntheses;
            if (run.status == core::HarnessRunStatus::Succeeded) ++synthesised;
        }
    }
    synthesis.thread_success_rate_7d = rate(synthesised, syntheses);
    uint64_t recent_items = 0, resolved = 0;
    for (const auto& d : s.decision_items)
        if (d.created_at >= month_ago) {
            // The window goes by creation, not by the moment of the decision: an item created 40
            // days ago and resolved today is in neither count.
            ++recent_items;
            if (d.status == core::DecisionStatus::Resolved) ++resolved;
        }
    synthesis.decision_response_rate_30d = rate(resolved, recent_items);

    // Memory loop.
    MemoryLoopMetrics& memory = p.memory_loop;
    memory.active_memory =
        count_if(s.memory_items, [](const auto& m) { return m.status == core::MemoryStatus::Active; });
    memory.retrieve_hit_rate = s.memory_metrics.retrieve_hit_rate;
    memory.average_retrieved_memory = s.memory_metrics.average_retrieved_memory;
    memory.candidates_approved = s.memory_metrics.candidates_approved;
    memory.candidates_rejected = s.memory_metrics.candidates_rejected;
    memory.candidates_expired = s.memory_metrics.candidates_expired;
    // Pointers into the source items let the sort move addresses instead of whole records. They
    // hold for this call, as the sources are not changed.
    std::vector<const core::MemoryItem*> used;
    for (const auto& m : s.memory_items)
        if (m.last_used_at) used.push_back(&m);
    // Both dereferences are valid because items without a last use were not collected. Items used
    // at the same moment keep their source order.
    std::stable_sort(used.begin(), used.end(), [](const auto* a, const auto* b) { return *a->last_used_at > *b->last_used_at; });
    for (size_t i = 0; i < used.size() && i < kTopItems; ++i) {
        const core::MemoryItem& m = *used[i];
        // The list of source events decides the number. When it is empty, the single source id
        // counts as one source unless it is `manual`: a hand-made item shows 0, an item with three
        // listed events shows 3.
        uint64_t sources = m.source_event_ids.size();
        if (sources == 0 && m.source_event_id != "manual") sources = 1;
        memory.top_memory.push_back({m.id, m.title, sources});
    }

    // AI cost.
    AiCostMetrics cost;
    // Today's usage is added up here from the runs. Month and Total are copied from `s.ai_usage`,
    // so the caller must have filled that in beforehand.
    AiUsagePeriodDto usage;
    switch (range) {
        case DashboardRange::Today:
            usage = usage_of(s.runs, [&](const auto& run) { return in_range(period_time(run, now)); });
            break;
        case DashboardRange::Month: usage = s.ai_usage.current_month; break;
        case DashboardRange::Total: usage = s.ai_usage.cumulative; break;
    }
    cost.by_tier = usage.by_tier;
    cost.cache_savings_micros = usage.cache_savings_micros;
    cost.degraded_runs = usage.degraded_runs;
    cost.escalated_runs = usage.escalated_runs;
    // Whole micros, rounded down: 1000 micros over 3 mails is 333. The cost and the mail count
    // come from the same range, and a period without mail gives 0.
    cost.average_cost_per_mail_micros = privacy.scanned == 0 ? 0 : tier_cost(cost.by_tier) / privacy.scanned;
    cost.estimated_rows = s.ai_usage.estimated_rows;

    // Rule authoring.
    RuleAuthoringMetrics& rules = p.rule_authoring;
    rules.rule_count = s.rules.size();
    // Hits per rule over everything supplied, whatever the range, for the ranking further down.
    // The keys view ids held by the sources.
    std::unordered_map<std::string_view, uint64_t> hits_by_rule;
    for (const auto& h : s.rule_hits) {
        // With totals present they supply the ranking instead, and counting the hits here as well
        // would double them. The period and 30-day counts still need the dated hits.
        if (!s.rule_hit_totals) ++hits_by_rule[h.rule_id];
        if (in_range(h.hit_at)) ++rules.rule_hits;
        if (h.hit_at >= month_ago) ++rules.rule_hits_30d;
    }
    if (s.rule_hit_totals) {
        uint64_t all = 0;
        for (const auto& [id, n] : *s.rule_hit_totals) {
            hits_by_rule[id] += n;
            all = sat_add(all, n);
        }
        // Assigned rather than added: the loop above has already counted the supplied hits, and
        // the totals include hits older than those may reach.
        if (range == DashboardRange::Total) rules.rule_hits = all;
    }
    rules.nl_rule_count = count_if(s.rules, [](const auto& r) { return r.source_utterance.has_value(); });
    rules.nl_rule_ratio = rate(rules.nl_rule_count, rules.rule_count);
    // Candidates are chosen by creation time and sorted by the status they have now, so a decision
    // made later moves a candidate between these counts without changing its period.
    for (const auto& c : s.rule_candidates) {
        if (!in_range(c.created_at)) continue;
        switch (c.status) {
            case core::RuleCandidateStatus::Pending: ++rules.candidates_pending; break;
            case core::RuleCandidateStatus::Approved: ++rules.candidates_approved; break;
            case core::RuleCandidateStatus::Edited: ++rules.candidates_edited; break;
            case core::RuleCandidateStatus::Rejected: ++rules.candidates_rejected; break;
            case core::RuleCandidateStatus::Expired: ++rules.candidates_expired; break;
        }
    }
    std::vector<DashboardTopItemDto> top_rules;
    top_rules.reserve(s.rules.size());
    // Walks the rules, not the hits, so a rule without hits is listed with 0 and hits of a rule
    // that is not among the sources do not appear.
    for (const auto& r : s.rules) {
        auto it = hits_by_rule.find(r.id);
        top_rules.push_back({r.id, rule_label(r), it != hits_by_rule.end() ? it->second : 0});
    }
    // Rules with equal hits keep the order of `s.rules`; this differs from `ranked`, which settles
    // ties by id.
    std::stable_sort(top_rules.begin(), top_rules.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
    if (top_rules.size() > kTopItems) top_rules.resize(kTopItems);
    rules.top_rules = std::move(top_rules);

    p.system_health = system_health(s, now, range);
    p.notify_response = notify_response(s, now, range);
    // Must stay ahead of the next line, which moves `cost` away. It also relies on the mail and
    // rule-hit figures being complete.
    p.comparison = comparison(range, s, mail, received, now, privacy, rules.rule_hits, tier_cost(cost.by_tier));
    p.ai_cost = std::move(cost);
    return p;
}

// Each period is built on its own from the same sources and reads the clock itself. The update
// time is taken last, when the three are finished.
DashboardOverviewDto dashboard_overview_from_storage(const DashboardSources& sources) {
    DashboardOverviewDto o;
    o.period_today = dashboard_period("今日", DashboardRange::Today, sources);
    o.period_month = dashboard_period(format_utc(core::time::now(), "%Y-%m"), DashboardRange::Month, sources);
    o.period_total = dashboard_period("总计", DashboardRange::Total, sources);
    o.last_updated_at = core::time::now();
    return o;
}

namespace {

// `runs` holds every run, or, with `beyond` given, the window of ai_usage_from_storage's second form.
AiUsageDto ai_usage_of(std::span<const core::AuditLog> audit, std::span<const core::HarnessRun> runs,
                       const HarnessRunsBeyondWindow* beyond) {
    const Timestamp now = core::time::now();
    const core::CivilTime c = now.civil();
    // The month begins at midnight UTC on its first day. Should that moment not be representable,
    // `now` takes its place as the lower bound.
    auto month_start = Timestamp::from_civil({c.year, c.month, 1, 0, 0, 0, 0});
    const Timestamp first = month_start ? *month_start : now;

    AiUsageDto u;
    // `runs` must reach back to the start of the month even when it is just a window, because this
    // figure is always added up from the runs.
    u.current_month = usage_of(runs, [&](const auto& run) { return period_time(run, now) >= first; });
    u.current_month.period_label = format_utc(now, "%Y-%m");
    // A window does not hold the whole history, so the cumulative usage then comes from the
    // totals; without a window every run is accepted.
    u.cumulative = beyond ? usage_of_totals(beyond->totals) : usage_of(runs, [](const auto&) { return true; });
    u.cumulative.period_label = "总计";

    // Finds the latest time among the runs. The newest started run handed over in `beyond` also
    // takes part, since it may lie outside the window.
    std::optional<Timestamp> last;
    for (const auto& run : runs)
        if (auto t = settled_time(run); t && (!last || *t > *last)) last = t;
    if (beyond && beyond->newest_started)
        if (auto t = settled_time(*beyond->newest_started); t && (!last || *t > *last)) last = t;
    // The audit log is a fallback for when no run has a time at all; a later AI call in the log
    // does not override a dated run. If that finds nothing either, `last_call_at` is left unset.
    if (!last)
        for (const auto& log : audit)
            if (log.action == core::AuditAction::AiCall && (!last || log.created_at > *last)) last = log.created_at;
    if (last) u.last_call_at = format_utc(*last, "%m-%d %H:%M");

    u.estimated_rows =
        beyond ? sat_add(beyond->totals.capable.estimated, beyond->totals.fast.estimated)
               : count_if(runs, [](const auto& r) { return r.cost.usage_source == core::UsageSource::Estimated; });
    u.period_label = "本月";
    const auto& cap = u.cumulative.by_tier.capable;
    const auto& fast = u.cumulative.by_tier.fast;
    // Input covers uncached, cache-read and cache-write tokens of both tiers, each sum saturating.
    // Uncached 100, read 50 and write 10 in one tier count as 160.
    u.input_tokens = sat_add(sat_add(sat_add(cap.uncached_in, cap.cache_read), sat_add(cap.cache_write, fast.uncached_in)),
                             sat_add(fast.cache_read, fast.cache_write));
    u.output_tokens = sat_add(cap.output, fast.output);
    u.total_tokens = sat_add(u.input_tokens, u.output_tokens);
    u.token_limit = 0;
    // Whole cents, with the remainder dropped: 25999 micros give 2.
    u.estimated_cost_cents = tier_cost(u.cumulative.by_tier) / kMicrosPerCent;
    return u;
}

}  // namespace

// Expects the full run history, as the cumulative figures are summed from `runs` alone.
AiUsageDto ai_usage_from_storage(std::span<const core::AuditLog> audit, std::span<const core::HarnessRun> runs) {
    return ai_usage_of(audit, runs, nullptr);
}

// For callers that load recent runs only: the month comes from `window`, the all-time figures from
// the totals in `beyond`.
AiUsageDto ai_usage_from_storage(std::span<const core::AuditLog> audit, std::span<const core::HarnessRun> window,
                                 const HarnessRunsBeyondWindow& beyond) {
    return ai_usage_of(audit, window, &beyond);
}

DashboardStats dashboard_stats_from_storage(std::span<const core::MailEvent> events,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidate> memory_candidates) {
    return DashboardStats::from_records(events, memory_items, memory_candidates, core::time::now());
}

DashboardStats dashboard_stats_from_tallies(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailDayTally> scan_days,
                                            std::span<const core::MailEvent> recent,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidateCount> memory_candidates) {
    return DashboardStats::from_tallies(days, scan_days, recent, memory_items, memory_candidates, core::time::now());
}

namespace {

// Midnight UTC at the start of the month; a month outside the representable range gives a default
// Timestamp.
Timestamp first_of(YearMonth m) {
    core::CivilTime start;
    start.year = m.year;
    start.month = m.month;
    start.day = 1;
    return Timestamp::from_civil(start).value_or(Timestamp{});
}

}  // namespace

// Serves two readers: the previous month in the comparison and the 30-day hit count. On 15 June
// the start of May is the earlier bound, but on 1 March 2025 thirty days back is 30 January,
// before the start of February, so the minimum is needed.
Timestamp dashboard_rule_hits_since(Timestamp now) {
    return std::min(first_of(previous_month(year_month(now))), shifted(now, -kThirtyDays));
}

Timestamp dashboard_month_start(Timestamp now) { return first_of(year_month(now)); }

// The comparison's previous-month cost needs the same reach, and the seven-day run figures fall
// inside it.
Timestamp dashboard_runs_since(Timestamp now) { return dashboard_rule_hits_since(now); }

// The same bound as `month_ago` in dashboard_period, which rates the decisions on items created in
// the last thirty days.
Timestamp dashboard_decision_items_since(Timestamp now) { return shifted(now, -kThirtyDays); }

// On 15 June 2025 this gives 1 June 2024, which covers the whole year-ago month of the Month
// comparison and the single day of the Today comparison.
Timestamp dashboard_mail_days_since(Timestamp now) {
    const YearMonth m = year_month(now);
    return std::min(first_of(YearMonth{m.year - 1, m.month}), shifted(now, -kYear));
}

// ---------------------------------------------------------------------------------------------------
// Trend

namespace {

// What the mail metrics look at, of one event or one day tally.
struct MailFacts {
    core::MailDecision decision;
    bool ai_touched;
};
// With both shapes reduced to the same facts, one metric test serves events and tallies, and the
// two paths cannot drift apart.
MailFacts facts_of(const core::MailEvent& e) { return {e.decision, ai_touched(e)}; }
MailFacts facts_of(const core::MailDayTally& t) { return {t.decision, t.ai_touched}; }

// Whether the mail metric counts the mail; an id of no mail metric counts every mail.
bool mail_metric_counts(std::string_view metric, MailFacts m) {
    if (metric == "blocked") return m.decision == core::MailDecision::Ignored;
    if (metric == "protected") return m.decision == core::MailDecision::Protected;
    if (metric == "important") return m.decision == core::MailDecision::Important;
    if (metric == "ai_untouched") return kept_from_ai(m.decision, m.ai_touched);
    if (metric == "ai_touched") return m.ai_touched;
    return true;
}

// Adds up the chosen member over the rows that pass, where count_if would count the rows
// themselves. Three matching days with 4, 0 and 6 hits give 10.
template <class T, class Pred>
uint64_t sum_if(std::span<const T> counts, uint64_t T::*field, Pred pred) {
    uint64_t n = 0;
    for (const auto& c : counts)
        if (pred(c)) n = sat_add(n, c.*field);
    return n;
}

}  // namespace

// One point of a trend: what `metric` counts in the UTC day or month that holds `anchor`. The
// metric's table picks the source, and day counts from the store are used instead of raw records
// where they are given.
uint64_t count_dashboard_trend_metric(std::string_view metric, const TrendSources& s, Timestamp anchor, TrendStep step) {
    const int64_t day = day_index(anchor);
    const YearMonth month = year_month(anchor);
    const std::string anchor_day = day_text(anchor);
    const std::string_view anchor_month = std::string_view(anchor_day).substr(0, 7);
    // `at` and `on` ask the same question, the first of a timestamp and the second of a date text.
    // They have to agree, or a metric would change with the source it is read from.
    const auto at = [&](Timestamp t) {
        return step == TrendStep::Day ? day_index(t) == day : year_month(t) == month;
    };
    // A UTC date as the store's counts write it.
    const auto on = [&](std::string_view d) {
        return step == TrendStep::Day ? d == anchor_day : d.substr(0, 7) == anchor_month;
    };
    // Takes the condition twice because a run and a day-count row have different fields; both
    // forms must mean the same. A run without any time belongs to no day and is skipped, even if
    // its condition holds.
    const auto runs = [&](auto cond, auto day_cond) {
        if (s.run_days)
            return sum_if(*s.run_days, &core::HarnessRunDayCount::runs,
                          [&](const core::HarnessRunDayCount& c) { return on(c.day) && day_cond(c); });
        return count_if(s.runs, [&](const core::HarnessRun& r) {
            const auto t = settled_time(r);
            return t && at(*t) && cond(r);
        });
    };
    switch (dashboard_trend_table(metric)) {
    case TrendTable::RuleHits:
        if (s.rule_hit_days)
            return sum_if(*s.rule_hit_days, &core::RuleHitDayCount::hits,
                          [&](const core::RuleHitDayCount& c) { return on(c.day); });
        return count_if(s.rule_hits, [&](const auto& h) { return at(h.hit_at); });
    case TrendTable::Runs:
        // This metric takes settled runs alone, while the degraded and synthesis metrics below
        // accept a run of any status.
        if (metric == "harness_runs")
            return runs([](const auto& r) { return settled(r); }, [](const auto& c) { return c.settled; });
        if (metric == "degraded_runs")
            return runs([](const auto& r) { return r.cost.degraded_from_tier.has_value(); },
                        [](const auto& c) { return c.degraded; });
        // Reached by the one remaining id that dashboard_trend_table sends to Runs. A new run
        // metric needs its own branch above, or it would be counted as synthesis.
        return runs([](const auto& r) { return r.task_type == core::HarnessTaskType::SynthesizeThreadLine; },
                    [](const auto& c) { return c.task_type == core::HarnessTaskType::SynthesizeThreadLine; });
    case TrendTable::SentReminders:
        if (s.sent_reminder_days)
            return sum_if(*s.sent_reminder_days, &core::ReminderDayCount::reminders,
                          [&](const core::ReminderDayCount& c) { return on(c.day); });
        return count_if(s.reminders,
                        [&](const auto& r) { return at(r.scheduled_at) && r.status == core::ReminderStatus::Sent; });
    case TrendTable::MemoryItems:
        return count_if(s.memory_items,
                        [&](const auto& m) { return at(m.created_at) && m.kind == core::MemoryKind::Todo; });
    case TrendTable::Candidates:
        return count_if(s.memory_candidates,
                        [&](const auto& c) {
                            return at(c.created_at) && c.status == core::MemoryCandidateStatus::Pending;
                        }) +
               count_if(s.rule_candidates, [&](const auto& c) {
                   return at(c.created_at) && c.status == core::RuleCandidateStatus::Pending;
               });
    case TrendTable::ThreadLines:
        // Placed by the last update, so an active line counts at one point only and moves to a
        // later one when it is updated.
        return count_if(s.thread_lines,
                        [&](const auto& l) { return at(l.updated_at) && l.state == core::ThreadLineState::Active; });
    case TrendTable::DecisionItems:
        return count_if(s.decision_items,
                        [&](const auto& d) { return at(d.created_at) && d.status == core::DecisionStatus::Pending; });
    case TrendTable::Mail:
        break;
    }
    // Tallies are read only when there are no events. They add their mail numbers, whereas an
    // event counts as 1 on the day it was received.
    if (s.events.empty())
        return sum_if(s.mail_days, &core::MailDayTally::mails, [&](const core::MailDayTally& t) {
            return on(t.day) && mail_metric_counts(metric, facts_of(t));
        });
    return count_if(s.events, [&](const core::MailEvent& e) {
        return at(e.received_at) && mail_metric_counts(metric, facts_of(e));
    });
}

std::vector<TrendPointDto> dashboard_trend_from_storage(const TrendSources& sources, std::string_view metric,
                                                        std::string_view range) {
    const Timestamp now = core::time::now();
    std::vector<TrendPointDto> points;
    // Any text other than `12m` gives the daily series.
    if (range == "12m") {
        for (int64_t k = 11; k >= 0; --k) {
            const Timestamp anchor = shifted(now, -30 * k * kDay);
            points.push_back({format_utc(anchor, "%Y-%m"),
                              count_dashboard_trend_metric(metric, sources, anchor, TrendStep::Month)});
        }
    } else {
        // Counts down from 29 to 0, which gives thirty points with the oldest first and today
        // last.
        for (int64_t k = 29; k >= 0; --k) {
            const Timestamp anchor = shifted(now, -k * kDay);
            points.push_back({format_utc(anchor, "%m-%d"),
                              count_dashboard_trend_metric(metric, sources, anchor, TrendStep::Day)});
        }
    }
    return points;
}

// ---------------------------------------------------------------------------------------------------
// Breakdown

TrendTable dashboard_trend_table(std::string_view metric) {
    // An unknown id ends up as Mail, and mail_metric_counts then accepts every mail, so a mistyped
    // metric shows the total mail count rather than an error.
    if (metric == "rule_hits" || metric == "rule_hits_30d") return TrendTable::RuleHits;
    if (metric == "harness_runs" || metric == "degraded_runs" || metric == "thread_synthesis_runs")
        return TrendTable::Runs;
    if (metric == "notifications") return TrendTable::SentReminders;
    if (metric == "generated_todos") return TrendTable::MemoryItems;
    if (metric == "pending_candidates") return TrendTable::Candidates;
    if (metric == "active_thread_lines") return TrendTable::ThreadLines;
    if (metric == "pending_decision_items") return TrendTable::DecisionItems;
    return TrendTable::Mail;
}

// The first date the store's day counts must cover for a trend. On 15 June 2025 the daily view
// starts at `2025-05-17`; the monthly one goes back 330 days to 20 July 2024 and then to the first
// of that month, `2024-07-01`, so its oldest month is whole.
std::string dashboard_trend_since_day(Timestamp now, std::string_view range) {
    if (range != "12m") return day_text(shifted(now, -29 * kDay));
    return month_text(year_month(shifted(now, -330 * kDay))) + "-01";
}

// Spaces and ASCII case do not matter here. Empty or unknown text means Month.
DashboardRange dashboard_breakdown_range(std::string_view range) {
    const std::string folded = core::text::ascii_lowercase(core::text::trim(range));
    return folded == "day" || folded == "today"  ? DashboardRange::Today
           : folded == "all" || folded == "total" ? DashboardRange::Total
                                                  : DashboardRange::Month;
}

// Unlike the range, this text must match exactly: `Rule` with a capital is not recognised and
// gives Mailbox, as does any other unknown text.
BreakdownDimension dashboard_breakdown_dimension(std::string_view dimension) {
    return dimension == "rule" ? BreakdownDimension::Rule
           : dimension == "tier" ? BreakdownDimension::Tier
                                 : BreakdownDimension::Mailbox;
}

namespace {

// Everything sent and received, cached input included. tier_figures adds the same four parts from
// the totals, and the two must stay alike for its subtraction to hold.
uint64_t run_tokens(const core::HarnessRunCost& c) {
    return sat_add(sat_add(c.input_tokens_uncached, c.input_tokens_cache_read),
                   sat_add(c.input_tokens_cache_write, c.output_tokens));
}

// A degraded synthesis run adds to both counters; cost and tokens are added whatever its status.
void add_run(TierBreakdownFigures& f, const core::HarnessRun& run) {
    f.cost_micros = sat_add(f.cost_micros, run.cost.price_micros);
    f.tokens = sat_add(f.tokens, run_tokens(run.cost));
    f.degraded += run.cost.degraded_from_tier ? 1 : 0;
    f.syntheses += run.task_type == core::HarnessTaskType::SynthesizeThreadLine ? 1 : 0;
}

// The totals' figures less the undated runs' figures; none when a total is held at its largest value.
std::optional<TierBreakdownFigures> tier_figures(const core::HarnessRunTierTotals& t, core::ModelTier tier,
                                                 std::span<const core::HarnessRun> undated, uint64_t syntheses) {
    // The values are given in the order in which the struct declares its fields. `syntheses` is
    // taken as passed in, and nothing is subtracted from it below.
    TierBreakdownFigures f{t.price_micros,
                           sat_add(sat_add(t.input_tokens_uncached, t.input_tokens_cache_read),
                                   sat_add(t.input_tokens_cache_write, t.output_tokens)),
                           t.degraded, syntheses};
    // A total held at its largest value no longer says how much was really added, so subtracting
    // from it would give a made-up number.
    if (f.cost_micros == UINT64_MAX || f.tokens == UINT64_MAX || f.degraded == UINT64_MAX) return std::nullopt;
    for (const auto& run : undated) {
        // `undated` may hold runs of the other tier or runs with a time; these are passed over.
        // Only runs already contained in the totals may get past this test, since the unsigned
        // subtractions would wrap otherwise.
        if (run.started_at || run.finished_at || run.cost.tier_used != tier) continue;
        f.cost_micros -= run.cost.price_micros;
        f.tokens -= run_tokens(run.cost);
        f.degraded -= run.cost.degraded_from_tier ? 1 : 0;
    }
    return f;
}

}  // namespace

// Goes by settled_time, so a run known only by its finish counts on that day. A run without any
// time is left out even for Total, which is why the overload for totals takes the undated runs
// off.
TierBreakdownTotals tier_breakdown_totals(std::span<const core::HarnessRun> runs, DashboardRange range, Timestamp now) {
    TierBreakdownTotals out;
    for (const auto& run : runs) {
        const auto t = settled_time(run);
        if (!t || !in_dashboard_range(*t, range, now)) continue;
        add_run(run.cost.tier_used == core::ModelTier::Capable ? out.capable : out.fast, run);
    }
    return out;
}

std::optional<TierBreakdownTotals> tier_breakdown_totals(const core::HarnessRunTotals& totals,
                                                         std::span<const core::HarnessRun> undated,
                                                         const core::HarnessRunTierCounts& syntheses) {
    auto capable = tier_figures(totals.capable, core::ModelTier::Capable, undated, syntheses.capable);
    auto fast = tier_figures(totals.fast, core::ModelTier::Fast, undated, syntheses.fast);
    // One tier without figures voids the whole result, so a caller does not get a comparison of an
    // exact tier with an unknown one.
    if (!capable || !fast) return std::nullopt;
    return TierBreakdownTotals{*capable, *fast};
}

std::vector<DashboardTopItemDto> dashboard_breakdown_from_storage(const BreakdownSources& s, std::string_view metric,
                                                                  std::string_view range_text,
                                                                  std::string_view dimension_text) {
    const Timestamp now = core::time::now();
    const DashboardRange range = dashboard_breakdown_range(range_text);
    const BreakdownDimension dimension = dashboard_breakdown_dimension(dimension_text);
    const auto in_range = [&](Timestamp t) { return in_dashboard_range(t, range, now); };
    // A UTC date as the store's counts write it.
    const std::string today = day_text(now);
    // The date-text twin of `in_range`, for the day counts and tallies. With Total the date is not
    // looked at.
    const auto on = [&](std::string_view d) {
        return range == DashboardRange::Total ||
               (range == DashboardRange::Today ? d == today : d.substr(0, 7) == std::string_view(today).substr(0, 7));
    };

    if (dimension == BreakdownDimension::Tier) {
        // Given tier totals are used as they are, so they must already belong to the requested
        // range; otherwise the runs are added up here.
        const TierBreakdownTotals totals = s.tier_totals ? *s.tier_totals : tier_breakdown_totals(s.runs, range, now);
        // A metric not named here is answered with tokens.
        const auto value = [&](const TierBreakdownFigures& f) {
            if (metric == "cost" || metric == "ai_cost") return f.cost_micros;
            if (metric == "degraded_runs") return f.degraded;
            if (metric == "thread_synthesis_runs") return f.syntheses;
            return f.tokens;
        };
        const uint64_t capable = value(totals.capable), fast = value(totals.fast);
        DashboardTopItemDto cap{"capable", "高级模型", capable};
        DashboardTopItemDto fst{"fast", "快速模型", fast};
        // Both tiers are returned even at 0, the larger first; at equal values the capable tier
        // leads.
        if (capable < fast) return {fst, cap};
        return {cap, fst};
    }

    std::vector<DashboardTopItemDto> items;
    if (dimension == BreakdownDimension::Rule) {
        std::unordered_map<std::string_view, const core::MailRule*> rules;
        // try_emplace keeps the first rule when an id occurs twice.
        for (const auto& r : s.rules) rules.try_emplace(r.id, &r);
        std::unordered_map<std::string_view, uint64_t> counts;
        // The sources are tried from the most condensed to the rawest. All-time totals carry no
        // dates and so fit Total alone, day counts fit any range, and single hits are the last
        // resort. Just one of them is read, so no hit counts twice.
        if (range == DashboardRange::Total && s.rule_hit_totals) {
            for (const auto& [id, n] : *s.rule_hit_totals)
                if (n > 0) counts[id] += n;
        } else if (s.rule_hit_days) {
            for (const auto& c : *s.rule_hit_days)
                if (on(c.day) && c.hits > 0) counts[c.rule_id] += c.hits;
        } else {
            for (const auto& h : s.rule_hits)
                if (in_range(h.hit_at)) ++counts[h.rule_id];
        }
        // A rule that has hits but is not among `s.rules` is still shown, labelled with its id.
        for (const auto& [id, count] : counts) {
            auto it = rules.find(id);
            items.push_back({std::string(id), it != rules.end() ? rule_label(*it->second) : std::string(id), count});
        }
    } else {
        std::unordered_map<std::string_view, const core::MailboxAccount*> accounts;
        for (const auto& a : s.accounts) accounts.try_emplace(a.id, &a);
        std::unordered_map<std::string_view, uint64_t> counts;
        // The same choice between tallies and events as in the trend, with the same metric test,
        // so both views count a mail alike.
        if (s.events.empty()) {
            for (const auto& t : s.mail_days)
                if (on(t.day) && mail_metric_counts(metric, facts_of(t))) counts[t.mailbox_id] += t.mails;
        } else {
            for (const auto& e : s.events)
                if (in_range(e.received_at) && mail_metric_counts(metric, facts_of(e))) ++counts[e.mailbox_id];
        }
        for (const auto& [id, count] : counts) {
            // A tally may hold no mail and still create an entry in the map; such mailboxes are
            // dropped.
            if (count == 0) continue;
            auto it = accounts.find(id);
            // The label is the account's display name if set, else its email, and the bare id when
            // no account matches.
            std::string label(id);
            if (it != accounts.end())
                label = it->second->display_name ? *it->second->display_name : it->second->email;
            items.push_back({std::string(id), std::move(label), count});
        }
    }
    // Up to eight entries remain. The maps above have no order of their own, so the sort by value
    // and id is what makes the result repeatable.
    return ranked(std::move(items), kBreakdownItems);
}

}  // namespace pellora::app::dashboard
