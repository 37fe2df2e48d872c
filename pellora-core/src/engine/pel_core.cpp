/*
 * Takes mail from its header to a decision and carries out what follows from it: rules first, the
 * model where no rule decides locally, then reminders, memory candidates and their later review.
 * Intake has two halves: preparing a header fetches, evaluates and may ask the model ahead, and
 * storing it writes the event and applies the outcome. The steps talk through the store; work that
 * must not be repeated goes through the harness under a fingerprint of its input, so a fingerprint
 * must cover exactly what makes two runs the same. An answer from the model stays on its run until
 * the batch that writes the decided mail clears it, which lets a broken-off mail resume. Dispatch
 * of due reminders and the review of candidates are separate entry points working on rows stored
 * earlier.
 */
#include "pel_core.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "fingerprint.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::core {

// ---------------------------------------------------------------------------------------------------
// Fingerprint records

void json_write(JsonWriter& w, const MemoryRetrievalFingerprint& v) {
    // The members written here are what a retrieval is recognised by. Adding, dropping or renaming
    // one changes the fingerprint of the same mail, so runs recorded before no longer match. The
    // same holds for the other writers below.
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("mailbox_id", v.mailbox_id);
    w.field("sender", v.sender);
    w.field("domain", v.domain);
    w.field("subject_keywords", v.subject_keywords);
    w.end_object();
}

// The picture enters a fingerprint only through its hash, which keeps the record small however
// large the image is.
void json_write(JsonWriter& w, const ImageFingerprint& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("mime_type", v.mime_type);
    w.field("data_hash", v.data_hash);
    w.end_object();
}

// The update time stands for the content of a project: editing it gives a new time and so a new
// classification fingerprint, without its fields being listed here.
void json_write(JsonWriter& w, const FocusFingerprintRef& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("updated_at", v.updated_at);
    w.end_object();
}

// Body text, preview and images are present as hashes only, while subject and sender are written
// out. The event id makes the fingerprint belong to one stored event; ask_ahead clears it before
// it builds its own key.
void json_write(JsonWriter& w, const ClassificationFingerprint& v) {
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("message_uid", v.message_uid);
    w.field("message_id", v.message_id);
    w.field("subject", v.subject);
    w.field("sender", v.sender);
    w.field("body_text_hash", v.body_text_hash);
    w.field("sanitized_preview_hash", v.sanitized_preview_hash);
    w.field("image_hashes", v.image_hashes);
    w.field("retrieved_memory_ids", v.retrieved_memory_ids);
    w.field("focus_project_refs", v.focus_project_refs);
    w.end_object();
}

// Wraps a classification whose event id has been cleared. A message UID means something only
// inside one mailbox and one UIDVALIDITY, so both must be here to keep two different mails apart.
void json_write(JsonWriter& w, const AskedAheadFingerprint& v) {
    w.begin_object();
    w.field("mailbox_id", v.mailbox_id);
    w.field("uid_validity", v.uid_validity);
    w.field("classification", v.classification);
    w.end_object();
}

void json_write(JsonWriter& w, const ActionExtractionFingerprint& v) {
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("classification_run_id", v.classification_run_id);
    w.end_object();
}

// Title, body and time are left out on purpose of identity: a second draft for the same event and
// channel has the same fingerprint, which is what holds a mail to one reminder per channel.
void json_write(JsonWriter& w, const ReminderFingerprint& v) {
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("channel", v.channel);
    w.end_object();
}

// The drafts are part of the identity, so one source run that proposes different candidates counts
// as different work.
void json_write(JsonWriter& w, const MemoryCandidateFingerprint& v) {
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("source_run_id", v.source_run_id);
    w.field("drafts", v.drafts);
    w.end_object();
}

// ---------------------------------------------------------------------------------------------------
// Helpers

std::vector<std::string> subject_keywords(std::string_view subject) {
    // Cuts the subject at characters that are not alphanumeric and keeps pieces of three or more
    // characters, lower-cased in ASCII, at most 12 and in subject order. "Re: Invoice 42 due"
    // gives "invoice" and "due": "Re" and "42" have only two characters. Repeated words are kept
    // as often as they occur, so they use up places.
    std::vector<std::string> out;
    auto keep = [&](std::string_view chunk) {
        chunk = text::trim(chunk);
        if (text::char_count(chunk) > 2 && out.size() < 12) out.push_back(text::ascii_lowercase(chunk));
    };
    size_t start = 0;
    size_t pos = 0;
    while (pos < subject.size() && out.size() < 12) {
        // The decoder moves `pos` past the character, so the start of the separator has to be
        // remembered first. The chunk then ends before the separator and the next one begins after
        // it, also when the separator takes several bytes.
        size_t at = pos;
        char32_t c = text::decode_utf8(subject, pos);
        if (!text::is_alphanumeric(c)) {
            keep(subject.substr(start, at - start));
            start = pos;
        }
    }
    // The loop hands over a chunk only when it meets a separator, so a subject ending in a word
    // still has its last chunk open here. When 12 are already kept, `keep` drops this one.
    if (start < subject.size()) keep(subject.substr(start));
    return out;
}

std::string hash_text(std::string_view value) { return sha256_hex(value); }

// The base64 text is hashed as it stands, without decoding. The same picture encoded with other
// line breaks would therefore count as another image.
ImageFingerprint hash_image(const MailImage& image) {
    return ImageFingerprint{image.id, image.filename, image.mime_type, hash_text(image.data_base64)};
}

// Sorted by id so that the order in which the store lists the projects has no influence on the
// fingerprint. Without this, the same set of projects in another order would look like new input
// and the model would be asked again.
std::vector<FocusFingerprintRef> focus_fingerprint_refs(std::span<const FocusProject> projects) {
    std::vector<FocusFingerprintRef> refs;
    refs.reserve(projects.size());
    for (const auto& p : projects) refs.push_back({p.id, p.updated_at});
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return refs;
}

// Reckons four characters to a token and never returns less than 1. Sender 20, subject 30 and body
// 400 characters make 450 / 4 = 112. Images and focus projects are not counted. record_answer
// falls back on this number when the classifier reports no usage.
uint64_t estimate_classification_input_tokens(const ClassificationInput& input) {
    uint64_t chars = text::char_count(input.event.sender) + text::char_count(input.event.subject);
    if (input.body_text) chars += text::char_count(*input.body_text);
    if (input.sanitized_preview) chars += text::char_count(*input.sanitized_preview);
    for (const auto& m : input.memory_refs) chars += text::char_count(m.title) + text::char_count(m.summary);
    return std::max<uint64_t>(1, chars / 4);
}

// Rebuilds the header from a stored event, so that process_event_with_ai can put an old mail
// through the same rule evaluation as a newly arrived one. A header field that rules come to
// depend on has to be copied here too.
MailHeader header_from_event(const MailEvent& event) {
    MailHeader h;
    h.mailbox_id = event.mailbox_id;
    h.message_uid = event.message_uid;
    h.message_id = event.message_id;
    h.sender = event.sender;
    h.subject = event.subject;
    h.received_at = event.received_at;
    h.recipients_to = event.recipients_to;
    h.recipients_cc = event.recipients_cc;
    h.uid_validity = event.uid_validity;
    return h;
}

// The numbers of the privacy levels do not rise with the access levels: a sanitized summary maps
// to S2 although it gives access to more than a header, which maps to S3. Do not replace the
// switch by arithmetic on the values.
PrivacyLevel privacy_level_for(HarnessAccessLevel level) {
    switch (level) {
        case HarnessAccessLevel::Metadata: return PrivacyLevel::S1Rules;
        case HarnessAccessLevel::Header: return PrivacyLevel::S3MailHeader;
        case HarnessAccessLevel::SanitizedSummary: return PrivacyLevel::S2Memory;
        case HarnessAccessLevel::Body: return PrivacyLevel::S4MailBody;
        case HarnessAccessLevel::Attachment: return PrivacyLevel::S5Attachment;
    }
    // Reached only by a value outside the enumerators above; it is then labelled like a header.
    return PrivacyLevel::S3MailHeader;
}

// Two memories are the same when kind, scope and scope value are equal and the titles agree after
// trimming, ignoring ASCII case: "Invoices " matches "invoices". Summary and confidence play no
// part, so approving a candidate with a new summary can still land on an existing item.
bool memory_items_match_for_merge(const MemoryItem& existing, const MemoryItem& candidate) {
    if (existing.kind != candidate.kind || existing.scope != candidate.scope ||
        existing.scope_value != candidate.scope_value)
        return false;
    return text::ascii_iequals(text::trim(existing.title), text::trim(candidate.title));
}

