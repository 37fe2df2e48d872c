// What the snapshot shows of growing tables, worked out from the full listings (see storage.hpp): the
// rules a store's cheaper reads must follow.
#include <algorithm>

#include "storage.hpp"

namespace pellora::core {

// Newest first, and the smaller id first on a tie: of "a" and "b" updated at the same moment, "a"
// leads. A line never comes before itself, as std::sort requires.
bool thread_line_newer(const ThreadLine& a, const ThreadLine& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
}

bool decision_item_newer(const DecisionItem& a, const DecisionItem& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
}

CoreResult<std::vector<ThreadLine>> CoreStorage::list_newest_thread_lines_except(ThreadLineState excluded,
                                                                                 uint64_t limit) {
    auto lines = list_thread_lines(std::nullopt);
    if (!lines) return lines;
    // Excluded lines go before the cut. With limit 2 and lines X (excluded), Y, Z, the result is
    // Y, Z; cutting first would leave Y alone.
    std::erase_if(*lines, [&](const ThreadLine& l) { return l.state == excluded; });
    std::sort(lines->begin(), lines->end(), thread_line_newer);
    // Only ever shortens; a resize upwards would add empty lines.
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
    // A rule without hits gets no entry, so a missing key means zero.
    for (const auto& h : *hits) ++out[h.rule_id];
    return out;
}

CoreResult<std::vector<RuleHitEvent>> CoreStorage::list_rule_hit_events_since(const Timestamp& since) {
    auto hits = list_rule_hit_events();
    if (!hits) return hits;
    // A hit exactly at since is kept, and the listing's order is left as it was.
    std::erase_if(*hits, [&](const RuleHitEvent& h) { return h.hit_at < since; });
    return hits;
}

CoreResult<std::vector<DecisionItem>> CoreStorage::list_decision_items_pending_or_since(const Timestamp& since) {
    auto items = list_decision_items(std::nullopt);
    if (!items) return items;
    // A pending item stays however old it is; any other must have been created at since or later.
    std::erase_if(*items, [&](const DecisionItem& d) { return d.status != DecisionStatus::Pending && d.created_at < since; });
    std::sort(items->begin(), items->end(), decision_item_newer);
    return items;
}

}  // namespace pellora::core
