// The decision rows of the snapshot and the decision items: lists, history and the two status changes.
#include <algorithm>
#include <unordered_map>

#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include <fmt/format.h>

#include "service/pipeline/steps.hpp"
#include "service/views/steps.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

using EventIndex = std::unordered_map<std::string, const core::MailEvent*>;

EventIndex index_events(std::span<const core::MailEvent> events) {
    EventIndex index;
    for (const auto& e : events) index.emplace(e.id, &e);
    return index;
}

const core::MailEvent* event_of(const EventIndex& index, const core::DecisionItem& item) {
    auto it = index.find(item.event_id);
    return it == index.end() ? nullptr : it->second;
}

// The stored mails of the items, without bodies (an item shows its mail's subject and sender only).
AppResult<std::vector<core::MailEvent>> mails_of(core::CoreStorage& store, std::span<const core::DecisionItem> items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.event_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return lift(store.list_mail_events_by_id_without_bodies(ids));
}

bool names_status(std::span<const std::string> statuses, std::string_view status) {
    return std::ranges::any_of(statuses, [&](const std::string& s) { return core::text::ascii_lowercase(s) == status; });
}

// The page of `items` (in the order given) that holds the search text, each with its mail. A search
// reads every item's mail; else only the page's items are read with theirs.
// With `after` (items in `decision_item_newer` order), the page starts right after it instead of at `offset`.
AppResult<DecisionItemHistoryPageDto> item_page(core::CoreStorage& store, std::vector<core::DecisionItem> items,
                                                std::string_view search, uint64_t offset, uint64_t limit,
                                                const core::DecisionItem* after = nullptr) {
    const std::string needle = core::text::to_lowercase(core::text::trim(search));
    EventIndex index;
    std::vector<core::MailEvent> read;
    if (!needle.empty()) {
        PELLORA_APP_TRY(mails, mails_of(store, items));
        read = std::move(mails);
        index = index_events(read);
        std::erase_if(items, [&](const core::DecisionItem& item) {
            const core::MailEvent* e = event_of(index, item);
            const std::string hay = core::text::to_lowercase(
                item.ask_text + " " + item.evidence_excerpt + " " + (e ? e->subject : "") + " " + (e ? e->sender : ""));
            return hay.find(needle) == std::string::npos;
        });
    }
    DecisionItemHistoryPageDto page;
    page.total = items.size();
    page.limit = limit == 0 ? 30 : std::min<uint64_t>(limit, 200);
    if (after)
        offset = static_cast<uint64_t>(std::ranges::partition_point(items, [&](const core::DecisionItem& item) {
                                           return !core::decision_item_newer(*after, item);
                                       }) - items.begin());
    page.offset = std::min<uint64_t>(offset, page.total);
    const uint64_t end = std::min<uint64_t>(page.offset + page.limit, page.total);
    const auto shown = std::span(items).subspan(page.offset, end - page.offset);
    if (needle.empty()) {
        PELLORA_APP_TRY(mails, mails_of(store, shown));
        read = std::move(mails);
        index = index_events(read);
    }
    for (const auto& item : shown) page.items.push_back(DecisionItemDto::from_with_event(item, event_of(index, item)));
    return page;
}

}  // namespace

// Every row with the filter's rule, read by page from the store over the whole mailbox (not the
// snapshot's newest rows); a text that names no rule selects none.
AppResult<std::vector<DecisionRowDto>> PelApp::list_decisions(const std::optional<std::string>& filter) {
    std::string rule = filter.value_or("all");
    if (rule != "all" && rule != "allow" && rule != "block" && rule != "protect") return std::vector<DecisionRowDto>{};
    constexpr uint64_t kRowsPerRead = 500;
    std::vector<DecisionRowDto> rows;
    for (;;) {
        DecisionPageQuery query;
        query.filter = rule;
        query.offset = rows.size();
        // Each page goes on right after the last row read: mail stored meanwhile moves no row across.
        if (!rows.empty()) query.after_id = rows.back().id;
        query.limit = kRowsPerRead;
        PELLORA_APP_TRY(page, ViewSteps::decision_page(*this, query));
        const bool last = page.rows.size() < kRowsPerRead || rows.size() + page.rows.size() >= page.total;
        std::move(page.rows.begin(), page.rows.end(), std::back_inserter(rows));
        if (last || page.rows.empty()) break;
    }
    return rows;
}

