// PelChat tools that start agent work or write new records at once: thread refresh, assignment check,
// decision extraction, assignment candidates and edits, focus projects, rule and memory candidates. They
// read loose model-written arguments and hand them to the same operations the screens use.
#include <fmt/format.h>

#include <cmath>

#include "service/agent/steps.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service/views/memories.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ToolName;
using nlohmann::json;

namespace {

using chat_detail::value_of;

// Upper limit on the thread lines returned after a refresh; with fewer active lines, all of them
// are returned.
constexpr size_t kRefreshedThreads = 5;
// Used when the arguments give no number under "confidence", or one that isn't finite.
constexpr float kDefaultMemoryConfidence = 0.8f;

// Converts loose JSON into the assignment input. A failed conversion comes back as a Validation
// error with the shared prefix ahead of the converter's own message.
AppResult<UserAssignmentInputDto> read_assignment_input(const json& value) {
    auto r = core::from_json_value<UserAssignmentInputDto>(value);
    if (!r)
        return std::unexpected(
            AppError::validation(fmt::format("{}{}", kAssignmentArgsErrorPrefix, r.error().message)));
    return std::move(*r);
}

// Reads free text as who the user is waiting on. The fixed words and prefixes match in any ASCII
// case; other text is taken whole as a person's name, so "Li Na" and "Person: Li Na" give the same
// result.
core::WaitingOn waiting_on_from(std::string_view text) {
    auto t = core::text::trim(text);
    const auto lower = core::text::ascii_lowercase(t);
    if (lower == "me" || lower == "self" || lower == "self_") return core::WaitingOn::self();
    if (lower == "none" || lower == "nothing") return core::WaitingOn::nothing();
    // The prefix is tested on the lowercase copy but cut from the original, so the name keeps its
    // capitals. ASCII lowercasing doesn't change the length, so the offsets fit both: 7 bytes for
    // "person:", 9 for "external:".
    if (lower.starts_with("person:"))
        return core::WaitingOn::person(std::string(core::text::trim(t.substr(7))));
    if (lower.starts_with("external:"))
        return core::WaitingOn::external(std::string(core::text::trim(t.substr(9))));
    return core::WaitingOn::person(std::string(t));
}

}  // namespace

// Builds a full focus input for both create and edit. A usable argument wins, then the stored
// project, then the default; only a title has no default, so a create without one is refused.
// Blank text counts as not given, so an edit can't clear a text field this way. `stored` is null
// for a create.
AppResult<FocusProjectInputDto> focus_input_from_args(const json& args, const core::FocusProject* stored) {
    FocusProjectInputDto input;
    if (auto id = json_optional_str(args, "id"))
        input.id = *id;
    else if (stored)
        input.id = stored->id;
    if (auto title = json_optional_str(args, "title"))
        input.title = *title;
    else if (stored)
        input.title = stored->title;
    else
        return std::unexpected(AppError::validation("缺少焦点标题"));
    // The camelCase key is tried first and wins when both spellings hold text. A new project with
    // neither waits on the user.
    if (auto w = json_first_str(args, {"waitingOn", "waiting_on"}))
        input.waiting_on = waiting_on_from(*w);
    else
        input.waiting_on = stored ? stored->waiting_on : core::WaitingOn::self();
    if (auto d = json_first_str(args, {"desiredOutcome", "desired_outcome"}))
        input.desired_outcome = *d;
    else if (stored)
        input.desired_outcome = stored->desired_outcome;
    // The arguments aren't consulted for the due date; carrying it over keeps an edit from
    // dropping it, since the input replaces the whole project.
    if (stored) input.due_at = stored->due_at;
    // An unknown word is refused rather than replaced by a default, so a misspelt priority doesn't
    // quietly change the project. "TOP" passes because the text is lowercased first.
    if (auto p = json_optional_str(args, "priority")) {
        auto lower = core::text::ascii_lowercase(*p);
        if (lower == "top")
            input.priority = core::FocusPriority::Top;
        else if (lower == "normal")
            input.priority = core::FocusPriority::Normal;
        else
            return std::unexpected(AppError::validation(fmt::format("未知 focus priority: {}", lower)));
    } else if (stored) {
        input.priority = stored->priority;
    }
    // "archived" is accepted here; whether an edit may move a project into that status is decided
    // by the caller, which knows the stored status.
    if (auto s = json_optional_str(args, "status")) {
        auto lower = core::text::ascii_lowercase(*s);
        if (lower == "active")
            input.status = core::FocusStatus::Active;
        else if (lower == "paused")
            input.status = core::FocusStatus::Paused;
        else if (lower == "archived")
            input.status = core::FocusStatus::Archived;
        else
            return std::unexpected(AppError::validation(fmt::format("未知 focus status: {}", lower)));
    } else if (stored) {
        input.status = stored->status;
    }
    // Unlike the text fields, an empty array counts as given and clears the stored keywords. A
    // value that isn't an array is treated as absent. Blank and non-string elements are dropped:
    // [" tax ", 3, ""] gives just "tax". The contains test must come first, because reading a
    // missing key of a const object is undefined.
    if (args.is_object() && args.contains("keywords") && args["keywords"].is_array())
        input.keywords = json_optional_string_array(args, "keywords");
    else if (stored)
        input.keywords = stored->keywords;
    if (auto m = json_first_str(args, {"mailboxScope", "mailbox_scope"}))
        input.mailbox_scope = *m;
    else if (stored)
        input.mailbox_scope = stored->mailbox_scope;
    return input;
}

