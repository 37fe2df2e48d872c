// AI reply drafts: one recorded, idempotent compose_reply run over the mail, the user's preferences, the
// open decision of the mail and matching memory; the answer is stored as an outgoing draft.
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dto/outgoing.hpp"
#include "fingerprint.hpp"
#include "pel_core.hpp"
#include "service/mail/compose.hpp"
#include "service/mail/compose/reply_references.hpp"
#include "service/mail/compose_runtime.hpp"
#include "service/mail/imap_fetch/thread_headers.hpp"
#include "service/mail/service_support.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/steps.hpp"

namespace pellora::app {

using core::MailEvent;
using core::OutgoingMessage;

namespace {

// Turns a request to answer one mail into an outgoing draft in two halves. compose_reply_draft
// checks the mail, gathers the model's inputs, hashes them into a harness request and runs it,
// returning either the draft an earlier run left behind or a fresh message that is not yet
// written. store_composed_reply_draft then writes the fresh message and its audit entry, and
// generate_reply_draft calls the two in that order. The run id saved in each draft links the
// halves across calls, because draft_of_run finds a reused run's draft by it.
constexpr std::string_view kProtectedNote = "（正文未授权，AI 不读取，请基于元数据起草）";
constexpr std::string_view kReusedWithoutDraft = "本次起草命中幂等缓存，但本地未保留草稿；请编辑后另存为新草稿";

std::string_view kind_name(core::MemoryKind kind) {
    switch (kind) {
        case core::MemoryKind::Contact: return "Contact";
        case core::MemoryKind::Project: return "Project";
        case core::MemoryKind::Commitment: return "Commitment";
        case core::MemoryKind::Todo: return "Todo";
        case core::MemoryKind::Risk: return "Risk";
        case core::MemoryKind::Preference: return "Preference";
        case core::MemoryKind::RuleHint: return "RuleHint";
        case core::MemoryKind::FocusLinkCorrection: return "FocusLinkCorrection";
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so
    // compilers can warn when a new kind is not handled.
    return "Contact";
}

// The model answers with bare addresses: one the mail names with a display name (its sender, To or Cc)
// keeps that name, as the user's own mail program would write it.
std::vector<std::string> with_display_names(const std::vector<std::string>& recipients, const MailEvent& event) {
    std::unordered_map<std::string, std::string> named;
    auto note = [&](const std::string& text) {
        auto parsed = parse_mailbox(text);
        // Keys are lowercased so that case differences still match, and try_emplace keeps the
        // first entry: the sender's spelling wins over To, and To over Cc. The stored value is the
        // full mailbox text, not just the name.
        if (parsed && parsed->name) named.try_emplace(core::text::ascii_lowercase(parsed->address), text);
    };
    note(event.sender);
    for (const auto& r : event.recipients_to) note(r);
    for (const auto& r : event.recipients_cc) note(r);
    std::vector<std::string> out;
    out.reserve(recipients.size());
    for (const auto& r : recipients) {
        auto parsed = parse_mailbox(r);
        // Only a recipient that parses and has no name of its own is looked up. One that already
        // carries a name, does not parse, or is not in the mail passes through unchanged, so the
        // output keeps the input's length and order.
        auto found = parsed && !parsed->name ? named.find(core::text::ascii_lowercase(parsed->address)) : named.end();
        out.push_back(found != named.end() ? found->second : r);
    }
    return out;
}

std::vector<std::string> memory_lines(core::CoreStorage& store, const MailEvent& event) {
    core::MemoryQuery query;
    query.mailbox_id = event.mailbox_id;
    query.sender = event.sender;
    query.domain = core::sender_domain(event.sender);
    std::istringstream words(event.subject);
    // The size test comes first, so reading stops once six words are held: an eight-word subject
    // gives its first six. Words split on whitespace only, so a Chinese subject without spaces
    // becomes a single keyword, and a blank subject gives none.
    for (std::string w; query.keywords.size() < 6 && words >> w;) query.keywords.push_back(w);
    query.limit = 5;
    std::vector<std::string> lines;
    auto items = store.search_memory_items(query);
    if (!items) return lines;  // memory only helps; a failed search drafts without it
    for (const auto& item : *items) {
        // Holds the prompt to five lines whatever number of items the search returns.
        if (lines.size() == 5) break;
        lines.push_back(core::text::is_blank(item.summary) ? fmt::format("{}（{}）", item.title, kind_name(item.kind))
                                                          : fmt::format("{}：{}", item.title, item.summary));
    }
    return lines;
}

// Null keeps an absent text distinct from an empty one, which still gets a hash.
nlohmann::json hash_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(service::hash_string(*text)) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The draft the given run made, if the user still has it as a draft.
AppResult<std::optional<OutgoingMessage>> draft_of_run(core::CoreStorage& store, std::string_view run_id) {
    // Only messages still in Draft status are listed, so a run whose draft has since moved to
    // another status counts as having none.
    PELLORA_APP_TRY(drafts, store.list_outgoing_messages(core::OutgoingStatus::Draft));
    for (auto& m : drafts) {
        if (m.source_run_id == run_id) return std::optional<OutgoingMessage>(std::move(m));
    }
    return std::optional<OutgoingMessage>{};
}

// The reply's References: the thread as the mail's own header block carries it, read from the server,
// followed by the mail's Message-ID. When the header cannot be read the thread starts at the mail.
std::vector<std::string> thread_references(const MailEvent& event, const core::MailboxAccount& account,
                                           core::CredentialStore& credentials) {
    // Stays empty when the UID does not parse, the fetch fails or the header names another mail.
    // None of these is reported as an error, so a server problem shortens the thread but does not
    // stop the draft.
    ThreadHeaders parent;
    // 0 for a UID that does not parse, and never a mail's UID on the server.
    if (uint32_t uid = parse_uid_cursor(event.message_uid); uid != 0) {
        auto fetched = fetch_imap_thread_headers_by_uid(account, uid, credentials, event.uid_validity);
        // Only the header that belongs to this mail counts.
        if (fetched && fetched->message_id == event.message_id) parent = std::move(*fetched);
    }
    return reply_references(parent.references, parent.in_reply_to, event.message_id);
}

// The outgoing draft of the model's reply to the mail, threaded under it.
OutgoingMessage reply_message(const MailEvent& event, const core::MailboxAccount& account, const std::string& run_id,
                              const core::ComposeDraft& composed, core::CredentialStore& credentials) {
    core::OutgoingDraftInput draft;
    draft.mailbox_id = event.mailbox_id;
    draft.source_event_id = event.id;
    draft.source_run_id = run_id;
    draft.subject = composed.subject;
    draft.body_text = composed.body;
    draft.recipients_to = with_display_names(composed.recipients_to, event);
    draft.recipients_cc = with_display_names(composed.recipients_cc, event);
    // Without a Message-ID there is nothing to thread under, so both threading fields keep their
    // defaults and the server is not contacted.
    if (event.message_id) {
        draft.references = thread_references(event, account, credentials);
        draft.in_reply_to = event.message_id;
    }
    draft.language = composed.language;
    return OutgoingMessage::draft_from_input(std::move(draft));
}

}  // namespace

// The refusals and store lookups come before the route is chosen and the model is called, so a
// request that cannot be drafted ends without a run.
AppResult<ComposedReplyDraft> MailSteps::compose_reply_draft(PelApp& app, const GenerateReplyRequestDto& request) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(found, store.get_mail_event(request.event_id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("event {}", request.event_id)));
    const MailEvent event = std::move(*found);
    PELLORA_APP_TRY(account, mail_service::load_account(store, event.mailbox_id));

