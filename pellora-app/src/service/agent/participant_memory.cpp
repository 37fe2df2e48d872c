// Contact memory proposals for the people who keep turning up in the active thread lines.
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

// Groups the mails of the active lines by sender and creates a contact candidate for each sender
// with enough evidence who is neither remembered nor already waiting for a verdict. Returns the
// number created.
AppResult<uint64_t> AgentSteps::propose_thread_participant_memory(PelApp& app) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(lines, store.list_thread_lines(core::ThreadLineState::Active));
    if (lines.empty()) return uint64_t{0};
    // Only the lines' own mails, without bodies: what counts is each mail's sender.
    std::vector<std::string> members;
    // The views point into the member ids held by lines, which must stay unchanged while this set
    // is in use. The set keeps a mail that belongs to two lines from being requested twice.
    std::set<std::string_view> seen;
    for (const auto& line : lines)
        for (const auto& member : line.member_event_ids)
            if (seen.insert(member).second) members.push_back(member);
    PELLORA_APP_TRY(events, store.list_mail_events_by_id_without_bodies(members));
    PELLORA_APP_TRY(items, store.list_memory_items());
    PELLORA_APP_TRY(candidates, store.list_memory_candidates());

    // The pointers refer to elements of events, so that vector must not grow or be reordered from
    // here on.
    std::unordered_map<std::string, const core::MailEvent*> by_id;
    for (const auto& e : events) by_id.emplace(e.id, &e);

    struct Evidence {
        std::vector<std::string> event_ids;
        std::set<std::string> titles;
    };
    // Keyed by the trimmed, lower-case sender, so spellings that differ only in case gather in one
    // entry.
    std::map<std::string, Evidence> by_sender;
    for (const auto& line : lines) {
        for (const auto& member : line.member_event_ids) {
            auto it = by_id.find(member);
            // A member id for which the store returned no mail gives no evidence.
            if (it == by_id.end()) continue;
            const std::string key = text::ascii_lowercase(text::trim(it->second->sender));
            if (key.empty()) continue;
            Evidence& ev = by_sender[key];
            ev.event_ids.push_back(member);
            if (!text::is_blank(line.title)) ev.titles.insert(line.title);
        }
    }

    uint64_t created = 0;
    for (const auto& [key, ev] : by_sender) {
        // Either test is enough: three mails under one title pass, and so do two mails under two
        // different titles. Two mails under a single title do not.
        if (ev.event_ids.size() < 3 && ev.titles.size() < 2) continue;
        // Only an active contact item counts, so an archived one does not stop a new proposal.
        // Case is ignored because a stored title may be spelled otherwise than the lower-case key.
        const auto remembered = std::ranges::any_of(items, [&](const core::MemoryItem& m) {
            return m.status == core::MemoryStatus::Active && m.kind == core::MemoryKind::Contact &&
                   text::ascii_iequals(m.title, key);
        });
        if (remembered) continue;
        // Keeps a repeated run from proposing the same sender while the earlier candidate is still
        // pending.
        const auto proposed = std::ranges::any_of(candidates, [&](const core::MemoryCandidate& c) {
            return c.status == core::MemoryCandidateStatus::Pending && c.kind == core::MemoryKind::Contact &&
                   text::ascii_iequals(c.title, key);
        });
        if (proposed) continue;

        core::MemoryCandidateDraft draft;
        draft.kind = core::MemoryKind::Contact;
        draft.title = key;
        // The title named is the first in string order, not the newest or the most frequent; the
        // fixed words stand in when every title was blank.
        draft.summary = fmt::format("该联系人近期频繁出现在主线「{}」等邮件中，共 {} 封证据邮件。",
                                    ev.titles.empty() ? std::string("活跃主线") : *ev.titles.begin(),
                                    ev.event_ids.size());
        draft.proposed_action = core::ProposedMemoryAction::Remember;
        draft.confidence = 0.65f;
        // The first evidence mail, in line order, becomes the candidate's source event, and the
        // sender key makes up its run id.
        auto candidate = core::MemoryCandidate::from_draft(ev.event_ids.front(),
                                                           fmt::format("thread_participant:{}", key), std::move(draft));
        PELLORA_APP_CHECK(store.insert_memory_candidate(candidate));
        ++created;
    }
    return created;
}

}  // namespace pellora::app
