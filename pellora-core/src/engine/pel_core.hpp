// PelCore, the triage engine: every fetched header becomes a stored mail event with a decision, made by
// the user's rules or by the AI pipeline (memory, classification, focus boost, follow-up steps), each AI
// step recorded as a harness run. Also reminder delivery and the review of proposed memory items.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit.hpp"
#include "classifier.hpp"
#include "error.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "harness_service.hpp"
#include "importance_classifier.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "storage/core_storage.hpp"

namespace pellora::core {

// Fixed at construction. The application passes the defaults below.
struct CoreConfig {
    // budget_ms of every harness request the engine makes.
    uint64_t run_budget_ms = 60000;
    // A due reminder that has failed this many times is no longer delivered.
    uint32_t reminder_retry_limit = 3;
    // How long after its due time a reminder that waited for its channel is still delivered once the
    // channel is switched on; an older one is closed as expired instead, so a switch never floods.
    int64_t reminder_window_seconds = 1800;
    // A mail received this long before it was stored (a first sync's or a history pull's old mail) gets
    // its reminder recorded, not delivered: it was no news when it arrived.
    int64_t reminder_old_mail_seconds = 86400;
    // At most this many reminders go out on one channel in one pass; the others due with them are
    // recorded, and one notice on that channel says how many more there are.
    uint32_t reminder_burst_limit = 3;
    // Every reminder the engine creates goes to this channel, whatever its draft named.
    ReminderChannel reminder_channel = ReminderChannel::System;
    // Whether mail that a rule protects (or marks notify-only) gets a local reminder.
    bool rule_alert_reminders = true;
    // The caller runs a step of its own after the engine's and marks the mail AI-processed itself once that
    // is done: the engine stores its decision with `ai_processed_at` left absent, so that a mail whose last
    // step never ran stays among the mail without an AI result.
    bool caller_finishes_ai = false;
};

// What intake or AI processing did with one mail.
struct ProcessedMail {
    MailEvent event;
    std::vector<std::string> reminder_ids;
    std::vector<std::string> memory_candidate_ids;
    std::optional<RuleDecision> rule_decision;
    std::optional<std::string> classification_run_id;
    // Nothing new was stored: the mail, or its classification, already existed.
    bool duplicate = false;
};

// The classifier's answer to one mail and the succeeded run that records it.
struct AskedAnswer {
    HarnessRun run;
    ClassificationResult result;
};

// One fetched header made ready for the store: the duplicate check, the event with its body, the rule
// decision and, when asked for, the classifier's answer for mail that the decision sends to the model.
// A sync round prepares its mail first and then stores it in one batch, so no model call runs while the
// batch holds the store. The answer is the one thing written here: its run, priced and with the answer,
// commits as the answer comes, so that a round cut short before its batch finds it again and asks the
// model nothing.
struct PreparedHeader {
    MailHeader header;
    // The stored event when the mail is known already; nothing else is prepared then.
    std::optional<MailEvent> duplicate_of;
    MailEvent event;
    BodyCachePolicy policy = BodyCachePolicy::StoreFull;
    bool body_cached = false;
    std::optional<std::string> body_fetch_error;
    RuleDecision decision;
    // The event is in the store already, stored ahead with the rest of its round (see
    // `store_prepared_events`), and carries the decision it was stored with.
    bool event_stored = false;
    // The classifier's answer asked ahead of the store, with its stored run, or the failure (whose run is
    // stored as failed already).
    std::optional<CoreResult<AskedAnswer>> classification;
    // The model rests: mail the rules send to it is stored undecided, with no run, for a later AI batch.
    bool model_deferred = false;
};

// The settled follow-ups of one classification.
struct ActionExtraction {
    std::vector<ActionItem> action_items;
    std::vector<MemoryCandidateDraft> memory_candidates;
    std::optional<ReminderDraft> reminder;
};

// ---------------------------------------------------------------------------------------------------
// Fingerprinted inputs of the engine's runs. Written only; keys in declaration order.

struct MemoryRetrievalFingerprint {
    std::string event_id;
    std::string mailbox_id;
    std::string sender;
    std::optional<std::string> domain;
    std::vector<std::string> subject_keywords;
};

struct ImageFingerprint {
    std::string id;
    std::optional<std::string> filename;
    std::string mime_type;
    std::string data_hash;
};

struct FocusFingerprintRef {
    std::string id;
    Timestamp updated_at;
};

struct ClassificationFingerprint {
    std::string event_id;
    std::string message_uid;
    std::optional<std::string> message_id;
    std::string subject;
    std::string sender;
    std::optional<std::string> body_text_hash;
    std::optional<std::string> sanitized_preview_hash;
    std::vector<ImageFingerprint> image_hashes;
    std::vector<std::string> retrieved_memory_ids;
    std::vector<FocusFingerprintRef> focus_project_refs;
};

// The key an answer asked ahead is stored under: the mail's place and the classification's input without
// the event's id, which a round cut short never stored (the next round's event takes the answer's id).
struct AskedAheadFingerprint {
    std::string mailbox_id;
    std::optional<uint32_t> uid_validity;
    ClassificationFingerprint classification;
};

struct ActionExtractionFingerprint {
    std::string event_id;
    // Empty when there is no run.
    std::string classification_run_id;
};

struct ReminderFingerprint {
    std::string event_id;
    ReminderChannel channel = ReminderChannel::Bubble;
};

struct MemoryCandidateFingerprint {
    std::string event_id;
    std::string source_run_id;
    std::vector<MemoryCandidateDraft> drafts;
};

void json_write(JsonWriter& w, const MemoryRetrievalFingerprint& v);
void json_write(JsonWriter& w, const ImageFingerprint& v);
void json_write(JsonWriter& w, const FocusFingerprintRef& v);
void json_write(JsonWriter& w, const ClassificationFingerprint& v);
void json_write(JsonWriter& w, const AskedAheadFingerprint& v);
void json_write(JsonWriter& w, const ActionExtractionFingerprint& v);
void json_write(JsonWriter& w, const ReminderFingerprint& v);
void json_write(JsonWriter& w, const MemoryCandidateFingerprint& v);

// ---------------------------------------------------------------------------------------------------
// Helpers of the engine, apart so that their rules can be tested directly.

// Chunks of the subject between non-alphanumeric characters, trimmed, ASCII lower-cased, of 3 or more
// characters; the first 12 in subject order, repeats kept.
std::vector<std::string> subject_keywords(std::string_view subject);
std::string hash_text(std::string_view text);
ImageFingerprint hash_image(const MailImage& image);
// One per project, sorted by id bytes.
std::vector<FocusFingerprintRef> focus_fingerprint_refs(std::span<const FocusProject> projects);
// Characters of sender, subject, body, preview and memory titles and summaries, over 4; at least 1.
uint64_t estimate_classification_input_tokens(const ClassificationInput& input);
MailHeader header_from_event(const MailEvent& event);
// The privacy level written to a decided event, from the access level of its step.
PrivacyLevel privacy_level_for(HarnessAccessLevel level);
// Same kind, scope and scope value, and titles equal after trimming with ASCII case folded.
bool memory_items_match_for_merge(const MemoryItem& existing, const MemoryItem& candidate);

// The reason the classifier gives when it found nothing; such a mail gets no AI summary.
inline constexpr std::string_view kNoSignalReason = "未发现重要性信号";

using NotificationAdapters = std::map<ReminderChannel, std::shared_ptr<NotificationAdapter>>;

class PelCore {
public:
    // Runs the store's migration first; when it fails nothing is built.
    static CoreResult<PelCore> create(std::shared_ptr<CoreStorage> storage,
                                      std::shared_ptr<ImportanceClassifier> classifier, CoreConfig config);