namespace {

// These names go into the harness requests as the output schema of each kind of run.
constexpr std::string_view kRetrievalSchema = "pellora.memory_retrieval.v1";
constexpr std::string_view kClassificationSchema = "pellora.classification.v1";
constexpr std::string_view kActionSchema = "pellora.action_extract.v1";
constexpr std::string_view kReminderSchema = "pellora.reminder_task.v1";
constexpr std::string_view kCandidateSchema = "pellora.memory_candidate.v1";
constexpr std::string_view kNotificationSchema = "pellora.notification_receipt.v1";
// Appended by apply_answer to the stored reason when an active focus project raised the
// importance, so the user sees why the mail ranks higher than the model's own reason suggests.
constexpr std::string_view kFocusSuffix = "；命中当前焦点";

// Carries the error of a result over into a function that returns another result type. It must be
// called only on a result that failed, since it reads the error without looking.
template <class T>
std::unexpected<CoreError> fail(const CoreResult<T>& r) {
    return std::unexpected(r.error());
}

// Whatever the body accessor hands back, a step never sees more than its level allows.
MailBodyView limit_view(MailBodyView view, HarnessAccessLevel level) {
    // The comparisons rely on the enumerators rising from Header through SanitizedSummary and Body
    // to Attachment. At Body the text and preview stay and the images go; at Header all three go.
    // A new level must be declared in its proper place or it will let through too much or too
    // little.
    if (level < HarnessAccessLevel::Attachment) view.images.clear();
    if (level < HarnessAccessLevel::Body) view.text.reset();
    if (level < HarnessAccessLevel::SanitizedSummary) view.preview.reset();
    return view;
}

// The classifier is given the event for its header values only; the stored body must not ride along
// past the access level of the step.
MailEvent header_only_copy(const MailEvent& event) {
    // Works by removal, so a field added to the event later that holds or derives from the body
    // must be cleared here as well. The AI summary is cleared for that reason: it may repeat what
    // an earlier run read in the body.
    MailEvent copy = event;
    copy.body_preview.reset();
    copy.body_text.reset();
    copy.body_html.reset();
    copy.body_images.clear();
    copy.body_attachments.clear();
    copy.body_attachments_total.reset();
    copy.ai_summary.reset();
    return copy;
}

// A rule that blocked or protected the mail has the last word over the model.
bool rule_stands(RuleDisposition disposition) {
    // The narrower of the two tests on a disposition: it decides whether process_event_with_ai may
    // leave the model out for a mail already stored. CreateTask is not among them, since such a
    // mail still goes to the model.
    return disposition == RuleDisposition::Ignored || disposition == RuleDisposition::Protected ||
           disposition == RuleDisposition::NotifyOnly;
}

// The wider test, used at intake: everything but AiJudge and CreateTask is settled without the
// model. A new disposition counts as local unless it is named here, and then gets the Normal
// decision from local_decision unless that is extended too.
bool is_local_disposition(RuleDisposition disposition) {
    return disposition != RuleDisposition::AiJudge && disposition != RuleDisposition::CreateTask;
}

// The default serves the remaining local dispositions. AiJudge and CreateTask do not arrive here,
// because the callers test the disposition before they mark a decision.
MailDecision local_decision(RuleDisposition disposition) {
    switch (disposition) {
        case RuleDisposition::Ignored: return MailDecision::Ignored;
        case RuleDisposition::Protected: return MailDecision::Protected;
        case RuleDisposition::NotifyOnly: return MailDecision::Important;
        default: return MailDecision::Normal;
    }
}

nlohmann::json id_list(std::span<const std::string> ids) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
}

// Text that is only blanks counts as none, so the audit entries do not claim the model saw a body
// when there was nothing to read.
bool has_text(const std::optional<std::string>& value) { return value && !text::is_blank(*value); }

// The level the model sees a mail at: the rule's, raised to attachments for a mail with images that a
// rule lets the model read.
HarnessAccessLevel classification_level(const MailEvent& event, const RuleDecision& rule_decision) {
    // Only a level of Body is really raised. A mail with images under a Header rule stays at
    // Header: having pictures never widens what the rule allowed. Asking ahead and classifying
    // after storing both take the level from here, so they agree on it.
    HarnessAccessLevel level = rule_decision.access_level;
    if (!event.body_images.empty() && !is_local_disposition(rule_decision.disposition) &&
        (level == HarnessAccessLevel::Body || level == HarnessAccessLevel::Attachment))
        level = HarnessAccessLevel::Attachment;
    return level;
}

// The one place that turns an event into a memory search, shared by the search itself and the
// retrieval fingerprint, so that the recorded sender domain and keywords are those searched with.
// At most 8 memories come back to be shown to the model.
MemoryQuery memory_query_for(const MailEvent& event) {
    MemoryQuery query;
    query.mailbox_id = event.mailbox_id;
    query.sender = event.sender;
    query.domain = sender_domain(event.sender);
    query.keywords = subject_keywords(event.subject);
    query.limit = 8;
    return query;
}

// Body, preview and images are taken from the view, which has been cut to the access level, and
// not from the event. Taking them from the event would go round that cut.
ClassificationInput classification_input(const MailEvent& event, const MailBodyView& view,
                                         const std::vector<MemoryRef>& memory, const std::vector<FocusProject>& focus) {
    ClassificationInput input;
    input.event = header_only_copy(event);
    input.images = view.images;
    input.body_text = view.text;
    input.sanitized_preview = view.preview;
    input.memory_refs = memory;
    input.focus_projects = focus;
    return input;
}

// Hashes what the view holds, so the same mail seen at Header and at Body gives two fingerprints
// once it has a body text. Memories count by id and in the order retrieved, focus projects sorted
// and with their update time: a different ranking of memories is new input, a different listing of
// projects is not.
ClassificationFingerprint classification_fingerprint(const MailEvent& event, const MailBodyView& view,
                                                     std::vector<std::string> retrieved_ids,
                                                     std::span<const FocusProject> focus) {
    ClassificationFingerprint fp;
    fp.event_id = event.id;
    fp.message_uid = event.message_uid;
    fp.message_id = event.message_id;
    fp.subject = event.subject;
    fp.sender = event.sender;
    if (view.text) fp.body_text_hash = hash_text(*view.text);
    if (view.preview) fp.sanitized_preview_hash = hash_text(*view.preview);
    for (const auto& image : view.images) fp.image_hashes.push_back(hash_image(image));
    fp.retrieved_memory_ids = std::move(retrieved_ids);
    fp.focus_project_refs = focus_fingerprint_refs(focus);
    return fp;
}

// Validation counts as part of the model's step: an answer out of bounds fails its run.
CoreResult<ClassificationResult> validated_answer(const ImportanceClassifier& classifier,
                                                  const ClassificationInput& input) {
    auto result = classifier.classify(input);
    if (!result) return result;
    if (auto v = result->validate(); !v) return std::unexpected(v.error());
    return result;
}

}  // namespace

// Bundles one question to the model with the values derived from it. Input, token estimate and
// fingerprint are made together from the same view, memories and projects, so that a run is never
// filed under a fingerprint of something else than what was asked. The instances are const after
// construction for the same reason.
struct PelCore::ClassificationStep {
    HarnessAccessLevel level = HarnessAccessLevel::Metadata;
    MailBodyView view;
    std::vector<std::string> retrieved_ids;
    std::vector<FocusProject> focus;
    ClassificationInput input;
    uint64_t estimated_tokens = 0;
    ClassificationFingerprint fingerprint;

    // The view must already be cut to `at`; the constructor does not cut it. Both places that
    // build a step pass it through limit_view first.
    ClassificationStep(const MailEvent& event, HarnessAccessLevel at, MailBodyView seen,
                       const std::vector<MemoryRef>& memory, std::vector<FocusProject> projects)
        : level(at), view(std::move(seen)), focus(std::move(projects)) {
        // From here on the members are read, since `seen` and `projects` have been moved into
        // them. The ids must be collected before the fingerprint is made, because it includes
        // them.
        for (const auto& m : memory) retrieved_ids.push_back(m.id);
        input = classification_input(event, view, memory, focus);
        estimated_tokens = estimate_classification_input_tokens(input);
        fingerprint = classification_fingerprint(event, view, retrieved_ids, focus);
    }
};

// ---------------------------------------------------------------------------------------------------
// Construction

PelCore::PelCore(std::shared_ptr<CoreStorage> storage, std::shared_ptr<ImportanceClassifier> classifier,
                 CoreConfig config)
    : storage_(storage), classifier_(std::move(classifier)), harness_(storage), config_(config) {}

CoreResult<PelCore> PelCore::create(std::shared_ptr<CoreStorage> storage,
                                    std::shared_ptr<ImportanceClassifier> classifier, CoreConfig config) {
    // The other methods use the store and the classifier without testing them, so this is where a
    // missing one is caught. The migrations run before an engine exists; when they fail, the
    // caller gets the error and no engine that could work on an old schema.
    if (!storage) return std::unexpected(CoreError::validation("triage engine needs a store"));
    if (!classifier) return std::unexpected(CoreError::validation("triage engine needs a classifier"));
    if (auto r = storage->run_migrations(); !r) return fail(r);
    return PelCore(std::move(storage), std::move(classifier), config);
}

