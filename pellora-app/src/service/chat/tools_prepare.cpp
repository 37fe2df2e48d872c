// PelChat tools that prepare something for the user: reply and new-mail drafts (never sent from the
// chat), a request to read a mail body through an approval ask, and suggestion buttons.
#include <fmt/format.h>

#include "agent_ask.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ToolName;
using nlohmann::json;

namespace {

using chat_detail::kMaxSuggestions;
using chat_detail::value_of;

// Tells whether answering this ask could give this very conversation access to a mail body. Both
// grant forms, once and always, carry a session id, and either one matching is enough. An ask with
// no options, or with only a refusal, gives false.
bool offers_body_grant(const core::AgentAsk& ask, std::string_view session_id) {
    for (const auto& o : ask.options) {
        if (const auto* once = std::get_if<core::SideEffect::GrantBodyAccessOnce>(&o.side_effect.value);
            once && once->session_id == session_id)
            return true;
        if (const auto* always = std::get_if<core::SideEffect::GrantBodyAccessAlways>(&o.side_effect.value);
            always && always->session_id == session_id)
            return true;
    }
    return false;
}

// The question cut so that it and its "..." fit the ask's limit.
std::string fit_question(const std::string& question) {
    const size_t limit = core::AgentAsk::kMaxQuestionChars;
    // Length goes through char_count because size() would count UTF-8 bytes, about three for each
    // Chinese character. A question exactly at the limit passes uncut.
    if (core::text::char_count(question) <= limit) return question;
    // The limit is unsigned, so the subtraction needs it to be at least 3. A question one
    // character too long loses four and gains three dots, ending exactly at the limit.
    return std::string(core::text::take_chars(question, limit - 3)) + "...";
}

}  // namespace

// Accepts several spellings of the event id, since the arguments come from a planner; without one
// there is no request. Missing instructions or language do not stop it.
std::optional<GenerateReplyRequestDto> reply_request_from_args(const json& args) {
    auto id = json_first_str(args, {"eventId", "event_id", "id"});
    if (!id) return std::nullopt;
    return GenerateReplyRequestDto{*id, json_optional_str(args, "instructions"), json_optional_str(args, "language")};
}