namespace {

// create_assignment's arguments name a sentence for the model to parse (no input, no title).
std::optional<std::string> assignment_sentence(const json& args) {
    // These tests mirror the ones in the CreateAssignment case of chat_tool_authoring; keep them
    // in step, or a sentence is parsed ahead that the tool then never uses. Presence alone counts,
    // even when the value is null.
    const bool has_input = args.is_object() && args.contains("input");
    const bool has_title = args.is_object() && args.contains("title");
    if (has_input || has_title) return std::nullopt;
    return json_optional_str(args, "utterance");
}

}  // namespace

// Does the sentence parsing or reply drafting of three tools ahead of the call itself. A failure
// isn't returned here but kept in the slot, for the tool to report when it runs. A slot stays
// empty when its argument is missing, and other tools get an empty result.
ChatToolPrep ChatSteps::prepare_chat_tool(PelApp& app, ToolName tool, const json& args) {
    ChatToolPrep prep;
    if (tool == ToolName::CreateAssignment) {
        if (auto sentence = assignment_sentence(args))
            prep.assignment = AgentSteps::parse_assignment_sentence(app, *sentence);
    } else if (tool == ToolName::ProposeRule) {
        if (auto utterance = json_optional_str(args, "utterance"))
            prep.rule = AgentSteps::parse_rule_sentence(app, *utterance);
    } else if (tool == ToolName::DraftReply) {
        // A request that can't be read leaves the slot empty instead of failing the preparation.
        if (auto request = reply_request_from_args(args))
            prep.reply = MailSteps::compose_reply_draft(app, *request);
    }
    return prep;
}