// Gives the runs of the engine a common time budget from the configuration; task, level, hash and
// schema are what differ between them.
HarnessRequest PelCore::engine_request(const std::string& event_id, HarnessTaskType task, HarnessAccessLevel level,
                                       std::string input_hash, std::string output_schema) const {
    return HarnessRequest{event_id, task, level, std::move(input_hash), std::move(output_schema),
                          config_.run_budget_ms};
}

// ---------------------------------------------------------------------------------------------------
// Header intake

CoreResult<ProcessedMail> PelCore::process_header(MailHeader header, MailBodyFetcher& fetcher,
                                                  MailBodyAccessor& accessor) {
    // Prepares without asking the model, so the question is put only after the event is stored,
    // inside store_prepared_header. The mail then exists even if the model fails.
    auto prepared = prepare_header(std::move(header), fetcher, false);
    if (!prepared) return fail(prepared);
    return store_prepared_header(std::move(*prepared), accessor);
}

// Starts with empty round reads, so account and rules are read fresh for this one mail.
CoreResult<PreparedHeader> PelCore::prepare_header(MailHeader header, MailBodyFetcher& fetcher, bool ask_model) {
    RoundReads reads;
    return prepare_header_in(std::move(header), fetcher, ask_model, reads);
}

std::vector<CoreResult<PreparedHeader>> PelCore::prepare_headers(std::span<const MailHeader> headers,
                                                                 MailBodyFetcher& fetcher, bool ask_model,
                                                                 bool model_rests) {
    // Shared by the whole round: accounts and rules are read once and kept, a failed read
    // included. A rule changed midway therefore applies from the next round, and when the rules
    // cannot be read, each mail that gets that far fails with the same error.
    RoundReads reads;
    std::vector<CoreResult<PreparedHeader>> out;
    // One result per header, in the order given. A header that fails keeps its error in its own
    // place and the following ones are still prepared.
    out.reserve(headers.size());
    for (const auto& header : headers)
        out.push_back(prepare_header_in(header, fetcher, ask_model, reads, model_rests));
    return out;
}

CoreResult<PreparedHeader> PelCore::prepare_header_in(MailHeader header, MailBodyFetcher& fetcher, bool ask_model,
                                                      RoundReads& reads, bool model_rests) {
    PreparedHeader out;
    // Looked up before anything is fetched, so a mail already stored costs neither a body download
    // nor a question to the model.
    auto existing = storage_->find_mail_event(header.mailbox_id, header.message_uid, header.message_id);
    if (!existing) return fail(existing);
    // An event that only shares the UID, stored under another UIDVALIDITY, gives its UID up when the
    // round retires stale UIDs: the mail is prepared in full, and the store decides.
    const bool uid_may_be_retired = *existing && header.uid_validity &&
                                    (**existing).uid_validity != header.uid_validity &&
                                    !(header.message_id && (**existing).message_id == header.message_id);
    // Example: an event is stored with UID 17 under UIDVALIDITY 1, and a header comes with UID 17
    // under 2. With a different message id it is prepared as a new mail; with the same message id
    // it is the old mail renumbered and counts as a duplicate. A header without UIDVALIDITY is a
    // duplicate whenever an event is found.
    if (*existing && !uid_may_be_retired) {
        out.duplicate_of = std::move(**existing);
        out.header = std::move(header);
        return out;
    }

    auto known = reads.accounts.find(header.mailbox_id);
    if (known == reads.accounts.end())
        known = reads.accounts.emplace(header.mailbox_id, storage_->get_mailbox_account(header.mailbox_id)).first;
    const auto& account = known->second;
    if (!account) return fail(account);
    // A mailbox without an account row is treated as one that stores bodies in full. Under another
    // policy the fetcher is not called, and the event goes on with its header values only.
    out.policy = *account ? (*account)->body_cache_policy : BodyCachePolicy::StoreFull;

    out.event = MailEvent::from_header(header);
    if (out.policy == BodyCachePolicy::StoreFull) {
        // A failing fetch does not fail the mail. Its message is kept and ends up in the fetch
        // audit entry, while rules, which need the header only, still decide. A fetch that
        // succeeds without a body attaches nothing and leaves no error.
        auto body = fetcher.fetch(header);
        if (!body) {
            out.body_fetch_error = body.error().display();
        } else if (*body) {
            out.event.attach_body(**body);
            out.body_cached =
                out.event.body_text.has_value() || out.event.body_preview.has_value() || !out.event.body_images.empty();
        }
    }

    if (!reads.rules) reads.rules = storage_->list_mail_rules();
    const auto& rules = *reads.rules;
    if (!rules) return fail(rules);
    out.decision = rule_engine_.evaluate(*rules, header);
    // Moved only now, because the fetcher and the rule evaluation above still read it.
    out.header = std::move(header);

    // Comes before the question to the model, so a resting model wins over `ask_model`. Mail a
    // rule settles locally is not deferred, as it needs no model.
    if (model_rests && !is_local_disposition(out.decision.disposition)) {
        out.model_deferred = true;
        return out;
    }
    if (ask_model && !is_local_disposition(out.decision.disposition)) {
        const HarnessAccessLevel level = classification_level(out.event, out.decision);
        // The view is cut from the event in hand. The accessor finds a body by event id, and this
        // event is not in the store yet.
        const MailBody body{out.event.body_text, out.event.body_html, out.event.body_preview, out.event.body_images, {}};
        // A plain search, not the recorded retrieval: the run and audit entry belong to a stored
        // event and are written later by classify_and_apply.
        auto memory = search_memory_for_event(out.event);
        if (!memory) return fail(memory);
        auto focus = storage_->list_focus_projects(FocusStatus::Active);
        if (!focus) return fail(focus);
        const ClassificationStep step(out.event, level, limit_view(body.to_view(level), level), *memory,
                                      std::move(*focus));
        // A failed answer is kept in the prepared header instead of failing the preparation. The
        // mail can still be stored, and classify_and_apply then reports the error for it.
        out.classification = ask_ahead(out, step);
    }
    return out;
}

CoreResult<AskedAnswer> PelCore::ask_ahead(PreparedHeader& prepared, const ClassificationStep& step) {
    // The key must come out the same when the mail is prepared again in a later round, and the
    // event id would stand in the way, as the event of the earlier round was not stored. Mailbox
    // and UIDVALIDITY take over the task of telling mails apart.
    AskedAheadFingerprint key{prepared.header.mailbox_id, prepared.header.uid_validity, step.fingerprint};
    key.classification.event_id.clear();
    auto hash = harness::fingerprint(key);
    if (!hash) return fail(hash);

    // An answer an earlier round got and never took in: its event was never stored, and this mail's
    // event takes that event's id, so that the run stays the run of the mail it answered.
    std::optional<ClassificationResult> kept;
    // Decides whether an earlier run with the same key may stand in for a new question. If the
    // event it was made for is stored, that mail owns the answer and the model is asked anew.
    // Otherwise the run counts only when its answer can still be read, and `kept` is filled along
    // the way.
    auto settled = [&](const HarnessRun& run) -> CoreResult<bool> {
        auto holder = storage_->get_mail_event_without_html(run.event_id);
        if (!holder) return fail(holder);
        if (*holder) return false;
        auto answer = stored_answer(run);
        if (!answer) return fail(answer);
        kept = std::move(*answer);
        return kept.has_value();
    };
    auto classify = [&] { return validated_answer(*classifier_, step.input); };
    auto settle = [&](HarnessRun& run, const ClassificationResult& result) {
        return record_answer(run, result, prepared.event, prepared.decision, step);
    };
    auto run = harness_.execute_settled(engine_request(prepared.event.id, HarnessTaskType::ClassifyImportance,
                                                       step.level, *hash, std::string(kClassificationSchema)),
                                        std::nullopt, classify, settled, settle);
    if (!run) return fail(run);
    if (run->is_fresh()) return AskedAnswer{std::move(run->run), std::move(*run->output)};
    prepared.event.id = run->run.event_id;
    // Dereferencing is sound here: a run that is not fresh was accepted by `settled`, which
    // returns true only with `kept` filled.
    return AskedAnswer{std::move(run->run), std::move(*kept)};
}