    const std::shared_ptr<CoreStorage>& storage() const { return storage_; }
    HarnessService& harness() { return harness_; }
    const CoreConfig& config() const { return config_; }

    // Intake of one fetched header: duplicates dropped, event stored (with its body when the account
    // keeps bodies), fetch audited, rules evaluated and their hits stored and audited, then a local
    // decision or the AI pipeline.
    CoreResult<ProcessedMail> process_header(MailHeader header, MailBodyFetcher& fetcher, MailBodyAccessor& accessor);
    // The two halves of `process_header`. The first only reads the store; with `ask_model` it also asks
    // the classifier for mail that a rule sends to it, judging the event's own body at the rule's level
    // (the body the store will hold), so the second half makes no model call. The second half checks
    // for a duplicate again (a round may have retired stale UIDs meanwhile) and writes everything else,
    // under the prepared rule decision.
    CoreResult<PreparedHeader> prepare_header(MailHeader header, MailBodyFetcher& fetcher, bool ask_model);
    // `prepare_header` for each of a round's headers, in order, with the rules and each mailbox's account
    // read once for the round (when a mail first needs them) instead of once per mail; a failed read
    // fails every mail of the round that needs it. With `model_rests`, the model is asked nothing and
    // mail a rule sends to it is left to a later AI batch (`PreparedHeader::model_deferred`).
    std::vector<CoreResult<PreparedHeader>> prepare_headers(std::span<const MailHeader> headers,
                                                            MailBodyFetcher& fetcher, bool ask_model,
                                                            bool model_rests = false);
    CoreResult<ProcessedMail> store_prepared_header(PreparedHeader prepared, MailBodyAccessor& accessor);
    // Ahead of a round's `store_prepared_header` calls, in the same order: finds the mail stored meanwhile
    // and stores the new events of the rest (a local decision included) in one write, so that the mail
    // table and its full-text index take the round at once instead of mail by mail. Each mail it found or
    // stored is marked; `store_prepared_header` goes on from there with the same results. When two of the
    // round's new mails are the same mail, or the write fails, no event is stored and each mail goes the
    // whole way in `store_prepared_header`. Failed preparations are left alone.
    void store_prepared_events(std::span<CoreResult<PreparedHeader>> round);