    if (event.decision == core::MailDecision::Ignored) {
        return std::unexpected(AppError::validation("已拦截的邮件不支持回复起草"));
    }
    const bool is_protected = event.decision == core::MailDecision::Protected;
    // A protected mail may go on without its body, since it is drafted from metadata; any other
    // mail needs a non-blank one. The unconditional read of body_text further down relies on this
    // check.
    if (!is_protected && (!event.body_text || core::text::is_blank(*event.body_text))) {
        return std::unexpected(AppError::body_authorization_required(event.id));
    }

    const auto settings = app.user_settings();
    // A blank language in the request counts as none, and the user's preference is used.
    const std::string language =
        util::non_empty(request.language.value_or("")).value_or(settings.language_preference);
    const std::string self_introduction = settings.self_introduction;
    const auto intent = mail_service::non_empty(request.instructions);

    PELLORA_APP_TRY(decision, store.find_decision_item_for_event(event.id));
    std::optional<std::string> ask;
    if (decision) ask = (decision)->ask_text;

    const auto memory = memory_lines(store, event);
    std::string memory_text;
    // The newline goes before every line except the first, so two lines are joined by exactly one.
    // The joined text serves the hash and the byte count; the model receives the separate lines.
    for (size_t i = 0; i < memory.size(); ++i) memory_text += (i ? "\n" : "") + memory[i];