// Writes the events of a round in a single call instead of one by one. It reports nothing:
// whenever it gives up, `event_stored` stays false and store_prepared_header stores the mails
// singly, meeting and returning the error itself. Must run before the mails of the round are
// stored that way.
void PelCore::store_prepared_events(std::span<CoreResult<PreparedHeader>> round) {
    std::vector<PreparedHeader*> fresh;
    for (auto& prepared : round) {
        if (!prepared || prepared->duplicate_of || prepared->event_stored) continue;
        // As `store_prepared_header` would look: nothing of the round is stored yet.
        auto existing = storage_->find_mail_event(prepared->header.mailbox_id, prepared->header.message_uid,
                                                  prepared->header.message_id);
        if (!existing) return;
        if (*existing)
            prepared->duplicate_of = std::move(**existing);
        else
            fresh.push_back(&*prepared);
    }
    // A mail that comes twice in the round is a duplicate of its first coming only once that is stored:
    // such a round is left to go mail by mail.
    std::set<std::pair<std::string_view, std::string_view>> uids, message_ids;
    // The sets hold views into the headers of the round, which stay in place while the sets live.
    // UIDs and message ids are checked separately within a mailbox: UIDs 5 and 6 with the same
    // message id are the same mail twice, and the whole batch is given up.
    for (const PreparedHeader* p : fresh) {
        const MailHeader& h = p->header;
        if (!uids.emplace(h.mailbox_id, h.message_uid).second) return;
        if (h.message_id && !message_ids.emplace(h.mailbox_id, *h.message_id).second) return;
    }
    std::vector<MailEvent> events;
    events.reserve(fresh.size());
    for (const PreparedHeader* p : fresh) {
        // Copies are written, so a failed insert leaves the prepared mails as they were for the
        // path mail by mail. A local decision is put on the copy before the insert, so the event
        // is written once and already decided.
        events.push_back(p->event);
        if (is_local_disposition(p->decision.disposition)) mark_local_decision(events.back(), p->decision);
    }
    if (!storage_->insert_mail_events(events)) return;
    for (size_t i = 0; i < fresh.size(); ++i) {
        // The copy replaces the prepared event only after the insert succeeded, which brings the
        // local decision along. store_prepared_header relies on that, as it does not mark a stored
        // event again.
        fresh[i]->event = std::move(events[i]);
        fresh[i]->event_stored = true;
    }
}

CoreResult<ProcessedMail> PelCore::store_prepared_header(PreparedHeader prepared, MailBodyAccessor& accessor) {
    // Another sync may have stored the mail since it was prepared.
    if (!prepared.duplicate_of && !prepared.event_stored) {
        auto existing = storage_->find_mail_event(prepared.header.mailbox_id, prepared.header.message_uid,
                                                  prepared.header.message_id);
        if (!existing) return fail(existing);
        if (*existing) prepared.duplicate_of = std::move(**existing);
    }
    if (prepared.duplicate_of) {
        // The answer asked ahead is not needed: the mail was taken in with its own.
        if (prepared.classification && *prepared.classification)
            (void)storage_->set_harness_run_output((*prepared.classification)->run.id, std::nullopt);
        // A duplicate returns the event as stored and gets no audit entry, rule hits or reminder;
        // those came with its first intake.
        ProcessedMail out;
        out.event = std::move(*prepared.duplicate_of);
        out.duplicate = true;
        return out;
    }
    // The header is the one part not moved out of `prepared`, so this reference stays usable for
    // the audit entry below.
    const MailHeader& header = prepared.header;
    MailEvent event = std::move(prepared.event);
    RuleDecision decision = std::move(prepared.decision);

    // A rule that decides locally has decided already: the new event is written once, with its decision,
    // instead of undecided and again a moment later (which would write its body and full-text row twice).
    const bool local = is_local_disposition(decision.disposition);
    // The event row has to exist before the audit entries, rule hits, runs and reminders that name
    // its id. One stored with the round already carries its local decision.
    if (!prepared.event_stored) {
        if (local) mark_local_decision(event, decision);
        if (auto r = storage_->insert_mail_event(event); !r) return fail(r);
    }

    // Written for each new mail, also when the policy fetched nothing or the fetch failed. Missing
    // values are put in as null, so the keys are the same in every entry.
    nlohmann::json fetch_details = nlohmann::json::object();
    fetch_details["mailbox_id"] = header.mailbox_id;
    fetch_details["message_uid"] = header.message_uid;
    fetch_details["message_id"] = header.message_id ? nlohmann::json(*header.message_id) : nlohmann::json(nullptr);
    fetch_details["sender"] = header.sender;
    fetch_details["body_cache_policy"] = std::string(enum_text(prepared.policy));
    fetch_details["body_cached"] = prepared.body_cached;
    fetch_details["body_fetch_error"] =
        prepared.body_fetch_error ? nlohmann::json(*prepared.body_fetch_error) : nlohmann::json(nullptr);
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::Fetch, AuditTargetType::Event, event.id, std::move(fetch_details)));
        !r)
        return fail(r);

    for (const auto& rule_id : decision.matched_rule_ids) {
        if (auto r = storage_->insert_rule_hit_event(RuleHitEvent::create(rule_id, event.id)); !r) return fail(r);
    }

    nlohmann::json rule_details = nlohmann::json::object();
    rule_details["disposition"] = std::string(disposition_text(decision.disposition));
    rule_details["harness_access_level"] = std::string(enum_text(decision.access_level));
    rule_details["matched_rule_ids"] = id_list(decision.matched_rule_ids);
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::RuleHit, AuditTargetType::Event, event.id, std::move(rule_details)));
        !r)
        return fail(r);

    if (!local && prepared.model_deferred) {
        // Undecided, as the AI batch finds mail it has not judged yet.
        ProcessedMail out;
        out.event = std::move(event);
        out.rule_decision = std::move(decision);
        return out;
    }
    if (!local) {
        const CoreResult<AskedAnswer>* asked = prepared.classification ? &*prepared.classification : nullptr;
        // When this fails, the event and its audit entries are already stored and the mail remains
        // undecided; process_event_with_ai can take it up again by its id. The rule decision is
        // lent to the call and moved into the result afterwards.
        auto processed = classify_and_apply(std::move(event), accessor, decision, asked);
        if (!processed) return processed;
        processed->rule_decision = std::move(decision);
        return processed;
    }

    return after_local_decision(std::move(event), std::move(decision));
}

// Changes the event in memory only. The caller must write it, either with the first insert or as
// an update.
void PelCore::mark_local_decision(MailEvent& event, const RuleDecision& decision) {
    event.mark_decision(local_decision(decision.disposition), decision.reason,
                        privacy_level_for(decision.access_level));
}

CoreResult<ProcessedMail> PelCore::apply_local_decision(MailEvent event, RuleDecision decision) {
    // The decision and its reminder commit together, so that a decided mail never lacks its reminder.
    std::optional<CoreResult<ProcessedMail>> done;
    // For an event stored earlier without a decision. Returning an error from the body makes the
    // batch fail, so neither the decision nor the reminder remains.
    auto batch = storage_->write_batch([&]() -> CoreResult<void> {
        mark_local_decision(event, decision);
        if (auto r = storage_->update_mail_event_keeping_bodies(event); !r) {
            done = fail(r);
            return std::unexpected(r.error());
        }
        done = after_local_decision(std::move(event), std::move(decision));
        if (!*done) return std::unexpected((*done).error());
        return {};
    });
    // Two kinds of failure meet here. If a step inside failed, `done` holds its error and is
    // returned below. If the body succeeded or never ran and the batch still failed, `done` has no
    // error to give, and a success in it must not be reported, so the batch's own error is
    // returned.
    if (!batch && (!done || *done)) return std::unexpected(batch.error());
    return std::move(*done);
}