AppResult<std::optional<DecisionRowDto>> PelApp::get_decision(std::string_view id, std::optional<size_t> body_bytes) {
    return ViewSteps::find_decision_row(*this, id, body_bytes);
}

AppResult<std::vector<DecisionItemDto>> PelApp::list_decision_items() {
    PELLORA_APP_TRY(items, storage()->list_decision_items(core::DecisionStatus::Pending));
    PELLORA_APP_TRY(events, mails_of(*storage(), items));
    const EventIndex index = index_events(events);
    std::vector<DecisionItemDto> out;
    for (const auto& item : items)
        out.push_back(DecisionItemDto::from_with_event(item, event_of(index, item)));
    return out;
}

AppResult<DecisionItemHistoryPageDto> PelApp::list_decision_items_history(const DecisionItemHistoryQuery& query) {
    const bool all = query.statuses.empty();
    std::vector<core::DecisionItem> items;
    for (auto status : {core::DecisionStatus::Resolved, core::DecisionStatus::Dismissed}) {
        if (!all && !names_status(query.statuses, core::enum_text(status))) continue;
        PELLORA_APP_TRY(some, storage()->list_decision_items(status));
        items.insert(items.end(), some.begin(), some.end());
    }
    std::stable_sort(items.begin(), items.end(), [](const core::DecisionItem& a, const core::DecisionItem& b) {
        return a.resolved_at.value_or(a.created_at) > b.resolved_at.value_or(b.created_at);
    });
    return item_page(*storage(), std::move(items), query.search, query.offset, query.limit);
}

AppResult<DecisionItemHistoryPageDto> PelApp::decision_item_page(const DecisionItemPageQuery& query) {
    PELLORA_APP_TRY(items, storage()->list_decision_items(core::DecisionStatus::Pending));
    const std::string urgency = core::text::ascii_lowercase(core::text::trim(query.urgency));
    if (!urgency.empty() && urgency != "all")
        std::erase_if(
            items, [&](const core::DecisionItem& item) { return core::enum_text(item.urgency) != urgency; });
    if (!query.focus_id.empty())
        std::erase_if(items, [&](const core::DecisionItem& item) {
            return std::ranges::none_of(
                item.focus_hits, [&](const core::FocusHit& h) { return h.focus_id == query.focus_id; });
        });
    // In the snapshot's order, equal times included, so that the pages go on where its items end.
    std::sort(items.begin(), items.end(), core::decision_item_newer);
    // By key: the page starts right after the last item read, in that order, whether or not it is still
    // pending, so that an item resolved between two pages moves none of the others past the page's start.
    std::optional<core::DecisionItem> last;
    if (query.after_id) {
        PELLORA_APP_TRY(found, storage()->get_decision_item(*query.after_id));
        last = std::move(found);
    }
    return item_page(*storage(), std::move(items), query.search, query.offset, query.limit,
                     last ? &*last : nullptr);
}

AppResult<DecisionItemDto> PelApp::resolve_decision_item(std::string_view id) {
    return PipelineSteps::update_decision_item_status(*this, id, core::DecisionStatus::Resolved);
}

AppResult<DecisionItemDto> PelApp::dismiss_decision_item(std::string_view id) {
    return PipelineSteps::update_decision_item_status(*this, id, core::DecisionStatus::Dismissed);
}

AppResult<DecisionItemDto> PipelineSteps::update_decision_item_status(PelApp& app, std::string_view id,
                                                                      core::DecisionStatus status) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(item, store.get_decision_item(id));
    if (!item) return std::unexpected(AppError::not_found(fmt::format("decision item {}", id)));
    if (status == core::DecisionStatus::Dismissed)
        (item)->dismiss();
    else
        (item)->resolve();
    PELLORA_APP_CHECK(store.update_decision_item(*item));
    PELLORA_APP_CHECK(
        AgentSteps::cancel_agent_wakeups_for_target(app, core::WakeupTargetKind::DecisionItem, (item)->id));
    auto event = lift(store.get_mail_event((item)->event_id));
    if (!event) return std::unexpected(event.error());
    return DecisionItemDto::from_with_event(*item, *event ? &**event : nullptr);
}

}  // namespace pellora::app