    PELLORA_APP_TRY(route, app.ai_runtime()->select_route(core::HarnessTaskType::ComposeReply));

    // This object's digest becomes input_hash, so a different language, instruction, decision ask
    // or set of matched memory makes a different request instead of matching an earlier run. Long
    // texts enter as hashes, short ones as they are. nlohmann::json keeps object keys sorted, so
    // equal inputs serialize to the same text.
    nlohmann::json fingerprint_input = {
        {"ai_summary_hash", hash_or_null(event.ai_summary)},
        {"body_text_hash", hash_or_null(event.body_text)},
        {"decision_ask", text_or_null(ask)},
        {"event_id", event.id},
        {"language", language},
        {"memory_hash", service::hash_string(memory_text)},
        {"protected", is_protected},
        {"self_introduction_hash", service::hash_string(self_introduction)},
        {"sender", event.sender},
        {"subject", event.subject},
        {"user_intent", text_or_null(intent)},
    };
    core::HarnessRequest harness_request;
    harness_request.event_id = event.id;
    harness_request.task_type = core::HarnessTaskType::ComposeReply;
    harness_request.access_level = is_protected ? core::HarnessAccessLevel::Header : core::HarnessAccessLevel::Body;
    harness_request.input_hash = core::sha256_hex(core::write_value_text(fingerprint_input));
    harness_request.output_schema = std::string(core::kComposeReplySchemaId);
    // 120000 ms is two minutes.
    harness_request.budget_ms = 120000;

    const uint64_t input_bytes = memory_text.size() + (intent ? intent->size() : 0) + event.subject.size() +
                                 event.sender.size() + (event.body_preview ? event.body_preview->size() : 0) +
                                 (event.body_text ? event.body_text->size() : 0);
    core::ComposeReplyInput input;
    input.language_preference = language;
    if (!core::text::is_blank(self_introduction)) input.self_introduction = self_introduction;
    if (intent) input.user_intent = *intent;
    input.source_from = event.sender;
    input.source_to = event.recipients_to;
    input.source_cc = event.recipients_cc;
    input.source_received_at = event.received_at;
    input.source_subject = event.subject;
    if (event.ai_summary) input.source_summary = *event.ai_summary;
    if (ask) input.decision_ask = *ask;
    input.body_access_note = is_protected ? kProtectedNote : std::string_view{};
    // A protected mail's body never enters the model input; body_access_note tells the model why
    // it is missing.
    if (!is_protected) input.source_body = *event.body_text;
    input.retrieved_memory = memory;