CoreResult<ProcessedMail> PelCore::after_local_decision(MailEvent event, RuleDecision decision) {
    ProcessedMail out;
    // Protected and NotifyOnly mails raise a reminder when the configuration asks for it; an
    // ignored or otherwise locally settled mail ends without one.
    const bool alerting =
        decision.disposition == RuleDisposition::Protected || decision.disposition == RuleDisposition::NotifyOnly;
    if (alerting && config_.rule_alert_reminders) {
        auto reminder =
            create_reminder_for_event(event, ReminderDraft::system_now("来自 " + event.sender + " 的邮件", event.subject));
        if (!reminder) return fail(reminder);
        // No reminder is possible even without an error, when the harness reuses an earlier run
        // that hands back no output.
        if (*reminder) out.reminder_ids.push_back((*reminder)->id);
    }
    out.event = std::move(event);
    out.rule_decision = std::move(decision);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// AI triage pipeline

CoreResult<std::vector<MemoryRef>> PelCore::search_memory_for_event(const MailEvent& event) {
    auto items = storage_->search_memory_items(memory_query_for(event));
    if (!items) return fail(items);
    std::vector<MemoryRef> refs;
    refs.reserve(items->size());
    for (const auto& item : *items) refs.push_back(item.to_ref());
    return refs;
}

// The recorded form of the search: it leaves a harness run and an audit entry naming the memories
// returned. The entry is written for a reused run as well, with what the model is shown this time.
CoreResult<std::vector<MemoryRef>> PelCore::retrieve_memory_for_event(const MailEvent& event) {
    const MemoryQuery query = memory_query_for(event);
    auto hash = harness::fingerprint(
        MemoryRetrievalFingerprint{event.id, event.mailbox_id, event.sender, query.domain, query.keywords});
    if (!hash) return fail(hash);

    auto search = [&]() { return search_memory_for_event(event); };
    auto run = harness_.execute(engine_request(event.id, HarnessTaskType::RetrieveMemory,
                                               HarnessAccessLevel::SanitizedSummary, *hash,
                                               std::string(kRetrievalSchema)),
                                search);
    if (!run) return fail(run);
    std::vector<MemoryRef> refs;
    if (run->output) {
        refs = std::move(*run->output);
    } else {
        // A reused retrieval has no output; the current memory is what the classification must see.
        auto current = search();
        if (!current) return current;
        refs = std::move(*current);
    }

    std::vector<std::string> ids;
    for (const auto& r : refs) ids.push_back(r.id);
    nlohmann::json details = nlohmann::json::object();
    details["event_id"] = event.id;
    details["task_type"] = "retrieve_memory";
    details["returned_count"] = refs.size();
    details["retrieved_memory_ids"] = id_list(ids);
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::HarnessRun, AuditTargetType::HarnessRun, run->run.id, std::move(details)));
        !r)
        return fail(r);
    return refs;
}

CoreResult<ProcessedMail> PelCore::classify_and_apply(MailEvent event, MailBodyAccessor& accessor,
                                                      const RuleDecision& rule_decision,
                                                      const CoreResult<AskedAnswer>* asked) {
    // A failed answer asked ahead is stored as its failed run already.
    if (asked != nullptr && !*asked) return std::unexpected(asked->error());
    // The step is built in full even when the answer came ahead. apply_answer needs its memory
    // ids, its focus projects and its view to check and record the answer; only the question
    // itself is left out.
    const HarnessAccessLevel level = classification_level(event, rule_decision);

    auto viewed = accessor.view(event.id, level);
    if (!viewed) return fail(viewed);

    auto memory = retrieve_memory_for_event(event);
    if (!memory) return fail(memory);

    auto focus = storage_->list_focus_projects(FocusStatus::Active);
    if (!focus) return fail(focus);

    const ClassificationStep step(event, level, limit_view(viewed->value_or(MailBodyView{}), level), *memory,
                                  std::move(*focus));
    if (asked != nullptr) return apply_answer(std::move(event), **asked, rule_decision, step);

    auto run = ask_classifier(event, rule_decision, step);
    if (!run) return fail(run);
    // Still reused at this point means the mail already has its AI result. It is returned as a
    // duplicate without applying anything, so no second reminder or candidate comes of it.
    if (run->is_reused()) {
        ProcessedMail out;
        out.event = std::move(event);
        out.classification_run_id = run->run.id;
        out.duplicate = true;
        return out;
    }
    return apply_answer(std::move(event), AskedAnswer{std::move(run->run), std::move(*run->output)}, rule_decision,
                        step);
}

CoreResult<HarnessOutcome<ClassificationResult>> PelCore::ask_classifier(const MailEvent& event,
                                                                const RuleDecision& rule_decision,
                                                                const ClassificationStep& step) {
    // Here the event id stays in the fingerprint, unlike in ask_ahead, so a run is found again
    // only for this very event.
    auto hash = harness::fingerprint(step.fingerprint);
    if (!hash) return fail(hash);
    // A mail that never got its AI result (undecided, or decided by a rule only) takes an earlier run of
    // the same input only while that run holds its answer: otherwise the output was lost with the step
    // that failed after it, and reusing the run would leave the mail without its result for good.
    const bool needs_answer = event.decision == MailDecision::Pending || !event.ai_processed_at;
    std::optional<ClassificationResult> kept;
    // Three cases. A mail that has its AI result accepts the earlier run without reading its
    // answer, and `kept` stays empty. A mail without one accepts it when the answer can be read.
    // Otherwise the run is refused and the model is asked.
    auto settled = [&](const HarnessRun& run) -> CoreResult<bool> {
        if (!needs_answer) return true;
        auto answer = stored_answer(run);
        if (!answer) return fail(answer);
        kept = std::move(*answer);
        return kept.has_value();
    };
    auto classify = [&] { return validated_answer(*classifier_, step.input); };
    auto settle = [&](HarnessRun& run, const ClassificationResult& result) {
        return record_answer(run, result, event, rule_decision, step);
    };
    auto run = harness_.execute_settled(engine_request(event.id, HarnessTaskType::ClassifyImportance, step.level,
                                                       *hash, std::string(kClassificationSchema)),
                                        std::nullopt, classify, settled, settle);
    if (!run) return fail(run);
    // An answer recovered from an earlier run is handed on as if it were fresh, since it was never
    // applied. Passed on as reused, it would make classify_and_apply stop and leave the mail
    // without its decision.
    if (run->is_reused() && kept) return HarnessOutcome<ClassificationResult>::fresh(std::move(run->run), *kept);
    return std::move(*run);
}

// Keeps a failing store apart from a missing answer: the first is an error and ends the step, the
// second is an empty value and leads to a new question.
CoreResult<std::optional<ClassificationResult>> PelCore::stored_answer(const HarnessRun& run) {
    auto output = storage_->get_harness_run_output(run.id);
    if (!output) return fail(output);
    if (!*output) return std::optional<ClassificationResult>();
    // An answer that no longer reads is as good as none: the model is asked again.
    auto answer = record_from_text<ClassificationResult>(**output);
    if (!answer) return std::optional<ClassificationResult>();
    return std::optional<ClassificationResult>(std::move(*answer));
}

// Called by the harness once an answer has passed validation, for questions asked ahead as well as
// later ones. It completes the run with its cost and leaves the answer on it, which is what
// stored_answer looks for if the mail breaks off afterwards.
CoreResult<void> PelCore::record_answer(HarnessRun& run, const ClassificationResult& result, const MailEvent& event,
                                        const RuleDecision& rule_decision, const ClassificationStep& step) {
    // The run's cost as the classifier reported it.
    HarnessRunCost& cost = run.cost;
    cost.model_used = result.model.value_or(classifier_->model_label(step.input));
    if (result.tier_used) cost.tier_used = *result.tier_used;
    if (result.degraded_from_tier) {
        cost.degraded_from_tier = result.degraded_from_tier;
        cost.degrade_reason = result.degrade_reason;
    }
    if (result.escalated_from_run_id) cost.escalated_from_run_id = result.escalated_from_run_id;
    // Reported usage is taken over as it is. Without it only the uncached input is set, from the
    // step's estimate, and the run is marked as estimated so that its price can be told from a
    // measured one.
    UsageFields usage;
    if (result.usage) {
        usage = *result.usage;
        cost.usage_source = UsageSource::Provider;
    } else {
        usage.uncached_input = step.estimated_tokens;
        cost.usage_source = UsageSource::Estimated;
    }
    cost.input_tokens_uncached = usage.uncached_input;
    cost.input_tokens_cache_read = usage.cache_read;
    cost.input_tokens_cache_write = usage.cache_write;
    cost.output_tokens = usage.output;
    const std::string provider = result.provider.value_or(std::string(classifier_->provider_name()));
    cost.price_micros = estimate_price_micros(provider, cost.model_used, usage);
    // The cost is stored before the answer. If the second write fails, the run has no output to
    // read, and a mail still lacking its result does not settle for that run.
    if (auto r = storage_->update_harness_run(run); !r) return r;

    auto answer = record_to_text(result);
    if (!answer) return fail(answer);
    if (auto r = storage_->set_harness_run_output(run.id, std::move(*answer)); !r) return r;

    // Only a question that went to a remote model leaves this entry. It holds ids, labels, the
    // access level and counts, so the mail's own text does not get into the audit log.
    if (!classifier_->uses_remote_ai()) return {};
    nlohmann::json details = nlohmann::json::object();
    details["provider"] = std::string(classifier_->provider_name());
    details["model"] = classifier_->model_label(step.input);
    details["event_id"] = event.id;
    details["access_level"] = std::string(enum_text(step.level));
    details["matched_rule_ids"] = id_list(rule_decision.matched_rule_ids);
    details["has_body_text"] = has_text(step.view.text);
    details["image_count"] = step.view.images.size();
    return storage_->append_audit_log(
        AuditLog::create(AuditAction::AiCall, AuditTargetType::HarnessRun, run.id, std::move(details)));
}

