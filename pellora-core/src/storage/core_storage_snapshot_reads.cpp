// What the snapshot shows of growing tables, worked out from the full listings (see core_storage.hpp): the
// rules a store's cheaper reads must follow.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "storage/core_storage.hpp"
#include "storage/sqlite_mail_bodies.hpp"

namespace pellora::core {

// These reads derive pages, recent rows, counts and totals from listings held in memory, and a
// failed listing becomes the method's own error. Where a method sorts, it does so after filtering
// and before cutting, so a limit applies only to rows that qualify. Other methods keep the order
// their listing came in. Run totals are summed with saturating arithmetic, and mail events are
// gathered page by page before bodies are fetched one at a time.
bool thread_line_newer(const ThreadLine& a, const ThreadLine& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
}

bool decision_item_newer(const DecisionItem& a, const DecisionItem& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
}

CoreResult<AuditLogPage> CoreStorage::list_audit_log_page(const Timestamp& from, const Timestamp& to, uint64_t offset,
                                                         uint64_t limit) {
    auto logs = list_audit_logs(UINT64_MAX);
    if (!logs) return std::unexpected(logs.error());
    // The range is half open: a log at from is in and one at to is out, so adjoining ranges share
    // no entry.
    std::erase_if(*logs, [&](const AuditLog& a) { return a.created_at < from || !(a.created_at < to); });
    std::sort(logs->begin(), logs->end(), [](const AuditLog& a, const AuditLog& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    AuditLogPage page;
    // Taken after the date filter but before the slice, so the total covers the whole range and
    // not just this page.
    page.total = logs->size();
    const uint64_t start = std::min<uint64_t>(offset, logs->size());
    // Both bounds are clamped, and the limit is compared with what remains instead of being added
    // to start, which could overflow. With 25 logs, offset 20 and limit 10 give entries 20 to 24;
    // offset 30 gives an empty page whose total is still 25.
    const uint64_t end = start + std::min<uint64_t>(limit, logs->size() - start);
    page.entries.assign(std::make_move_iterator(logs->begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(logs->begin() + static_cast<std::ptrdiff_t>(end)));
    return page;
}

CoreResult<std::vector<ThreadLine>> CoreStorage::list_newest_thread_lines_except(ThreadLineState excluded,
                                                                                 uint64_t limit) {
    auto lines = list_thread_lines(std::nullopt);
    if (!lines) return lines;
    // The excluded state has to go before the cut, or its lines would use up places within the
    // limit.
    std::erase_if(*lines, [&](const ThreadLine& l) { return l.state == excluded; });
    std::sort(lines->begin(), lines->end(), thread_line_newer);
    if (lines->size() > limit) lines->resize(limit);
    return lines;
}

CoreResult<uint64_t> CoreStorage::count_thread_lines(ThreadLineState state) {
    auto lines = list_thread_lines(state);
    if (!lines) return std::unexpected(lines.error());
    return lines->size();
}

CoreResult<std::unordered_map<std::string, uint64_t>> CoreStorage::count_rule_hits_by_rule() {
    auto hits = list_rule_hit_events();
    if (!hits) return std::unexpected(hits.error());
    std::unordered_map<std::string, uint64_t> out;
    // A rule that never hit has no entry in the map.
    for (const auto& h : *hits) ++out[h.rule_id];
    return out;
}

CoreResult<std::vector<RuleHitEvent>> CoreStorage::list_rule_hit_events_since(const Timestamp& since) {
    auto hits = list_rule_hit_events();
    if (!hits) return hits;
    std::erase_if(*hits, [&](const RuleHitEvent& h) { return h.hit_at < since; });
    return hits;
}

CoreResult<std::vector<DecisionItem>> CoreStorage::list_decision_items_pending_or_since(const Timestamp& since) {
    auto items = list_decision_items(std::nullopt);
    if (!items) return items;
    // Pending items stay however old they are; the others are judged by when they were created,
    // not by when they were decided.
    std::erase_if(*items, [&](const DecisionItem& d) { return d.status != DecisionStatus::Pending && d.created_at < since; });
    std::sort(items->begin(), items->end(), decision_item_newer);
    return items;
}

namespace {

// Adds without wrapping: the test subtracts from the maximum, which cannot overflow, and a sum
// that would not fit stays at UINT64_MAX.
uint64_t run_totals_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Estimates savings as three quarters of a per-token price for each token read from the cache.
// With a price of 1000 and 100 uncached tokens, a token costs 10; 10 minus 10 / 4, which is 2 in
// whole numbers, saves 8, so 50 cached tokens save 400.
uint64_t harness_run_cache_savings_micros(const HarnessRunCost& c) {
    if (c.input_tokens_cache_read == 0) return 0;
    // The floor of 1 prevents a division by zero when no input was uncached. Division rounds down,
    // so a price smaller than the uncached token count yields no savings.
    const uint64_t per_token = c.price_micros / std::max<uint64_t>(c.input_tokens_uncached, 1);
    const uint64_t saved = per_token - per_token / 4;
    // Testing saved first keeps the division valid. A product too large for 64 bits is capped, in
    // line with run_totals_add.
    if (saved != 0 && c.input_tokens_cache_read > UINT64_MAX / saved) return UINT64_MAX;
    return c.input_tokens_cache_read * saved;
}

HarnessRunTotals harness_run_totals_of(std::span<const HarnessRun> runs) {
    HarnessRunTotals out;
    for (const auto& run : runs) {
        const HarnessRunCost& c = run.cost;
        // A reference into out, so the additions below land in the chosen tier's totals. Tiers
        // other than Capable go to fast.
        HarnessRunTierTotals& t = c.tier_used == ModelTier::Capable ? out.capable : out.fast;
        t.runs = run_totals_add(t.runs, 1);
        // The comparison adds 1 or 0. A run that neither succeeded nor failed is counted in runs
        // alone, so succeeded and failed need not add up to it.
        t.succeeded = run_totals_add(t.succeeded, run.status == HarnessRunStatus::Succeeded);
        t.failed = run_totals_add(t.failed, run.status == HarnessRunStatus::Failed);
        t.estimated = run_totals_add(t.estimated, c.usage_source == UsageSource::Estimated);
        t.degraded = run_totals_add(t.degraded, c.degraded_from_tier.has_value());
        t.escalated = run_totals_add(t.escalated, c.escalated_from_run_id.has_value());
        t.input_tokens_uncached = run_totals_add(t.input_tokens_uncached, c.input_tokens_uncached);
        t.input_tokens_cache_read = run_totals_add(t.input_tokens_cache_read, c.input_tokens_cache_read);
        t.input_tokens_cache_write = run_totals_add(t.input_tokens_cache_write, c.input_tokens_cache_write);
        t.output_tokens = run_totals_add(t.output_tokens, c.output_tokens);
        t.price_micros = run_totals_add(t.price_micros, c.price_micros);
        t.cache_savings_micros = run_totals_add(t.cache_savings_micros, harness_run_cache_savings_micros(c));
    }
    return out;
}

CoreResult<HarnessRunTotals> CoreStorage::harness_run_totals() {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    return harness_run_totals_of(*runs);
}

CoreResult<std::vector<HarnessRun>> CoreStorage::list_harness_runs_started_since(const Timestamp& since) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return runs;
    // A run without a start time is kept whatever since is; only a known start before since
    // removes one.
    std::erase_if(*runs, [&](const HarnessRun& r) { return r.started_at && *r.started_at < since; });
    return runs;
}

CoreResult<std::vector<HarnessRun>> CoreStorage::list_newest_started_harness_runs(
    uint64_t limit, std::optional<HarnessTaskType> task_type) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return runs;
    // Runs that never started are removed before the cut so that they take no places. The order is
    // left as list_harness_runs gave it, and the limit keeps its head.
    std::erase_if(*runs, [&](const HarnessRun& r) { return !r.started_at || (task_type && r.task_type != *task_type); });
    if (runs->size() > limit) runs->resize(limit);
    return runs;
}

CoreResult<std::vector<HarnessRun>> CoreStorage::list_harness_runs_by_id(std::span<const std::string> ids) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return runs;
    std::unordered_map<std::string_view, const HarnessRun*> by_id;
    // The map borrows ids and rows from runs, so that vector must stay unchanged until the lookups
    // are done. If an id occurs twice, the first row wins.
    for (const auto& r : *runs) by_id.try_emplace(r.id, &r);
    // The result follows the order of ids: unknown ones are skipped, and a repeated one yields the
    // run again. That is why rows are copied out, since moving one would leave nothing for its
    // second mention.
    std::vector<HarnessRun> out;
    for (const auto& id : ids)
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
    return out;
}

CoreResult<std::vector<HarnessRun>> CoreStorage::list_harness_runs_for_event(std::string_view event_id) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return runs;
    std::erase_if(*runs, [&](const HarnessRun& r) { return r.event_id != event_id; });
    return runs;
}

CoreResult<std::vector<HarnessRun>> CoreStorage::list_harness_runs_for_input(HarnessTaskType task_type,
                                                                             std::string_view input_hash,
                                                                             HarnessRunStatus status) {
    auto runs = list_harness_runs(status);
    if (!runs) return runs;
    std::erase_if(*runs, [&](const HarnessRun& r) { return r.task_type != task_type || r.input_hash != input_hash; });
    return runs;
}

// Works in two passes: it collects up to limit listed events, then replaces the leading
// with_bodies of them with the events fetched by id.
CoreResult<std::vector<MailEvent>> CoreStorage::list_newest_mail_events(uint64_t limit, uint64_t with_bodies,
                                                                      std::optional<uint64_t> max_body_bytes) {
    std::vector<MailEvent> out;
    // A page may hold fewer events than asked for, so the loop continues from the number already
    // collected until the limit is met or an empty page marks the end.
    while (out.size() < limit) {
        MailEventPageQuery query;
        query.offset = out.size();
        query.limit = limit - out.size();
        auto page = list_mail_event_page(query);
        if (!page) return std::unexpected(page.error());
        if (page->events.empty()) break;
        for (auto& e : page->events) out.push_back(std::move(e));
    }
    for (size_t i = 0; i < std::min<uint64_t>(with_bodies, out.size()); ++i) {
        auto whole = get_mail_event(out[i].id);
        if (!whole) return std::unexpected(whole.error());
        if (*whole && max_body_bytes) {
            auto bytes = mail_bodies::stored_bytes(**whole);
            if (!bytes) return std::unexpected(bytes.error());
            // An event above the byte cap keeps its listed form and still uses one of the
            // with_bodies places; no later event is fetched in its stead. One exactly at the cap
            // is replaced.
            if (*bytes > *max_body_bytes) continue;
        }
        // An event that is no longer found by id also keeps its listed form and is not treated as
        // an error.
        if (*whole) out[i] = std::move(**whole);
    }
    return out;
}

CoreResult<std::vector<MailDayTally>> CoreStorage::list_mail_scan_day_tallies_since(std::string_view since_day) {
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    std::vector<MailDayTally> out = mail_scan_day_tallies_of(*events);
    // Filtering comes after tallying, by text comparison of the day, and since_day itself is kept.
    std::erase_if(out, [&](const MailDayTally& t) { return t.day < since_day; });
    return out;
}

// Keeps tallies from since_day on as they are and merges the older ones, whatever their day, into
// one row for each combination of the remaining fields. Two older rows that differ only in day,
// with 3 and 4 mails, become one row with an empty day and 7 mails.
CoreResult<std::vector<MailDayTally>> CoreStorage::list_mail_day_tallies_folded_before(std::string_view since_day) {
    auto days = list_mail_day_tallies();
    if (!days) return days;
    std::vector<MailDayTally> out;
    std::vector<MailDayTally> folded;
    for (auto& t : *days) {
        if (t.day >= since_day) {
            out.push_back(std::move(t));
            continue;
        }
        // Clearing the day first lets rows from different old days compare equal below.
        t.day.clear();
        auto same = std::ranges::find_if(folded, [&](const MailDayTally& f) {
            MailDayTally key = t;
            // Borrowing the other row's mail count takes that field out of the equality test,
            // leaving only the fields that identify a group.
            key.mails = f.mails;
            return key == f;
        });
        if (same != folded.end())
            same->mails += t.mails;
        else
            folded.push_back(std::move(t));
    }
    for (auto& f : folded) out.push_back(std::move(f));
    // The kept and folded rows were appended as two separate runs, so the whole list is sorted
    // again.
    std::sort(out.begin(), out.end(), mail_tally::before);
    return out;
}

}  // namespace pellora::core
