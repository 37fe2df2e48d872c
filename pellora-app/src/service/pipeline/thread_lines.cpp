/*
 * Keeps an in-memory index of the stored thread lines, along with the rules that synthesis, retry
 * and feedback share for member keys, failure texts and model output. ThreadLineBook::load lists
 * the lines once and passes each through put, which keeps the id map and the two id indexes, by
 * member set and by source run, in step. Lookups go from an index to the id map and return copies,
 * so a later store write is visible only after another put. The model call is made only after the
 * endpoint has passed the provider and key checks.
 */
#include "service/pipeline/thread_lines.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "service/core/app_error.hpp"
#include "service/core/model_route.hpp"
#include "service/core/util.hpp"
#include "storage/core_storage.hpp"
#include "text.hpp"

namespace pellora::app {

namespace service {

// Sorting a copy makes the key independent of order: {"b", "a"} and {"a", "b"} both give "a|b".
// Duplicates are kept, and an empty list gives an empty key, which lines without members therefore
// share.
std::string sorted_thread_member_key(std::span<const std::string> ids) {
    std::vector<std::string> sorted(ids.begin(), ids.end());
    std::stable_sort(sorted.begin(), sorted.end());
    std::string key;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) key.push_back('|');
        key += sorted[i];
    }
    return key;
}

bool looks_like_focus_link_correction(std::string_view text) {
    for (std::string_view word : {"焦点", "归属", "归到"})
        if (text.find(word) != std::string_view::npos) return true;
    // Only this English word needs case folding, so "Focus is wrong" matches. It is a substring
    // test, so "refocus" matches too.
    return core::text::ascii_lowercase(core::text::trim(text)).find("focus") != std::string::npos;
}

// Drops the core error prefix, then compares literal text: fixed messages must match whole, while
// those that go on with details match by their start. Text outside both lists counts as retryable,
// so a reworded synthesizer message has to be changed here as well.
bool is_deterministic_thread_failure(std::string_view error_text) {
    const std::string_view rest = views::strip_core_error_prefix(core::text::trim(error_text));
    static constexpr std::array<std::string_view, 3> kEquals = {
        "thread synthesizer title is required",
        "thread synthesizer status_summary is required",
        "thread synthesizer next_step is required when a matched focus has desired_outcome",
    };
    static constexpr std::array<std::string_view, 4> kStarts = {
        "thread synthesizer title exceeds",
        "thread synthesizer status_summary exceeds",
        "thread synthesizer returned unknown urgency: ",
        "thread synthesizer next_step must reference matched focus desired_outcome",
    };
    if (std::ranges::find(kEquals, rest) != kEquals.end()) return true;
    return std::ranges::any_of(kStarts, [&](std::string_view s) { return rest.starts_with(s); });
}

core::CoreResult<ThreadLineBook> ThreadLineBook::load(core::CoreStorage& store) {
    auto lines = store.list_thread_lines(std::nullopt);
    if (!lines) return std::unexpected(lines.error());
    ThreadLineBook book;
    for (const auto& line : *lines) book.put(line);
    return book;
}

std::optional<core::ThreadLine> ThreadLineBook::get(std::string_view id) const {
    auto it = lines_.find(std::string(id));
    if (it == lines_.end()) return std::nullopt;
    return it->second;
}

std::vector<core::ThreadLine> ThreadLineBook::with_member_key(const std::string& key) const {
    std::vector<core::ThreadLine> out;
    if (auto it = by_members_.find(key); it != by_members_.end())
        for (const auto& id : it->second) out.push_back(lines_.at(id));
    return out;
}

std::optional<core::ThreadLine> ThreadLineBook::reusable_for_run(std::string_view run_id) const {
    auto it = by_run_.find(std::string(run_id));
    if (it == by_run_.end()) return std::nullopt;
    const core::ThreadLine* best = nullptr;
    for (const auto& id : it->second) {
        const core::ThreadLine& line = lines_.at(id);
        // A no-line record counts even with a blank title, since it has nothing to show but its
        // outcome.
        const bool usable = line.state == core::ThreadLineState::NoThreadLine ||
                            (line.state != core::ThreadLineState::ExtractionFailed && !core::text::is_blank(line.title));
        if (!usable) continue;
        // The strict comparison means that on equal times the smaller id stays, as the set is
        // walked in ascending order.
        if (best == nullptr || line.updated_at > best->updated_at) best = &line;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

void ThreadLineBook::put(const core::ThreadLine& line) {
    // The old index entries have to go before lines_ is overwritten, because the old member ids
    // and run id are known only from the stored copy. Otherwise a line whose members changed would
    // still be found under its former key. Sets left empty are harmless: lookups treat them as no
    // match.
    if (auto old = lines_.find(line.id); old != lines_.end()) {
        by_members_[sorted_thread_member_key(old->second.member_event_ids)].erase(line.id);
        by_run_[old->second.source_run_id].erase(line.id);
    }
    lines_.insert_or_assign(line.id, line);
    by_members_[sorted_thread_member_key(line.member_event_ids)].insert(line.id);
    by_run_[line.source_run_id].insert(line.id);
}

}  // namespace service

namespace decision_synthesis {

core::CoreResult<core::ThreadSynthesisOutput> synthesize_thread_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const core::ThreadCluster& cluster,
    std::span<const core::FocusProject> projects, std::span<const core::FocusHit> hits,
    std::span<const core::MemoryItem> corrections) {
    // Checked before the key, so a local provider is told to configure a remote model and not that
    // a key is missing.
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::adapter(std::string(kThreadNeedsRemoteModel)));
    auto target = model_route::keyed_endpoint<core::RuleParseModelEndpoint>(
        endpoint, core::kThreadSynthesisTimeoutSeconds, kThreadMissingApiKey);
    if (!target) return std::unexpected(target.error());
    return core::synthesize_thread_with_model(client, *target, cluster, projects, hits, corrections);
}

core::CoreResult<void> validate_thread_output(const core::ThreadSynthesisOutput& output) {
    if (const auto* none = std::get_if<core::ThreadSynthesisOutcome::NoThreadLine>(&output.outcome.value)) {
        if (core::text::is_blank(none->reason))
            return std::unexpected(core::CoreError::validation("thread no_thread_line reason is required"));
        return {};
    }
    const auto& draft = std::get<core::ThreadSynthesisOutcome::Line>(output.outcome.value).draft;
    if (core::text::is_blank(draft.title))
        return std::unexpected(core::CoreError::validation("thread title is required"));
    if (core::text::is_blank(draft.status_summary))
        return std::unexpected(core::CoreError::validation("thread status_summary is required"));
    return {};
}

// Joins id and update time, so the key changes when a correction is updated, even if its id stays
// the same.
std::string focus_correction_key(const core::MemoryItem& item) {
    const core::CivilTime c = item.updated_at.civil();
    std::string fraction;
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 1500000
    // gives ".001500", 1 gives ".000000001", and zero adds no fraction.
    if (c.nanosecond != 0) {
        if (c.nanosecond % 1000000 == 0)
            fraction = fmt::format(".{:03}", c.nanosecond / 1000000);
        else if (c.nanosecond % 1000 == 0)
            fraction = fmt::format(".{:06}", c.nanosecond / 1000);
        else
            fraction = fmt::format(".{:09}", c.nanosecond);
    }
    return fmt::format("{}:{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} UTC", item.id, c.year, c.month, c.day, c.hour,
                       c.minute, c.second, fraction);
}

}  // namespace decision_synthesis
}  // namespace pellora::app