CoreResult<ProcessedMail> PelCore::apply_answer(MailEvent event, AskedAnswer answer,
                                                const RuleDecision& rule_decision, const ClassificationStep& step) {
    HarnessRun& classification_run = answer.run;
    // A reference into `answer`, which this function holds by value, so it stays valid to the end.
    const ClassificationResult& result = answer.result;
    const HarnessRunCost& cost = classification_run.cost;
    const std::string provider = result.provider.value_or(std::string(classifier_->provider_name()));

    const bool has_body_text = has_text(step.view.text);
    std::vector<std::string> used_ids;
    // The model may name memories it was not shown; only ids from this step's retrieval count as
    // used. With m1 and m2 retrieved and m2 and m9 named, m2 alone is touched and recorded as
    // used.
    for (const auto& id : result.used_memory_ids)
        if (std::find(step.retrieved_ids.begin(), step.retrieved_ids.end(), id) != step.retrieved_ids.end())
            used_ids.push_back(id);
    const Timestamp used_at = time::now();
    for (const auto& id : used_ids)
        if (auto r = storage_->touch_memory_last_used(id, used_at); !r) return fail(r);

    // The projects of the step are compared with the mail and with the ids the model named. The
    // suffix is added to the reason only when the hits changed the importance; a hit on a mail
    // already important leaves the reason alone.
    auto hits = match_focus(step.focus, event, result.focus_project_ids);
    const Importance boosted = apply_focus_boost(result.importance, hits);
    std::string reason = result.reason;
    if (boosted != result.importance && !hits.empty()) reason += kFocusSuffix;

    nlohmann::json hit_values = nlohmann::json::array();
    for (const auto& hit : hits) {
        auto value = to_json_value(hit);
        if (!value) return std::unexpected(CoreError::from_json(value.error()));
        hit_values.push_back(std::move(*value));
    }
    nlohmann::json details = nlohmann::json::object();
    details["event_id"] = event.id;
    details["task_type"] = "classify_importance";
    details["retrieved_memory_ids"] = id_list(step.retrieved_ids);
    details["used_memory_ids"] = id_list(used_ids);
    details["focus_hits"] = std::move(hit_values);
    details["estimated_input_tokens"] = step.estimated_tokens;
    details["has_body_text"] = has_body_text;
    details["image_count"] = step.view.images.size();
    // Written ahead of the batch below, so the entry about the answer stands even if applying it
    // fails.
    if (auto r = storage_->append_audit_log(AuditLog::create(AuditAction::HarnessRun, AuditTargetType::HarnessRun,
                                                             classification_run.id, std::move(details)));
        !r)
        return fail(r);

    // A CreateTask rule makes the mail important whatever the model said: a model answer of normal
    // still leads to an Important decision and a reminder. The stored reason remains that of the
    // model.
    const bool important =
        boosted == Importance::Important || rule_decision.disposition == RuleDisposition::CreateTask;

    // The decision and the work that follows from it (action extraction, reminder, memory candidates)
    // commit together: a crash or a failed write in between leaves the mail undecided, and the next batch
    // classifies it again instead of finding it decided with its reminder missing. The answer leaves its
    // run in the same batch: the decided mail holds it now.
    ProcessedMail out;
    // Holds the error of the step that failed, so the caller gets that one and not whatever the
    // batch reports. When it is empty and the batch still fails, the batch's error is used.
    std::optional<CoreError> failed;
    auto followups = [&]() -> CoreResult<void> {
        auto stop = [&](const CoreError& e) -> CoreResult<void> {
            failed = e;
            return std::unexpected(e);
        };
        // Cleared inside the batch: if a later step fails, the answer comes back with the
        // rollback, and ask_classifier can apply it for the same input without asking the model
        // again.
        if (auto r = storage_->set_harness_run_output(classification_run.id, std::nullopt); !r)
            return stop(r.error());
        auto extraction = extract_action_for_event(event, classification_run.id, result.action_items,
                                                   result.reminder, result.memory_candidates, important);
        if (!extraction) return stop(extraction.error());

        // The decision is labelled with the level the model really read at, which can be higher
        // than the rule's own when images raised it.
        event.mark_decision(important ? MailDecision::Important : MailDecision::Normal, reason,
                            privacy_level_for(step.level));
        // The event's AI labels describe the run as recorded.
        ClassificationResult labels = result;
        // Provider and model may be absent in the result. The values recorded with the run are
        // used, so the label on the mail and the cost record cannot disagree.
        labels.provider = provider;
        labels.model = cost.model_used;
        labels.tier_used = cost.tier_used;
        labels.degraded_from_tier = cost.degraded_from_tier;
        labels.degrade_reason = cost.degrade_reason;
        // The AI note takes the model's reason without the focus suffix and stays empty for the
        // standard no-signal reason, while the decision above keeps the reason in full.
        event.mark_ai(result.reason == kNoSignalReason ? std::string_view{} : std::string_view(result.reason),
                      labels);
        // The caller still has a step of its own to run; it marks the mail processed when that is done.
        if (config_.caller_finishes_ai) event.ai_processed_at.reset();
        // The event may have been loaded without its HTML, as process_event_with_ai does. An
        // update that wrote bodies too would replace the stored HTML with nothing.
        if (auto r = storage_->update_mail_event_keeping_bodies(event); !r) return stop(r.error());

        std::vector<MemoryCandidateDraft> drafts = std::move(extraction->memory_candidates);
        // A reminder the model proposed for a mail that did not turn out important is dropped
        // here. An important mail always gets a draft, its own or a plain one made from subject
        // and sender.
        if (important) {
            ReminderDraft draft = extraction->reminder
                                      ? std::move(*extraction->reminder)
                                      : ReminderDraft::bubble_now("重要邮件：" + event.subject, "来自 " + event.sender);
            auto reminder = create_reminder_for_event(event, std::move(draft));
            if (!reminder) return stop(reminder.error());
            if (*reminder) out.reminder_ids.push_back((*reminder)->id);
            // A CreateTask rule promises a task, so when the model proposed no candidate one is
            // made from the subject, with confidence 0.8. Candidates the model did propose take
            // its place.
            if (rule_decision.disposition == RuleDisposition::CreateTask && drafts.empty()) {
                drafts.push_back(MemoryCandidateDraft{MemoryKind::Todo, event.subject, "由「创建任务」规则自动生成。",
                                                      ProposedMemoryAction::CreateTask, 0.8f});
            }
        }

        auto candidates = create_memory_candidates_for_event(event, classification_run.id, std::move(drafts));
        if (!candidates) return stop(candidates.error());
        // Ids gathered inside the batch reach the caller only after it committed; on failure `out`
        // is not returned.
        for (const auto& c : *candidates) out.memory_candidate_ids.push_back(c.id);
        return {};
    };
    if (auto r = storage_->write_batch(followups); !r) return std::unexpected(failed ? *failed : r.error());

    out.event = std::move(event);
    out.classification_run_id = classification_run.id;
    return out;
}

// The mail is read and written without its HTML, which no step here shows or sends; its bodies stay as
// stored.
CoreResult<ProcessedMail> PelCore::process_event_with_ai(std::string_view event_id, MailBodyAccessor& accessor) {
    auto stored = storage_->get_mail_event_without_html(event_id);
    if (!stored) return fail(stored);
    if (!*stored) return std::unexpected(CoreError::not_found("mail event " + std::string(event_id)));
    MailEvent event = std::move(**stored);

    // The rules are evaluated again as they are now, so a rule added since the intake can still
    // settle the mail before the model is asked.
    auto rules = storage_->list_mail_rules();
    if (!rules) return fail(rules);
    RuleDecision decision = rule_engine_.evaluate(*rules, header_from_event(event));

    // A mail whose intake stopped before its decision gets the decision of the rule that blocks or
    // protects it, rather than staying undecided.
    if (rule_stands(decision.disposition) && event.decision == MailDecision::Pending)
        return apply_local_decision(std::move(event), std::move(decision));
    // The mail is returned as it is, without writing: either a rule stands and the mail has a
    // decision, or it was ignored or protected earlier. Such an earlier decision holds even when
    // today's rules would give the mail to the model.
    if (rule_stands(decision.disposition) || event.decision == MailDecision::Ignored ||
        event.decision == MailDecision::Protected) {
        ProcessedMail out;
        out.event = std::move(event);
        out.rule_decision = std::move(decision);
        return out;
    }
    return classify_and_apply(std::move(event), accessor, decision);
}

// ---------------------------------------------------------------------------------------------------
// Follow-up steps