    // The AI pipeline on one stored event under the given rule decision. With `asked`, that is the
    // classifier's answer asked ahead (`PreparedHeader::classification`); otherwise the classifier is
    // asked here, unless a run of the same input holds its answer still.
    CoreResult<ProcessedMail> classify_and_apply(MailEvent event, MailBodyAccessor& accessor,
                                                 const RuleDecision& rule_decision,
                                                 const CoreResult<AskedAnswer>* asked = nullptr);
    // The AI pipeline on a stored event under the rules as they are now. A mail that a block or protect
    // rule decided keeps that decision and is not sent to the model.
    CoreResult<ProcessedMail> process_event_with_ai(std::string_view event_id, MailBodyAccessor& accessor);

    // Delivers the due reminders through their channels' adapters; the reminders attempted, as stored
    // (a channel's summary notice among them). `changed`, when given, receives the ids of the reminders
    // the pass changed without attempting them: expired, held for the summary, or set waiting.
    CoreResult<std::vector<ReminderTask>> dispatch_due_reminders(const Timestamp& now,
                                                                 const NotificationAdapters& adapters,
                                                                 std::vector<std::string>* changed = nullptr);
    // One delivery of one stored reminder through the given adapter, recorded and marked sent or failed;
    // the reminder as stored after it.
    CoreResult<ReminderTask> deliver_reminder(ReminderTask task, NotificationAdapter& adapter);

    CoreResult<MemoryItem> approve_memory_candidate(std::string_view candidate_id,
                                                    std::optional<MemoryCandidateDraft> edit);
    CoreResult<MemoryCandidate> reject_memory_candidate(std::string_view candidate_id);
    CoreResult<MemoryItem> archive_memory_item(std::string_view memory_id);