// Runs one authoring tool and returns its result as a JSON object under a key such as "candidate"
// or "assignment". `prep` may be null or hold empty slots; the tool then does the parsing itself,
// so preparation is optional.
AppResult<json> ChatSteps::chat_tool_authoring(PelApp& app, std::string_view session_id, ToolName tool,
                                               const json& args, std::string_view run_id,
                                               const ChatToolPrep* prep) {
    auto& store = *app.storage();
    switch (tool) {
        case ToolName::TriggerSynthesizeThreads: {
            // The refresh has to come before the listing, so that the returned threads reflect it.
            PELLORA_APP_TRY(summary, PipelineSteps::refresh_thread_lines(app));
            PELLORA_APP_TRY(summary_value, value_of(summary));
            PELLORA_APP_TRY(lines, store.list_thread_lines(core::ThreadLineState::Active));
            json threads = json::array();
            for (size_t i = 0; i < lines.size() && i < kRefreshedThreads; ++i) {
                PELLORA_APP_TRY(v, value_of((lines)[i]));
                threads.push_back(std::move(v));
            }
            // Counted after the refresh, so it covers only the mail still waiting. With 0 pending,
            // no follow-up is requested and "followupScheduled" stays false.
            PELLORA_APP_TRY(pending, PelApp::count_unprocessed_mail_events(store));
            bool scheduled = false;
            if (pending > 0) {
                PELLORA_APP_TRY(r, PipelineSteps::ensure_session_thread_rescan_followup(app, session_id));
                scheduled = r;
            }
            return json{{"summary", std::move(summary_value)},
                        {"threads", std::move(threads)},
                        {"pendingCount", pending},
                        {"followupScheduled", scheduled}};
        }
        case ToolName::TriggerReviewAssignment: {
            PELLORA_APP_TRY(id, require_json_str(args, "id"));
            PELLORA_APP_TRY(a, AgentSteps::review_user_assignment(app, id));
            PELLORA_APP_TRY(v, value_of(a));
            return json{{"assignment", std::move(v)}};
        }
        case ToolName::TriggerExtractDecision: {
            // The specific names are tried before the bare "id", so an event id wins when both are
            // given.
            auto id = json_first_str(args, {"eventId", "event_id", "id"});
            if (!id) return std::unexpected(AppError::validation("缺少参数 eventId"));
            PELLORA_APP_TRY(event, chat_detail::find_mail_event(store, *id));
            PELLORA_APP_TRY(item, PipelineSteps::run_decision_extraction_for_event(app, event));
            // An event without a decision is a normal outcome: the reply then holds "decision":
            // null, not an error.
            json decision = nullptr;
            if (item) {
                PELLORA_APP_TRY(v, value_of(*item));
                decision = std::move(v);
            }
            return json{{"decision", std::move(decision)}};
        }
        case ToolName::CreateAssignment: {
            // Starts as an error because a result must hold something; each path below either
            // replaces it or returns.
            AppResult<AssignmentCandidateDto> candidate =
                std::unexpected(AppError::validation("缺少嘱托内容"));
            const bool has_input = args.is_object() && args.contains("input");
            const bool has_title = args.is_object() && args.contains("title");
            if (has_input || has_title) {
                // "input" wins over a flat call. With only a title at the top level, the whole
                // argument object is read as the input.
                PELLORA_APP_TRY(input, read_assignment_input(has_input ? args["input"] : args));
                const auto source =
                    json_first_str(args, {"sourceUtterance", "source_utterance"}).value_or("PelChat创建嘱托");
                candidate = AgentSteps::create_assignment_candidate(app, input, source);
            } else {
                auto utterance = json_optional_str(args, "utterance");
                if (!utterance) return std::unexpected(AppError::validation("缺少嘱托内容"));
                // A prepared parse is used as it is, and its failure is returned instead of trying
                // the sentence a second time.
                if (prep && prep->assignment) {
                    if (!*prep->assignment) return std::unexpected(prep->assignment->error());
                    candidate = AgentSteps::store_parsed_assignment_candidate(app, **prep->assignment);
                } else {
                    candidate = AgentSteps::parse_assignment_candidate(app, *utterance);
                }
            }
            if (!candidate) return std::unexpected(candidate.error());
            PELLORA_APP_TRY(v, value_of(*candidate));
            return json{{"candidate", std::move(v)}};
        }
        case ToolName::EditAssignment: {
            PELLORA_APP_TRY(id, require_json_str(args, "id"));
            // Looked up before the arguments are read, so the check on finished assignments covers
            // both a full "input" and a partial edit.
            PELLORA_APP_TRY(stored, store.get_user_assignment(id));
            // Saving makes an assignment active again; a finished one is not reopened without the user.
            if (stored && ((stored)->status == core::AssignmentStatus::Completed ||
                           (stored)->status == core::AssignmentStatus::Dismissed)) {
                return std::unexpected(
                    AppError::validation("这条嘱托已完成或已取消，edit_assignment "
                                         "不能重新打开它；如需重新开始，请用 create_assignment "
                                         "提交新的嘱托候选"));
            }
            UserAssignmentInputDto input;
            // A full "input" is taken as it stands, with nothing merged from the stored row.
            // Otherwise the stored fields are copied first and only a non-blank title or
            // instruction replaces them, because saving takes the complete input.
            if (args.contains("input")) {
                PELLORA_APP_TRY(read, read_assignment_input(args["input"]));
                input = std::move(read);
            } else {
                if (!stored) return std::unexpected(AppError::not_found(fmt::format("assignment {}", id)));
                const auto& a = *stored;
                input.title = a.title;
                input.instruction = a.instruction;
                input.trigger = a.trigger;
                input.watch_scope = a.watch_scope;
                input.success_condition = a.success_condition;
                input.on_unmet_actions = a.on_unmet_actions;
                input.priority = a.priority;
                input.linked_focus_id = a.linked_focus_id;
                input.linked_mailbox_id = a.linked_mailbox_id;
                if (auto t = json_optional_str(args, "title")) input.title = *t;
                if (auto t = json_optional_str(args, "instruction")) input.instruction = *t;
            }
            // Set last, so an id inside "input" can't redirect the save to an assignment other
            // than the one whose status was checked.
            input.id = id;
            PELLORA_APP_TRY(saved, AgentSteps::save_user_assignment(app, input));
            PELLORA_APP_TRY(v, value_of(saved));
            return json{{"assignment", std::move(v)}};
        }
        case ToolName::CreateFocusProject:
        case ToolName::EditFocusProject: {
            // Stays empty for a create, which is how the steps below tell the two tools apart.
            std::optional<core::FocusProject> stored;
            if (tool == ToolName::EditFocusProject) {
                PELLORA_APP_TRY(id, require_json_str(args, "id"));
                PELLORA_APP_TRY(found, store.get_focus_project(id));
                if (!found) return std::unexpected(AppError::not_found(fmt::format("focus {}", id)));
                stored = std::move(*found);
            }
            // The merged status is checked next. An already archived project passes, so its other
            // fields can be edited or it can be made active again; only the move into Archived is
            // refused.
            PELLORA_APP_TRY(input, focus_input_from_args(args, stored ? &*stored : nullptr));
            // Archiving is a confirmed step of its own.
            if (stored && stored->status != core::FocusStatus::Archived &&
                input.status == core::FocusStatus::Archived) {
                return std::unexpected(AppError::validation(
                    "edit_focus_project 不能归档焦点；归档请用 archive_focus_project（需要你确认）"));
            }
            PELLORA_APP_TRY(saved, AgentSteps::save_focus_project(app, input));
            PELLORA_APP_TRY(v, value_of(saved));
            return json{{"focusProject", std::move(v)}};
        }
        case ToolName::ProposeRule: {
            // Required even when a parsed rule was prepared, so a call without the sentence fails
            // the same way in both cases.
            PELLORA_APP_TRY(utterance, require_json_str(args, "utterance"));
            AppResult<RuleCandidateDto> candidate = std::unexpected(AppError::validation("缺少规则描述"));
            // Same handling as for assignments: a prepared failure is returned, and only an empty
            // slot leads to parsing here.
            if (prep && prep->rule) {
                if (!*prep->rule) return std::unexpected(prep->rule->error());
                candidate = AgentSteps::store_parsed_rule_candidate(app, **prep->rule);
            } else {
                candidate = AgentSteps::parse_rule_utterance(app, utterance);
            }
            if (!candidate) return std::unexpected(candidate.error());
            PELLORA_APP_TRY(v, value_of(*candidate));
            return json{{"candidate", std::move(v)}};
        }
        case ToolName::ProposeMemoryItem: {
            PELLORA_APP_TRY(title, require_json_str(args, "title"));
            PELLORA_APP_TRY(summary, require_json_str(args, "summary"));
            // A missing kind means "preference", but an unknown one is an error from the parser.
            PELLORA_APP_TRY(
                kind, service::parse_memory_kind(json_optional_str(args, "kind").value_or("preference")));
            auto action = service::parse_memory_action(
                json_first_str(args, {"proposedAction", "proposed_action"}).value_or("remember"));
            if (!action) return std::unexpected(action.error());
            // The model's number may be anything; a candidate's confidence is a share of 1.
            float confidence = kDefaultMemoryConfidence;
            // NaN and infinity keep the default of 0.8, since clamping would let NaN through.
            // Finite numbers are pulled into 0 to 1: 85 becomes 1.0 and -0.2 becomes 0.
            if (auto c = json_optional_f64(args); c && std::isfinite(*c))
                confidence = static_cast<float>(std::clamp(*c, 0.0, 1.0));
            core::MemoryCandidateDraft draft{kind, title, summary, *action, confidence};
            auto candidate =
                core::MemoryCandidate::from_draft(fmt::format("chat:{}", run_id), std::string(run_id), draft);
            // The insert goes first: the next call is handed only the app, not the candidate, so
            // it can find the new one only in the store.
            PELLORA_APP_CHECK(store.insert_memory_candidate(candidate));
            PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(app));
            PELLORA_APP_TRY(events, store.list_mail_events());
            PELLORA_APP_TRY(v, value_of(views::memory_candidate_dto_from_storage(candidate, events)));
            return json{{"candidate", std::move(v)}};
        }
        default:
            return std::unexpected(AppError::validation("未注册的PelChat工具"));
    }
}

}  // namespace pellora::app