CoreResult<ActionExtraction> PelCore::extract_action_for_event(const MailEvent& event,
                                                               const std::optional<std::string>& classification_run_id,
                                                               std::span<const ActionItem> action_items,
                                                               std::optional<ReminderDraft> reminder,
                                                               std::vector<MemoryCandidateDraft> memory_drafts,
                                                               bool important) {
    // Identified by event and classification run alone, not by the items passed in, so one
    // classification gets one extraction.
    auto hash = harness::fingerprint(ActionExtractionFingerprint{event.id, classification_run_id.value_or("")});
    if (!hash) return fail(hash);
    auto body = [&]() -> CoreResult<ActionExtraction> {
        ActionExtraction out;
        // No model is asked here: the step takes over what the classification found and records it
        // as a run of its own.
        out.action_items.assign(action_items.begin(), action_items.end());
        out.memory_candidates = memory_drafts;
        out.reminder = reminder;
        // An important mail with action items but no proposed reminder gets one whose body names
        // the sender and the first item. Without items the draft is left empty, and apply_answer
        // supplies its plain one.
        if (!out.reminder && important && !action_items.empty()) {
            out.reminder = ReminderDraft::bubble_now("重要邮件：" + event.subject,
                                                     event.sender + "：" + action_items.front().title);
        }
        // A blank title or body fails the run, and through apply_answer the whole batch, so the
        // mail is left undecided instead of getting an empty reminder.
        if (out.reminder && (text::is_blank(out.reminder->title) || text::is_blank(out.reminder->body)))
            return std::unexpected(CoreError::validation("extracted reminder title/body is required"));
        return out;
    };
    auto run = harness_.execute(engine_request(event.id, HarnessTaskType::ExtractAction,
                                               HarnessAccessLevel::SanitizedSummary, *hash, std::string(kActionSchema)),
                                body);
    if (!run) return fail(run);
    // A reused run hands back no output, so the caller sees an empty extraction.
    if (!run->output) return ActionExtraction{};
    return std::move(*run->output);
}

CoreResult<std::optional<ReminderTask>> PelCore::create_reminder_for_event(const MailEvent& event,
                                                                           ReminderDraft draft) {
    // The configured channel replaces the one in the draft before the look-up and the fingerprint,
    // as both go by channel. Setting it later would look for the reminder on the wrong channel.
    draft.channel = config_.reminder_channel;
    auto existing = storage_->find_reminder_for_event(event.id, draft.channel);
    if (!existing) return fail(existing);
    // An existing reminder is returned unchanged, whatever the new draft says, so callers may ask
    // repeatedly and list its id like a new one.
    if (*existing) return existing;

    auto hash = harness::fingerprint(ReminderFingerprint{event.id, draft.channel});
    if (!hash) return fail(hash);
    auto body = [&]() -> CoreResult<ReminderTask> {
        if (text::is_blank(draft.title)) return std::unexpected(CoreError::validation("reminder title is required"));
        ReminderTask task = ReminderTask::from_draft(event.id, draft);
        // An old mail still gets its reminder row, but marked as recorded before the insert, so
        // that it is at no time stored as one to deliver.
        if (arrived_old(event)) task.mark_recorded(kReminderOldMail);
        if (auto r = storage_->insert_reminder_task(task); !r) return fail(r);
        return task;
    };
    auto run = harness_.execute(engine_request(event.id, HarnessTaskType::CreateReminder, HarnessAccessLevel::Header,
                                               *hash, std::string(kReminderSchema)),
                                body);
    if (!run) return fail(run);
    // The run was done before but its reminder is no longer found. Nothing is returned and no
    // second reminder is made.
    if (!run->output) return std::optional<ReminderTask>{};
    return std::optional<ReminderTask>(std::move(*run->output));
}

CoreResult<std::vector<MemoryCandidate>> PelCore::create_memory_candidates_for_event(
    const MailEvent& event, const std::optional<std::string>& source_run_id, std::vector<MemoryCandidateDraft> drafts) {
    if (drafts.empty()) return std::vector<MemoryCandidate>{};
    // Candidates without a classification behind them are filed under the source "manual", in the
    // fingerprint and on the candidate alike.
    const std::string source = source_run_id.value_or("manual");
    auto hash = harness::fingerprint(MemoryCandidateFingerprint{event.id, source, drafts});
    if (!hash) return fail(hash);
    auto body = [&]() -> CoreResult<std::vector<MemoryCandidate>> {
        std::vector<MemoryCandidate> stored;
        // Checks and inserts go draft by draft, so a bad third draft is met after two inserts.
        // Inside apply_answer the surrounding batch takes those back; a caller without a batch
        // would keep them.
        for (const auto& draft : drafts) {
            if (text::is_blank(draft.title))
                return std::unexpected(CoreError::validation("memory candidate title is required"));
            // Written so that NaN fails too.
            if (!(draft.confidence >= 0.0f && draft.confidence <= 1.0f))
                return std::unexpected(CoreError::validation("memory candidate confidence must be 0..1"));
            MemoryCandidate candidate = MemoryCandidate::from_draft(event.id, source, draft);
            if (auto r = storage_->insert_memory_candidate(candidate); !r) return fail(r);
            stored.push_back(std::move(candidate));
        }
        return stored;
    };
    auto run = harness_.execute(engine_request(event.id, HarnessTaskType::ProposeMemory,
                                               HarnessAccessLevel::SanitizedSummary, *hash,
                                               std::string(kCandidateSchema)),
                                body);
    if (!run) return fail(run);
    if (!run->output) return std::vector<MemoryCandidate>{};
    return std::move(*run->output);
}

// ---------------------------------------------------------------------------------------------------
// Reminder dispatch

bool PelCore::arrived_old(const MailEvent& event) const {
    // Compares arrival with the time the event was stored, not with now, so the answer for a mail
    // does not change as time passes. With a limit of 86400 seconds, a mail stored at noon and
    // received just over a day earlier is old, one received exactly a day earlier is not. If the
    // cut-off cannot be represented, the mail is not old.
    const auto cutoff = event.created_at.add_seconds(-config_.reminder_old_mail_seconds);
    return cutoff && event.received_at < *cutoff;
}

// Returns the reminders whose delivery was attempted, failed ones and summaries included. Those
// changed without an attempt (expired, waiting or held back) are reported only through `changed`,
// so a caller that refreshes a list needs both.
CoreResult<std::vector<ReminderTask>> PelCore::dispatch_due_reminders(const Timestamp& now,
                                                                      const NotificationAdapters& adapters,
                                                                      std::vector<std::string>* changed) {
    // Those whose retries are used up stay failed for good: the store leaves them out of the read.
    auto due = storage_->list_due_reminders_to_try(now, config_.reminder_retry_limit);
    if (!due) return fail(due);
    // Reminders due before this instant are too old to deliver once they have waited for a
    // channel. One that never waited and whose channel is on is delivered however late it is.
    const auto window_start = now.add_seconds(-config_.reminder_window_seconds);
    if (!window_start) return fail(window_start);
    auto store_changed = [&](const ReminderTask& task) -> CoreResult<void> {
        if (auto r = storage_->update_reminder_task(task); !r) return fail(r);
        if (changed) changed->push_back(task.id);
        return {};
    };
    std::vector<ReminderTask> attempted;
    // Per channel: the deliveries attempted in this pass, and those held back past the burst limit.
    std::map<ReminderChannel, std::pair<uint32_t, size_t>> burst;
    for (auto& task : *due) {
        if (task.retry_count >= config_.reminder_retry_limit) continue;
        auto adapter = adapters.find(task.channel);
        // A missing adapter and a null one both mean that the channel is off, so the adapter is
        // dereferenced below only after this test.
        const bool channel_on = adapter != adapters.end() && adapter->second;
        // A reminder whose channel is off is no failed delivery: it waits, without using a retry, for as
        // long as it is worth delivering. Past that it is closed unsent, whether the channel is still off
        // or has just come on, so switching a channel on delivers only what is still current.
        const bool waited = !channel_on || task.waiting_for_channel() ||
                            task.last_error == "notification adapter missing";
        // With a window of 3600 seconds at 12:00, a waiting reminder due at 10:30 is closed, one
        // due at 11:30 goes on. This must come before the test for the channel, so that it also
        // closes old ones when the channel has just been switched on.
        if (waited && task.scheduled_at < *window_start) {
            task.mark_expired_waiting();
            if (auto r = store_changed(task); !r) return std::unexpected(r.error());
            continue;
        }
        if (!channel_on) {
            // Marked and stored the first time only. Later passes find it waiting and leave it
            // alone, so they neither rewrite the row nor report a change.
            if (!task.waiting_for_channel()) {
                task.mark_waiting_for_channel();
                if (auto r = store_changed(task); !r) return std::unexpected(r.error());
            }
            continue;
        }
        // More at once than a person reads: the first go out, the rest stay in the list for the summary.
        auto& [sent_here, held] = burst[task.channel];
        // With a limit of 3 and five due on one channel, three go out and two are recorded and
        // counted as held. Attempts count whether or not they succeed. With a limit of 0 all are
        // held and only the summary is sent.
        if (sent_here >= config_.reminder_burst_limit) {
            task.mark_recorded(kReminderHeldInSummary);
            if (auto r = store_changed(task); !r) return std::unexpected(r.error());
            ++held;
            continue;
        }
        ++sent_here;
        auto delivered = deliver_reminder(std::move(task), *adapter->second);
        // An error here comes from the store or the fingerprint, not from a failed notification,
        // which is returned as a failed task. It ends the pass; reminders not yet reached stay due
        // for the next one.
        if (!delivered) return fail(delivered);
        attempted.push_back(std::move(*delivered));
    }
    for (const auto& [channel, counts] : burst) {
        if (counts.second == 0) continue;
        // Sent after the loop, when the number held back is final. The adapter must exist, because
        // a channel gets its burst entry only after it was found switched on.
        auto summary = deliver_burst_summary(channel, counts.second, *adapters.at(channel));
        if (!summary) return fail(summary);
        attempted.push_back(std::move(*summary));
    }
    return attempted;
}