    // Follow-up steps after a classification.
    CoreResult<ActionExtraction> extract_action_for_event(const MailEvent& event,
                                                          const std::optional<std::string>& classification_run_id,
                                                          std::span<const ActionItem> action_items,
                                                          std::optional<ReminderDraft> reminder,
                                                          std::vector<MemoryCandidateDraft> memory_drafts,
                                                          bool important);
    // At most one reminder per mail and channel: an existing one is returned and nothing runs.
    CoreResult<std::optional<ReminderTask>> create_reminder_for_event(const MailEvent& event, ReminderDraft draft);
    CoreResult<std::vector<MemoryCandidate>> create_memory_candidates_for_event(
        const MailEvent& event, const std::optional<std::string>& source_run_id,
        std::vector<MemoryCandidateDraft> drafts);

private:
    // The reads the mails of one round share, each made when a mail first needs it.
    struct RoundReads {
        std::optional<CoreResult<std::vector<MailRule>>> rules;
        std::map<std::string, CoreResult<std::optional<MailboxAccount>>, std::less<>> accounts;
    };
    CoreResult<PreparedHeader> prepare_header_in(MailHeader header, MailBodyFetcher& fetcher, bool ask_model,
                                                 RoundReads& reads, bool model_rests = false);
    // What a classification of one event sees, and its fingerprint.
    struct ClassificationStep;
    // The classifier asked about a prepared mail, or the answer an earlier round got for it taken up.
    CoreResult<AskedAnswer> ask_ahead(PreparedHeader& prepared, const ClassificationStep& step);
    // The classifier asked about a stored event, or the answer a run of the same input still holds (as
    // fresh); reused when a succeeded run of a mail that has its AI result stands for it.
    CoreResult<HarnessOutcome<ClassificationResult>> ask_classifier(const MailEvent& event, const RuleDecision& rule_decision,
                                                          const ClassificationStep& step);
    // What commits with an answer's run as the answer comes: its price, the answer and the model call's
    // audit entry.
    CoreResult<void> record_answer(HarnessRun& run, const ClassificationResult& result, const MailEvent& event,
                                   const RuleDecision& rule_decision, const ClassificationStep& step);
    // The answer a succeeded run still holds.
    CoreResult<std::optional<ClassificationResult>> stored_answer(const HarnessRun& run);
    // The answer applied: audit, memory use, focus boost, and the decision with its follow-ups in one batch
    // that also takes the answer off its run.
    CoreResult<ProcessedMail> apply_answer(MailEvent event, AskedAnswer answer, const RuleDecision& rule_decision,
                                           const ClassificationStep& step);

    PelCore(std::shared_ptr<CoreStorage> storage, std::shared_ptr<ImportanceClassifier> classifier,
            CoreConfig config);

    HarnessRequest engine_request(const std::string& event_id, HarnessTaskType task, HarnessAccessLevel level,
                                  std::string input_hash, std::string output_schema) const;
    CoreResult<std::vector<MemoryRef>> retrieve_memory_for_event(const MailEvent& event);
    // The memory a classification of the event sees, read without a run of its own.
    CoreResult<std::vector<MemoryRef>> search_memory_for_event(const MailEvent& event);
    // The rule's own decision on a stored event, with the rule-alert reminder where it applies.
    CoreResult<ProcessedMail> apply_local_decision(MailEvent event, RuleDecision decision);
    // The decision of a rule that decides locally, on the event (not stored).
    static void mark_local_decision(MailEvent& event, const RuleDecision& decision);
    // What follows a stored local decision: the alert reminder of a protecting or notifying rule.
    CoreResult<ProcessedMail> after_local_decision(MailEvent event, RuleDecision decision);
    // Whether the event's mail was already old when it was stored.
    bool arrived_old(const MailEvent& event) const;
    // The one notice on `channel` that `held` more reminders due with those sent wait in the list, as
    // stored after its delivery.
    CoreResult<ReminderTask> deliver_burst_summary(ReminderChannel channel, size_t held, NotificationAdapter& adapter);

    std::shared_ptr<CoreStorage> storage_;
    std::shared_ptr<ImportanceClassifier> classifier_;
    HarnessService harness_;
    CoreConfig config_;
    RuleEngine rule_engine_;
};

}  // namespace pellora::core