    const auto endpoint = route.endpoint;
    // Shared by the first execution and the forced second one. It captures endpoint and input by
    // reference, so both must outlive those calls. Validating in here makes the harness see an
    // invalid answer as a failed run, just like a failed model call.
    auto body = [&]() -> core::CoreResult<core::ComposeReplyOutput> {
        auto output = compose_reply_with_runtime_endpoint(endpoint, input);
        if (!output) return std::unexpected(output.error());
        if (auto v = core::validate_compose_output(*output); !v) return std::unexpected(v.error());
        return output;
    };
    const auto cost = core::HarnessRunCost::for_model_route(route.route);
    auto outcome = app.core().harness().execute_inner(harness_request, cost, body);
    if (outcome && outcome->is_reused()) {
        // The earlier run's own draft, as the user has it now; without one, draft again rather than
        // hand out some other draft of the same mail.
        PELLORA_APP_TRY(earlier, draft_of_run(store, outcome->run.id));
        if (earlier) {
            // Filling `earlier` makes store_composed_reply_draft write nothing. Returning here
            // also skips the cost and run storage below, which are for a new run only.
            ComposedReplyDraft found{OutgoingMessageDto::from_message(*earlier, account.email), *earlier,
                                     account.email};
            return found;
        }
        outcome = app.core().harness().execute_again(harness_request, cost, body);
        // A second reuse leaves neither a new answer nor a stored draft, so the user gets a
        // message instead of an unrelated draft.
        if (outcome && outcome->is_reused()) return std::unexpected(AppError::validation(std::string(kReusedWithoutDraft)));
    }
    // Covers a failure of either execution. It is recorded against the route's tier before the
    // error is returned.
    if (!outcome) {
        model_route::record_tier_failure(*app.ai_runtime(), route.endpoint.tier, outcome.error());
        return std::unexpected(AppError(outcome.error()));
    }

    auto run = outcome->run;
    // The cost is filled into this copy of the run first, because the next call stores the copy.
    apply_compose_cost(run.cost, route.endpoint.provider, route.endpoint.model, *outcome->output,
                       input_bytes);
    PELLORA_APP_CHECK(model_route::store_routed_run(store, *app.ai_runtime(), run, route.endpoint.tier));

    // A refusal is a completed run: it is already stored with its cost at this point. It gets an
    // audit note, and the model's reason goes back as a validation error, with no draft made.
    if (auto* refused = std::get_if<core::ComposeOutcome::Refused>(&outcome->output->outcome.value)) {
        if (auto r = PelApp::append_audit(store, "note", "AI 拒绝起草回复", refused->reason, event.id); !r) {
            return std::unexpected(r.error());
        }
        return std::unexpected(AppError::validation(refused->reason));
    }
    // std::get throws if the variant holds another alternative; the refusal has already returned
    // above.
    const auto& composed = std::get<core::ComposeOutcome::Draft>(outcome->output->outcome.value).draft;
    // reply_message may read the thread's headers from the server, so this happens after the
    // harness run has ended. The run id it saves is what draft_of_run matches when the same
    // request is reused.
    return ComposedReplyDraft{std::nullopt, reply_message(event, account, run.id, composed, *app.credentials()),
                              account.email};
}

AppResult<OutgoingMessageDto> MailSteps::store_composed_reply_draft(PelApp& app, const ComposedReplyDraft& composed) {
    // An earlier draft is handed back as the user has it now, with no write and no second audit
    // entry.
    if (composed.earlier) return *composed.earlier;
    auto& store = *app.storage();
    const auto& message = composed.message;
    PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    const std::string event_id = message.source_event_id.value_or("");
    // Runs after the upsert, so an audit failure is returned when the message has already been
    // written to the store.
    if (auto r = PelApp::append_audit(store, "note", "AI 起草回复", fmt::format("draft={}", message.id), event_id); !r) {
        return std::unexpected(r.error());
    }
    return OutgoingMessageDto::from_message(message, composed.sender);
}

AppResult<OutgoingMessageDto> PelApp::generate_reply_draft(const GenerateReplyRequestDto& request) {
    PELLORA_APP_TRY(composed, MailSteps::compose_reply_draft(*this, request));
    return MailSteps::store_composed_reply_draft(*this, composed);
}

}  // namespace pellora::app