CoreResult<ReminderTask> PelCore::deliver_burst_summary(ReminderChannel channel, size_t held,
                                                        NotificationAdapter& adapter) {
    // It stands for no stored mail: its event id is of the kind the service's own notices carry (a test
    // delivery's), so that no window offers to open a mail for it.
    auto task = ReminderTask::from_draft(
        time::new_id("manual-event-summary"),
        ReminderDraft{channel, fmt::format("另有 {} 条提醒未逐条弹出", held),
                      fmt::format("同一时间到期的提醒过多，其余 {} 条已记在「通知」的近期投递中，可在那里查看或重试。", held),
                      time::now()});
    // Stored first, since deliver_reminder only updates the row it is given. The summary thus has
    // a status of its own, like any other reminder.
    if (auto r = storage_->insert_reminder_task(task); !r) return fail(r);
    return deliver_reminder(std::move(task), adapter);
}

CoreResult<ReminderTask> PelCore::deliver_reminder(ReminderTask task, NotificationAdapter& adapter) {
    NotificationPayload payload = NotificationPayload::from_task(task);
    // The due time is part of the fingerprint: a reminder renewed for a later time (the same mail's
    // next deadline check) is a new delivery, not a repeat of the one already sent.
    auto payload_text = to_json_text(payload);
    if (!payload_text) return std::unexpected(CoreError::from_json(payload_text.error()));
    auto hash = harness::fingerprint(
        nlohmann::json{{"payload", *payload_text}, {"scheduled_at", task.scheduled_at.to_rfc3339()}});
    if (!hash) return fail(hash);
    // If the same payload for the same due time was delivered before, the harness can return that
    // run without calling the adapter, and the task is simply marked sent. This covers a reminder
    // shown earlier whose update then failed: it is not shown twice.
    auto delivered = harness_.execute(
        engine_request(task.event_id, HarnessTaskType::SendNotification, HarnessAccessLevel::Header, *hash,
                       std::string(kNotificationSchema)),
        [&] { return adapter.send(payload); });
    // A failed send is a result, not an error: the task is stored as failed with the message and
    // returned, and the dispatch goes on to the next one.
    if (!delivered) {
        task.mark_failed(delivered.error().display());
        if (auto r = storage_->update_reminder_task(task); !r) return fail(r);
        return task;
    }
    task.mark_sent(time::now());
    // The sent status is stored before the audit entry, so a failing audit write cannot make the
    // reminder look unsent.
    if (auto r = storage_->update_reminder_task(task); !r) return fail(r);
    nlohmann::json details = nlohmann::json::object();
    details["channel"] = std::string(enum_text(task.channel));
    details["status"] = std::string(enum_text(task.status));
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::Notify, AuditTargetType::Reminder, task.id, std::move(details)));
        !r)
        return fail(r);
    return task;
}

// ---------------------------------------------------------------------------------------------------
// Memory candidate review

CoreResult<MemoryItem> PelCore::approve_memory_candidate(std::string_view candidate_id,
                                                         std::optional<MemoryCandidateDraft> edit) {
    auto found = storage_->get_memory_candidate(candidate_id);
    if (!found) return fail(found);
    if (!*found) return std::unexpected(CoreError::not_found("memory candidate " + std::string(candidate_id)));
    MemoryCandidate candidate = std::move(**found);
    // An edit replaces title, summary, kind, confidence and proposed action together, so it must
    // bring all five; it is not a partial change. The event and run the candidate came from stay.
    if (edit) {
        candidate.title = std::move(edit->title);
        candidate.summary = std::move(edit->summary);
        candidate.kind = edit->kind;
        candidate.confidence = edit->confidence;
        candidate.proposed_action = edit->proposed_action;
        candidate.mark_reviewed(MemoryCandidateStatus::Edited);
    } else {
        candidate.mark_reviewed(MemoryCandidateStatus::Approved);
    }
    // Made after the edit has been applied, so that the item and the search for a match use the
    // edited title and kind.
    MemoryItem item = MemoryItem::from_candidate(candidate, true);
    if (auto r = storage_->update_memory_candidate(candidate); !r) return fail(r);

    auto items = storage_->list_memory_items();
    if (!items) return fail(items);
    // Only an active item takes the merge: retrieval never returns an archived one, so merging there
    // would approve a memory that can never be used.
    auto match = std::find_if(items->begin(), items->end(), [&](const MemoryItem& existing) {
        return existing.status == MemoryStatus::Active && memory_items_match_for_merge(existing, item);
    });
    MemoryItem result;
    // A match keeps its own id, title and summary. It gains the candidate's event among its
    // sources, once, and the run that proposed it.
    if (match != items->end()) {
        result = std::move(*match);
        if (std::find(result.source_event_ids.begin(), result.source_event_ids.end(), candidate.event_id) ==
            result.source_event_ids.end())
            result.source_event_ids.push_back(candidate.event_id);
        // The list cannot be empty here, as the candidate's event was either found in it or just
        // added.
        result.source_event_id = result.source_event_ids.front();
        result.source_run_id = candidate.created_by_run_id;
        // The higher confidence wins, and NaN counts as unknown: 0.6 and 0.8 give 0.8, NaN and 0.7
        // give 0.7, 0.6 and NaN stay 0.6. The separate tests are needed because std::max returns
        // its first argument when a comparison with NaN fails, which would keep a NaN for good.
        if (std::isnan(result.confidence))
            result.confidence = candidate.confidence;
        else if (!std::isnan(candidate.confidence))
            result.confidence = std::max(result.confidence, candidate.confidence);
        result.approved_by_user = true;
        result.updated_at = time::now();
        if (auto r = storage_->update_memory_item(result); !r) return fail(r);
    } else {
        result = std::move(item);
        if (auto r = storage_->insert_memory_item(result); !r) return fail(r);
    }

    // The entry is filed under the memory that resulted and names the candidate, so a merge can be
    // traced from the item back to what was approved.
    nlohmann::json details = nlohmann::json::object();
    details["candidate_id"] = candidate.id;
    details["status"] = std::string(enum_text(candidate.status));
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::MemoryReview, AuditTargetType::Memory, result.id, std::move(details)));
        !r)
        return fail(r);
    return result;
}

// The candidate is kept and marked, not deleted. The notify-signal aggregation reads rejected
// candidates to hold back the same suggestion for a while, and a deleted row could not do that.
CoreResult<MemoryCandidate> PelCore::reject_memory_candidate(std::string_view candidate_id) {
    auto found = storage_->get_memory_candidate(candidate_id);
    if (!found) return fail(found);
    if (!*found) return std::unexpected(CoreError::not_found("memory candidate " + std::string(candidate_id)));
    MemoryCandidate candidate = std::move(**found);
    candidate.mark_reviewed(MemoryCandidateStatus::Rejected);
    if (auto r = storage_->update_memory_candidate(candidate); !r) return fail(r);
    nlohmann::json details = nlohmann::json::object();
    details["status"] = "rejected";
    if (auto r = storage_->append_audit_log(
            AuditLog::create(AuditAction::MemoryReview, AuditTargetType::Memory, candidate.id, std::move(details)));
        !r)
        return fail(r);
    return candidate;
}

// The item stays in the store with its archived status. approve_memory_candidate passes over it
// when it looks for a match, so approving the same memory again creates a new active item.
CoreResult<MemoryItem> PelCore::archive_memory_item(std::string_view memory_id) {
    auto found = storage_->get_memory_item(memory_id);
    if (!found) return fail(found);
    if (!*found) return std::unexpected(CoreError::not_found("memory item " + std::string(memory_id)));
    MemoryItem item = std::move(**found);
    item.archive();
    if (auto r = storage_->update_memory_item(item); !r) return fail(r);
    return item;
}

}  // namespace pellora::core
