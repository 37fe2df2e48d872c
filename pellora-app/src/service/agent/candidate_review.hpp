// The user's review of a proposal that waits for them, one flow for every kind of candidate (a rule
// candidate, an assignment candidate): approval turns the candidate into its target (a mail rule, an
// active assignment), rejection closes it. A kind brings only what differs: the records it loads and
// stores, how its target is built, and its texts.
//
// A kind `K` offers, for candidate type `K::Candidate`, target `K::Target` and status `K::Status`:
//   K::kNotFound                          the not-found text, "{}" standing for the id
//   K::kRejected                          the status a rejection sets
//   K::load, K::save, K::save_target      the store's operations that read the candidate, update it,
//                                         and store the target
//   K::approvable(candidate)              AppResult<void>, the refusal of a candidate already handled
//   kind.build(candidate)                 AppResult<Approval<K>>: the target and the status the
//                                         candidate gets (it may change the candidate's draft first)
//   kind.follow_up(target)                AppResult<void>, what the new target needs once it is stored
//   K::approved_audit(candidate, target)  ReviewAudit (all but the candidate id and status)
//   K::rejected_audit(candidate)          ReviewAudit (likewise)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "audit.hpp"
#include "service/core/app_error.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app::candidate_review {

// One review's audit entry. Every kind's entries carry the same keys: "category", "action", "emphasis",
// "target", and "candidate_id" and "status" from the reviewed candidate.
struct ReviewAudit {
    core::AuditAction action = core::AuditAction::MemoryReview;
    core::AuditTargetType target_type = core::AuditTargetType::RuleCandidate;
    std::string target_id;
    std::string_view category;
    std::string_view action_text;
    std::string emphasis;
    std::string target;
};

inline AppResult<void> append_review_audit(core::CoreStorage& store, const ReviewAudit& audit,
                                           std::string_view candidate_id, std::string_view status) {
    nlohmann::json details = nlohmann::json::object();
    details["category"] = std::string(audit.category);
    details["action"] = std::string(audit.action_text);
    details["emphasis"] = audit.emphasis;
    details["target"] = audit.target;
    details["candidate_id"] = std::string(candidate_id);
    details["status"] = std::string(status);
    return lift(store.append_audit_log(
        core::AuditLog::create(audit.action, audit.target_type, audit.target_id, std::move(details))));
}

// Runs `body` as one write batch: a failed body undoes everything it wrote and its error is returned.
inline AppResult<void> in_one_batch(core::CoreStorage& store, const std::function<AppResult<void>()>& body) {
    std::optional<AppError> failed;
    auto batch = store.write_batch([&]() -> core::CoreResult<void> {
        auto done = body();
        if (done) return {};
        failed = std::move(done.error());
        // Failing the batch undoes it; the body's own error is the one returned.
        return std::unexpected(core::CoreError::storage("candidate review undone"));
    });
    if (failed) return std::unexpected(std::move(*failed));
    return lift(std::move(batch));
}

template <class K>
struct Approval {
    typename K::Target target;
    typename K::Status status;
};

// Loads the candidate, lets `change` mark it (and store what else it makes), and stores it, all in one
// batch: the candidate is read and written as one unit, and nothing `change` stored outlives a failure.
template <class K, class Change>
AppResult<typename K::Candidate> reviewed_in_batch(core::CoreStorage& store, std::string_view id, Change&& change) {
    std::optional<typename K::Candidate> reviewed;
    PELLORA_APP_CHECK(in_one_batch(store, [&]() -> AppResult<void> {
        PELLORA_APP_TRY(stored, (store.*K::load)(id));
        if (!stored) return std::unexpected(AppError::not_found(fmt::format(fmt::runtime(K::kNotFound), id)));
        PELLORA_APP_CHECK(change(*stored));
        PELLORA_APP_CHECK((store.*K::save)(*stored));
        reviewed = std::move(*stored);
        return {};
    }));
    return std::move(*reviewed);
}

// The target made from the candidate. The target and the reviewed candidate are stored together or not
// at all; the follow-up and the audit come after, and their failure leaves both stored.
template <class K>
AppResult<typename K::Target> approve(core::CoreStorage& store, std::string_view id, K& kind) {
    std::optional<typename K::Target> target;
    PELLORA_APP_TRY(candidate, reviewed_in_batch<K>(store, id, [&](typename K::Candidate& c) -> AppResult<void> {
        PELLORA_APP_CHECK(K::approvable(c));
        PELLORA_APP_TRY(approval, kind.build(c));
        c.mark_reviewed(approval.status);
        PELLORA_APP_CHECK((store.*K::save_target)(approval.target));
        target = std::move(approval.target);
        return {};
    }));
    PELLORA_APP_CHECK(kind.follow_up(*target));
    PELLORA_APP_CHECK(append_review_audit(store, K::approved_audit(candidate, *target), candidate.id,
                                          core::enum_text(candidate.status)));
    return std::move(*target);
}

// The candidate marked rejected, whatever its status was; a target made from it earlier stays.
template <class K>
AppResult<typename K::Candidate> reject(core::CoreStorage& store, std::string_view id) {
    PELLORA_APP_TRY(candidate, reviewed_in_batch<K>(store, id, [](typename K::Candidate& c) -> AppResult<void> {
        c.mark_reviewed(K::kRejected);
        return {};
    }));
    PELLORA_APP_CHECK(append_review_audit(store, K::rejected_audit(candidate), candidate.id,
                                          core::enum_text(candidate.status)));
    return candidate;
}

}  // namespace pellora::app::candidate_review
