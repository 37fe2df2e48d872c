/*
 * Turns memory items, memory candidates and audit records into the values the memory views show,
 * without reading the store itself. The audit details are JSON whose keys may be missing or of
 * another type, so they are read through metadata_value and metadata_text_is, which answer null or
 * false instead of failing. The metrics are made in one pass over the audit records, which tallies
 * calls and amounts, followed by the ratios and the candidate counts. Candidates given one by one
 * are first counted into groups, so both metrics functions share that pass.
 */
#include "service/views/memories.hpp"

#include <algorithm>

namespace pellora::app::views {

namespace {

// The pointer leads into `metadata` itself and holds only while that value lives unchanged. A key
// that is present with a JSON null gives a non-null pointer.
const nlohmann::json* metadata_value(const nlohmann::json& metadata, std::string_view key) {
    if (!metadata.is_object()) return nullptr;
    auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &*it;
}

bool metadata_text_is(const nlohmann::json& metadata, std::string_view key, std::string_view expected) {
    const nlohmann::json* v = metadata_value(metadata, key);
    // The type test has to come before get_ref, which throws when the value is not a string.
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// A count taken from the details: a non-negative integer, anything else 0.
uint64_t count_value(const nlohmann::json& v) {
    // The library calls an unsigned number an integer too, so this test comes first: read as
    // int64_t, a value above INT64_MAX would turn negative and count as 0. A fraction such as 3.0
    // is neither and gives 0.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return 0;
}

uint32_t add_u32(uint32_t a, uint64_t b) {
    const uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// With no calls the ratio is 0, not the NaN that 0/0 would put into the figures.
float ratio(uint32_t x, uint32_t y) { return y == 0 ? 0.0f : static_cast<float>(x) / static_cast<float>(y); }

}  // namespace

MemoryViewDto memory_view_from_storage(std::span<const core::MemoryItem> items) {
    return memory_view_from_items(items);
}

MemoryMetricsDto memory_metrics_from_storage(std::span<const core::AuditLog> audit,
                                             std::span<const core::MemoryCandidate> candidates) {
    const std::vector<core::MemoryCandidateCount> counts = core::memory_candidate_counts_of(candidates);
    return memory_metrics_from_counts(audit, counts);
}

MemoryMetricsDto memory_metrics_from_counts(std::span<const core::AuditLog> audit,
                                            std::span<const core::MemoryCandidateCount> candidates) {
    uint32_t retrieve_calls = 0, retrieve_hits = 0, retrieved = 0;
    uint32_t classify_calls = 0, input_tokens = 0;
    for (const auto& log : audit) {
        if (metadata_text_is(log.metadata, "task_type", "retrieve_memory")) {
            // A record without the count is no call at all, while one whose count is unusable is a
            // call that returned nothing. Records with 4, 0 and no returned_count make 2 calls and
            // 1 hit: hit rate 0.5, average 2.0.
            if (const nlohmann::json* n = metadata_value(log.metadata, "returned_count")) {
                const uint64_t count = count_value(*n);
                retrieve_calls = add_u32(retrieve_calls, 1);
                if (count > 0) retrieve_hits = add_u32(retrieve_hits, 1);
                retrieved = add_u32(retrieved, count);
            }
        } else if (metadata_text_is(log.metadata, "task_type", "classify_importance")) {
            if (const nlohmann::json* n = metadata_value(log.metadata, "estimated_input_tokens")) {
                classify_calls = add_u32(classify_calls, 1);
                input_tokens = add_u32(input_tokens, count_value(*n));
            }
        }
    }
    MemoryMetricsDto m;
    m.retrieve_hit_rate = ratio(retrieve_hits, retrieve_calls);
    m.retrieve_calls = retrieve_calls;
    m.average_input_tokens = ratio(input_tokens, classify_calls);
    m.average_retrieved_memory = ratio(retrieved, retrieve_calls);
    for (const auto& c : candidates) {
        // An edited candidate counts as approved, and a pending one is in none of the three
        // figures. Entries that share a status, such as those of different kinds, add up.
        switch (c.status) {
            case core::MemoryCandidateStatus::Expired:
                m.candidates_expired = add_u32(m.candidates_expired, c.candidates);
                break;
            case core::MemoryCandidateStatus::Approved:
            case core::MemoryCandidateStatus::Edited:
                m.candidates_approved = add_u32(m.candidates_approved, c.candidates);
                break;
            case core::MemoryCandidateStatus::Rejected:
                m.candidates_rejected = add_u32(m.candidates_rejected, c.candidates);
                break;
            case core::MemoryCandidateStatus::Pending: break;
        }
    }
    return m;
}

// The app:: prefix is needed: without it the name would find this function again and recurse
// without end.
TodoDto todo_from_memory_item(const core::MemoryItem& item) { return app::todo_from_memory_item(item); }

std::vector<std::string> latest_used_memory_ids(std::span<const core::AuditLog> audit, std::string_view event_id) {
    std::vector<std::string> out;
    for (const auto& log : audit) {
        if (!metadata_text_is(log.metadata, "event_id", event_id) ||
            !metadata_text_is(log.metadata, "task_type", "classify_importance"))
            continue;
        const nlohmann::json* ids = metadata_value(log.metadata, "used_memory_ids");
        // A matching record that lacks the key is passed over for an older one, but the first that
        // has it settles the answer, even when its value is no array and the list stays empty.
        if (!ids) continue;
        if (ids->is_array())
            for (const auto& e : *ids)
                if (e.is_string()) out.push_back(e.get<std::string>());
        return out;
    }
    return out;
}

MemoryCandidateDto memory_candidate_dto_from_storage(core::MemoryCandidate candidate,
                                                     std::span<const core::MailEvent> events) {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const core::MailEvent& e) { return e.id == candidate.event_id; });
    // A candidate whose mail is not among `events` is still turned into a row, with a null mail.
    return MemoryCandidateDto::from(candidate, it != events.end() ? &*it : nullptr);
}

}  // namespace pellora::app::views