// Each case checks its arguments before it stores anything, so a refused call leaves no draft or
// ask behind. `prep` matters only to the reply draft and `session_id` only to the body request;
// `run_id` marks the new-mail draft and the ask with the run they came from.
AppResult<json> ChatSteps::chat_tool_prepare(PelApp& app, std::string_view session_id, ToolName tool,
                                             const json& args, std::string_view run_id, const ChatToolPrep* prep) {
    auto& store = *app.storage();
    switch (tool) {
        case ToolName::DraftReply: {
            auto request = reply_request_from_args(args);
            if (!request) return std::unexpected(AppError::validation("缺少参数 eventId"));
            // A placeholder: both branches below assign `draft` before it is read.
            AppResult<OutgoingMessageDto> draft = std::unexpected(AppError::validation("缺少参数 eventId"));
            // Three cases: no prepared reply means generating one now; a prepared failure is
            // returned as it is, with no second attempt; a prepared reply is only stored.
            if (prep && prep->reply) {
                if (!*prep->reply) return std::unexpected(prep->reply->error());
                // The first star opens the optional, the second the result inside it, which the
                // line above has found to hold a value.
                draft = MailSteps::store_composed_reply_draft(app, **prep->reply);
            } else {
                draft = MailSteps::generate_reply_draft(app, *request);
            }
            if (!draft) return std::unexpected(draft.error());
            PELLORA_APP_TRY(v, value_of(*draft));
            return json{{"draft", std::move(v)}};
        }
        case ToolName::DraftFreshEmail: {
            OutgoingDraftInputDto input;
            auto mailbox = json_first_str(args, {"mailboxId", "mailbox_id"});
            if (!mailbox) return std::unexpected(AppError::validation("缺少参数 mailboxId"));
            input.mailbox_id = *mailbox;
            PELLORA_APP_TRY(subject, require_json_str(args, "subject"));
            input.subject = subject;
            auto body = json_first_str(args, {"bodyText", "body_text", "body"});
            if (!body) return std::unexpected(AppError::validation("缺少参数 bodyText"));
            input.body_text = *body;
            input.body_html = json_first_str(args, {"bodyHtml", "body_html"});
            // A failure to read the main recipients ends the tool, while cc and bcc go through the
            // optional reader. Each of the three lists is sanitized before it enters the draft.
            PELLORA_APP_TRY(to, json_string_array(args));
            input.recipients_to = service::sanitize_address_list(to);
            input.recipients_cc = service::sanitize_address_list(json_optional_string_array(args, "cc"));
            input.recipients_bcc = service::sanitize_address_list(json_optional_string_array(args, "bcc"));
            input.source_run_id = std::string(run_id);
            input.language = json_optional_str(args, "language");
            PELLORA_APP_TRY(draft, MailSteps::save_new_outgoing_draft(app, input));
            PELLORA_APP_TRY(v, value_of(draft));
            return json{{"draft", std::move(v)}};
        }
        // Reads no body itself. It answers with an ask id, either of an open ask that already
        // covers the same target or of a new one, and the planner has to wait for the user's
        // choice.
        case ToolName::RequestBodyAccess: {
            PELLORA_APP_TRY(scope, require_json_str(args, "scope"));
            PELLORA_APP_TRY(target, require_json_str(args, "target"));
            PELLORA_APP_TRY(reason_text, require_json_str(args, "reason"));
            const std::string reason = truncate_chars(reason_text, 96);

            std::string label;
            core::ContextKind kind = core::ContextKind::Event;
            if (scope == "event") {
                // An unknown event id ends here, so no ask is raised for a mail that is not in the
                // store. A sender is taken as given, without a lookup.
                PELLORA_APP_TRY(event, chat_detail::find_mail_event(store, target));
                label = fmt::format("《{}》的正文", truncate_chars(event.subject, 48));
            } else if (scope == "sender") {
                kind = core::ContextKind::Sender;
                label = fmt::format("来自 {} 的邮件正文", target);
            } else {
                return std::unexpected(AppError::validation("正文授权 scope 只能是 event 或 sender"));
            }
            // Shared by both exits below, so the planner sees the same shape whether the ask was
            // reused or created; only `askId` is still to be added.
            json result = {
                {"status", "waiting_for_approval"}, {"scope", scope}, {"target", target}, {"reason", reason}};

            PELLORA_APP_TRY(asks, store.list_agent_asks(std::nullopt));
            for (const auto& ask : asks) {
                // Only these two statuses count as still open. An ask in another status is passed
                // over, so it cannot stand in for a new question.
                if (ask.status != core::AskStatus::Pending && ask.status != core::AskStatus::BubbleShown)
                    continue;
                bool same_target = false;
                // Kind and id must both match: an event ask does not cover a sender whose address
                // happens to equal that id.
                for (const auto& ref : ask.context_refs)
                    if (ref.kind == kind && ref.id == target) same_target = true;
                // A grant asked for in another conversation is that conversation's; this one asks anew.
                if (!same_target || !offers_body_grant(ask, session_id)) continue;
                // The first match wins, and neither a second ask nor another audit entry is
                // written.
                result["askId"] = ask.id;
                return result;
            }

            // Both grants carry this id, which is what offers_body_grant compares when the same
            // conversation asks again.
            const std::string sid(session_id);
            std::vector<core::AskOption> options = {
                {"allow_once", "仅本轮允许", core::SideEffect::GrantBodyAccessOnce{sid, scope, target}},
                {"allow_always", "以后也允许", core::SideEffect::GrantBodyAccessAlways{sid, scope, target}},
                {"deny", "不允许", core::SideEffect::None{}},
            };
            auto ask = core::AgentAsk::create(
                core::AskKind::Approval, core::AskUrgency::Whenever,
                fit_question(fmt::format("Pellora需要阅读{}，原因：{}", label, reason)),
                {core::ContextRef{kind, target, label}}, std::move(options),
                core::AskOrigin::HarnessRun{std::string(run_id)}, std::nullopt);
            if (!ask) return std::unexpected(AppError(ask.error()));
            // The ask is stored before the audit entry that names its id, so the entry refers to a
            // stored ask.
            PELLORA_APP_CHECK(store.upsert_agent_ask(*ask));
            if (auto r = PelApp::append_audit(store, "note", "等待正文授权",
                                              fmt::format("{}:{}", scope, target), ask->id);
                !r)
                return std::unexpected(r.error());
            result["askId"] = ask->id;
            return result;
        }
        case ToolName::ProposeActions: {
            json actions = json::array();
            // A missing or non-array `actions` gives an empty list instead of an error.
            if (args.is_object() && args.contains("actions") && args["actions"].is_array()) {
                for (const auto& item : args["actions"]) {
                    // The cap counts accepted suggestions, not items read, so an unreadable item
                    // between two good ones uses up no place.
                    if (actions.size() == kMaxSuggestions) break;
                    if (auto s = read_suggested_action(item)) actions.push_back(suggested_action_value(*s));
                }
            }
            return json{{"actions", std::move(actions)}};
        }
        default:
            return std::unexpected(AppError::validation("未注册的PelChat工具"));
    }
}

}  // namespace pellora::app
