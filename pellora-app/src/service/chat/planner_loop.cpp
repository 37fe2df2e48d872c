// PelChat's answer to one user message: a slash shortcut runs its one tool; anything else goes to the
// planner model, at most five calls, with the requested tools run between the calls. Every turn is
// stored and pushed as it happens, and the answer ends with exactly one closing turn.
#include <fmt/format.h>

#include <algorithm>

#include "chat.hpp"
#include "chat_planner.hpp"
#include "fingerprint.hpp"
#include "http_client.hpp"
#include "pel_core.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatAttachment;
using core::ChatContent;
using core::ChatRole;
using core::ChatTurn;
using core::ToolName;
using nlohmann::json;

namespace {

// Passed to the harness as the run's budget, separately from kChatPlannerTimeoutSeconds, which
// goes into the model endpoint in run_chat_plan_turn.
constexpr uint64_t kPlanBudgetMs = 45000;
constexpr size_t kRecentTurns = 20;
constexpr size_t kMemoryTitles = 50;
constexpr size_t kImportantMails = 20;
// Two weeks, or 1,209,600 seconds; mail received earlier stays out of the planner's context even
// when it is marked Important.
constexpr int64_t kImportantWindowSeconds = 14 * 24 * 3600;
constexpr size_t kMaxMailCards = 6;
// More calls than this in one planner step are not run.
constexpr size_t kMaxCallsPerStep = 8;

// The count is written into the text, so a change to kChatPlannerMaxCallsPerMessage needs a change
// here too.
constexpr std::string_view kLimitNotice = "已达到单轮工具调用上限（5 次）仍未完成，请重试或缩小请求范围。";
constexpr std::string_view kSearchMiss = "没找到匹配邮件。可以先从近期主线或待处理决断里缩小范围。";

// Gathers what the planner knows before its first call. Each store read can fail, and that error
// goes to the caller instead of becoming a failure turn, because the caller runs this before any
// planner call.
AppResult<core::ChatPlanContext> build_context(core::CoreStorage& store, std::string_view session_id,
                                               std::string_view text) {
    core::ChatPlanContext ctx;
    ctx.session_id = std::string(session_id);
    ctx.user_text = std::string(text);

    PELLORA_APP_TRY(turns, store.list_chat_turns(session_id));
    // Walks the turns from the back, so recent_turns holds the last 20 in reverse of the store's
    // order. With 30 turns listed, the 30th comes first and the 11th last.
    for (auto it = turns.rbegin(); it != turns.rend() && ctx.recent_turns.size() < kRecentTurns; ++it)
        ctx.recent_turns.push_back(*it);

    PELLORA_APP_TRY(memory, store.list_memory_items());
    PELLORA_APP_TRY(focus, store.list_focus_projects(core::FocusStatus::Active));
    PELLORA_APP_TRY(assignments, store.list_user_assignments(core::AssignmentStatus::Active));
    PELLORA_APP_TRY(asks, store.list_agent_asks(core::AskStatus::Pending));

    for (const auto& f : focus) ctx.active_focus_titles.push_back(f.title);
    for (const auto& a : assignments) ctx.active_assignment_titles.push_back(a.title);
    // Only the number of pending asks goes into the context, not their texts.
    ctx.pending_ask_count = asks.size();

    std::vector<core::MemoryItem> active;
    for (auto& m : memory)
        if (m.status == core::MemoryStatus::Active) active.push_back(std::move(m));
    // Newest first, so the cut at kMemoryTitles drops the oldest titles. Items created at the same
    // moment keep the store's order.
    std::stable_sort(active.begin(), active.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    for (size_t i = 0; i < active.size() && i < kMemoryTitles; ++i)
        ctx.preloaded_memory_titles.push_back(active[i].title);

    const auto now = core::time::now();
    // If the subtraction gives no time, the window shrinks to start at now, so the context loses
    // older mail instead of the answer failing.
    const auto since = now.sub_seconds(kImportantWindowSeconds).value_or(now);
    // Only the window's mail, without bodies: the context carries subjects and summaries.
    PELLORA_APP_TRY(mails, store.list_mail_events_received_since(since));
    // These pointers lead into mails, which must stay alive and unchanged in size until the loop
    // below has copied the fields out.
    std::vector<const core::MailEvent*> recent;
    for (const auto& e : mails) {
        if (e.received_at < since) continue;
        // A summary of nothing but whitespace counts as none, so it does not bring an otherwise
        // ordinary mail into the context.
        const bool summarised = e.ai_summary && !core::text::is_blank(*e.ai_summary);
        // Either reason is enough: an Important mail without a summary is listed by subject and
        // time, and a summarised mail is listed whatever its decision.
        if (e.decision == core::MailDecision::Important || summarised) recent.push_back(&e);
    }
    std::stable_sort(recent.begin(), recent.end(),
                     [](const auto* a, const auto* b) { return a->received_at > b->received_at; });
    for (size_t i = 0; i < recent.size() && i < kImportantMails; ++i) {
        core::PreloadedImportantMail m;
        m.subject = recent[i]->subject;
        // Each summary is cut to 120 characters, so 20 mails add at most 2,400 characters of
        // summaries to the prompt.
        if (recent[i]->ai_summary) m.ai_summary = truncate_chars(*recent[i]->ai_summary, 120);
        m.received_at = recent[i]->received_at.to_rfc3339();
        ctx.preloaded_recent_important.push_back(std::move(m));
    }
    return ctx;
}

// Makes one planner call and returns its output only after validation. The checks run from
// cheapest to dearest, so a local provider or a missing key is refused before an HTTP client is
// made. The wording of these errors matters: chat_plan_failure_copy searches the error text for
// phrases such as "requires a configured" and "api key" to choose what the user reads, so
// rewording one can change the advice given.
core::CoreResult<core::ChatPlanModelOutput> run_chat_plan_turn(const RuntimeModelEndpoint& endpoint,
                                                               const std::vector<json>& messages) {
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(
            core::CoreError::validation("chat planner requires a configured capable model endpoint"));
    if (!endpoint.api_key || core::text::is_blank(*endpoint.api_key))
        return std::unexpected(core::CoreError::validation("chat planner endpoint is missing API key"));
    auto target = model_route::keyed_endpoint<core::ChatPlannerModelEndpoint>(
        endpoint, core::kChatPlannerTimeoutSeconds, "chat planner endpoint is missing API key");
    if (!target) return std::unexpected(target.error());
    auto client = core::default_http_client();
    // The Adapter kind is what lets chat_plan_failure_copy describe this as a connection problem,
    // since the text matches none of its phrases.
    if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
    auto output = core::plan_chat_turn_with_model(*client, *target, messages);
    if (!output) return std::unexpected(output.error());
    // An output that arrived but breaks the plan's rules is turned into an error here, so the loop
    // below works only with validated steps.
    if (auto v = core::validate_chat_plan_output(*output); !v) return std::unexpected(v.error());
    return output;
}

// Cached input counts in full beside uncached input and output. With 100 uncached, 300 cache-read,
// 0 cache-write and 50 output tokens the sum is 450.
uint64_t token_sum(const core::HarnessRunCost& c) {
    return c.input_tokens_uncached + c.input_tokens_cache_read + c.input_tokens_cache_write + c.output_tokens;
}

// Rough estimate of one token for four bytes, rounded down, with extra bytes added first. A
// 4,000-byte text with extra 1200 gives 5200 / 4 = 1300. It counts bytes, so a Chinese character
// of three UTF-8 bytes weighs three times as much as an ASCII letter.
uint64_t estimated_tokens(const std::string& text, uint64_t extra) {
    return (static_cast<uint64_t>(text.size()) + extra) / 4;
}

// What one response collects while it runs.
struct Working {
    // The seq proposed for the next turn; it moves on from the seq actually stored, not from the
    // one proposed.
    uint32_t seq = 0;
    uint64_t total_tokens = 0;
    std::string model;
    // Cost as of the latest planner call. Tokens of tools run after that call enter it only when
    // the next planner call recomputes it.
    std::optional<core::ChatTurnCost> snapshot;
    // Run ids of the tools executed so far, failed ones included; the closing assistant text
    // carries them.
    std::vector<std::string> cited;
    std::vector<ChatAttachment> mail_cards;
    std::vector<ChatAttachment> suggestions;
    bool empty_search_seen = false;

    // The first non-empty name wins and later ones are ignored, so the whole answer is costed
    // under one model even when a tool ran on another.
    void take_model(std::string_view m) {
        if (model.empty() && !m.empty()) model = std::string(m);
    }
    // Keeps the first card for each mail, so two searches finding the same mail show it once. The
    // card must hold a RichCard, since std::get throws on any other kind; the loop checks this
    // before calling.
    void add_mail_card(ChatAttachment card) {
        const auto& id = std::get<ChatAttachment::RichCard>(card.value).target_id;
        for (const auto& c : mail_cards)
            if (std::get<ChatAttachment::RichCard>(c.value).target_id == id) return;
        if (mail_cards.size() < kMaxMailCards) mail_cards.push_back(std::move(card));
    }
    // Two suggestions are the same when label and tool match; the arguments are not compared, so a
    // second one that differs only in its arguments is dropped. The limit spans the whole answer,
    // not one proposal.
    void add_suggestion(const ChatSuggestedAction& s) {
        for (const auto& a : suggestions) {
            const auto& held = std::get<ChatAttachment::SuggestedAction>(a.value);
            if (held.label == s.label && held.suggested_tool_call.tool == s.tool) return;
        }
        if (suggestions.size() < chat_detail::kMaxSuggestions)
            suggestions.push_back(
                ChatAttachment::SuggestedAction{s.label, core::ToolCallSpec{s.tool, s.args}});
    }
};

// What the answer says after a body-access request: the ask to approve, or why none was raised.
std::string body_access_notice(const core::ToolOutcome& outcome) {
    if (const auto* ok = std::get_if<core::ToolOutcome::Success>(&outcome.value)) {
        // The id is optional here: when askId is absent or not a string, the notice is still
        // written, with nothing between its brackets.
        const auto* id = ok->value.is_object() && ok->value.contains("askId") ? &ok->value["askId"] : nullptr;
        return fmt::format("已向你请求正文访问授权（{}）。授权后我再继续。",
                           id && id->is_string() ? id->get<std::string>() : std::string());
    }
    return fmt::format("正文访问授权请求失败：{}", std::get<core::ToolOutcome::Error>(outcome.value).message);
}

}  // namespace

// Returns the next free seq after the turns it stored. A planner that cannot be reached, or that
// answers badly, ends in stored turns and still returns a seq, while a failure to store a turn or
// to commit a tool call is returned as an error.
AppResult<uint32_t> ChatSteps::append_chat_response_turns(PelApp& app, std::string_view session_id,
                                                          uint32_t seq, std::string_view text,
                                                          const PelApp::ChatTurnCallback& progress) {
    if (auto shortcut = parse_explicit_chat_tool(text))
        return ChatSteps::append_chat_tool_or_confirmation_turn(app, session_id, seq, shortcut->first,
                                                                shortcut->second, progress);

    auto& store = *app.storage();
    PELLORA_APP_TRY(ctx, build_context(store, session_id, text));
    std::vector<json> messages = core::initial_chat_plan_messages(ctx);

    Working w;
    w.seq = seq;
    const std::string sid(session_id);

    // Stores and announces one turn, then moves w.seq past it. If 7 was proposed and the turn was
    // stored as 8, the next turn is proposed as 9.
    auto store_turn = [&](ChatRole role, ChatContent content,
                          std::optional<core::ChatTurnCost> cost) -> AppResult<void> {
        auto turn = ChatTurn::create(sid, w.seq, role, std::move(content)).with_cost(std::move(cost));
        PELLORA_APP_TRY(stored, ChatSteps::record_chat_turn(app, std::move(turn), progress));
        // Another writer (a replay from the tick) may have taken a seq meanwhile.
        w.seq = stored + 1;
        return {};
    };
    // Closes the answer with assistant text. Every run cited so far goes with it, whatever
    // attachments the caller chose.
    auto assistant = [&](std::string body, std::vector<ChatAttachment> attachments,
                         std::optional<core::ChatTurnCost> cost) -> AppResult<uint32_t> {
        if (auto r = store_turn(ChatRole::Assistant,
                                ChatContent::AssistantText{std::move(body), w.cited, std::move(attachments)},
                                std::move(cost));
            !r)
            return std::unexpected(r.error());
        return w.seq;
    };
    // Turns a planner error into two turns: a system turn with the short title, then assistant
    // text with the explanation. Neither carries a cost, and the text cites no runs, even if tools
    // ran earlier in the answer.
    auto failure_ending = [&](const AppError& error) -> AppResult<uint32_t> {
        auto [title, explanation] = chat_plan_failure_copy(error);
        if (auto r =
                store_turn(ChatRole::System, ChatContent::System{core::SystemMessageKind::PlanFailed, title},
                           std::nullopt);
            !r)
            return std::unexpected(r.error());
        if (auto r = store_turn(ChatRole::Assistant, ChatContent::AssistantText{explanation, {}, {}},
                                std::nullopt);
            !r)
            return std::unexpected(r.error());
        return w.seq;
    };

    for (uint32_t call = 0; call < core::kChatPlannerMaxCallsPerMessage; ++call) {
        // The route is chosen again for each call, so one answer may move between endpoints;
        // w.model still keeps the first name.
        auto route = app.ai_runtime()->select_route(core::HarnessTaskType::ChatPlanTurn);
        if (!route) return failure_ending(route.error());

        core::HarnessRequest request;
        request.event_id = fmt::format("chat:{}", sid);
        request.task_type = core::HarnessTaskType::ChatPlanTurn;
        request.access_level = core::HarnessAccessLevel::Metadata;
        // The hash covers the full conversation and the session. Since messages grows after each
        // step that runs tools, successive calls of one answer hash different inputs.
        request.input_hash =
            core::sha256_hex(core::write_value_text(json{{"messages", messages}, {"session_id", sid}}));
        request.output_schema = "pellora.chat_plan.v1";
        request.budget_ms = kPlanBudgetMs;

        const auto endpoint = route->endpoint;
        auto body = [&]() { return run_chat_plan_turn(endpoint, messages); };
        auto outcome =
            model_route::run_on_route(app.core().harness(), *app.ai_runtime(), request, *route, body);
        if (!outcome) return failure_ending(AppError(outcome.error()));
        // Must come before outcome->output is read: a reused run brings no output to go on with,
        // so the answer ends here instead.
        if (outcome->is_reused())
            return failure_ending(AppError::validation("对话规划命中幂等缓存，但没有可复用输出"));

        auto run = outcome->run;
        const auto& step = outcome->output->step;
        const std::string model_used = run.cost.model_used;
        // The lambda supplies estimated counts from the prompt and the step. If the step cannot be
        // written as JSON, its output is estimated at 1 token.
        model_route::apply_model_cost(run.cost, endpoint.provider, model_used, outcome->output->usage, [&] {
            auto step_text = core::to_json_text(step);
            return model_route::TokenEstimate{estimated_tokens(core::write_value_text(json(messages)), 1200),
                                              step_text ? estimated_tokens(*step_text, 80) : 1};
        });
        if (auto r = model_route::store_routed_run(store, *app.ai_runtime(), run, endpoint.tier); !r)
            return failure_ending(r.error());
        w.total_tokens += token_sum(run.cost);
        w.take_model(run.cost.model_used);
        w.snapshot = chat_cycle_cost(w.model, w.total_tokens);

        // A step without tool calls is the final answer. Suggested actions come before mail cards,
        // and missing content becomes an empty text.
        if (step.tool_calls.empty()) {
            std::vector<ChatAttachment> attachments = w.suggestions;
            attachments.insert(attachments.end(), w.mail_cards.begin(), w.mail_cards.end());
            return assistant(step.content.value_or(""), std::move(attachments), w.snapshot);
        }

        // The model's own message has to enter the conversation before the tool results, because
        // each result refers by id to a call made in it.
        messages.push_back(step.raw_message);
        // With 11 calls requested, 8 are run and the other 3 are answered as dropped after the
        // loop.
        const size_t run_count = std::min(step.tool_calls.size(), kMaxCallsPerStep);
        for (size_t i = 0; i < run_count; ++i) {
            const auto& tc = step.tool_calls[i];
            // Checked before the confirmation test, so a call with bad arguments is never held for
            // the user to approve. The first bad call ends the answer; calls run before it keep
            // their turns, and those after it are not run.
            if (auto v = validate_chat_tool_args(tc.tool, tc.args); !v)
                return assistant(fmt::format("我还缺少必要信息：{}", v.error().display()), w.mail_cards,
                                 w.snapshot);
            PELLORA_APP_TRY(descriptor,
                            chat_tool_descriptor(static_cast<uint8_t>(core::tool_number(tc.tool))));
            // Nothing is executed here. The tool and its arguments are held in a Pending turn,
            // which closes the answer, so the remaining calls of the step are not run either.
            if ((descriptor)->requires_confirmation) {
                ChatContent::Confirmation held;
                held.action_description = chat_confirmation_prompt(tc.tool, tc.args);
                held.pending_tool_call = {tc.tool, tc.args};
                held.decision = core::ConfirmationDecision::Pending;
                PELLORA_APP_CHECK(store_turn(ChatRole::Confirmation, std::move(held), std::nullopt));
                return w.seq;
            }

            // The call and the turns that tell of it (with the body-access notice, which closes the
            // answer) are stored together.
            auto turns_of = [&](const ChatToolExecution& exec) {
                std::vector<ChatTurn> turns;
                turns.push_back(ChatTurn::create(sid, w.seq, ChatRole::ToolCall,
                                                 ChatContent::ToolCall{tc.tool, tc.args, exec.run_id}));
                turns.push_back(ChatTurn::create(sid, w.seq + 1, ChatRole::ToolResult,
                                                 ChatContent::ToolResult{tc.tool, exec.run_id, exec.outcome}));
                if (tc.tool == ToolName::RequestBodyAccess)
                    turns.push_back(ChatTurn::create(
                        sid, w.seq + 2, ChatRole::System,
                        ChatContent::System{core::SystemMessageKind::NeedsBodyAccess,
                                            body_access_notice(exec.outcome)}));
                return turns;
            };
            // The turns are pushed only after the commit has succeeded, so a listener does not
            // hear of a call that was not stored. The seqs given by turns_of are proposals, and
            // the loop below reads back the stored ones: after turns stored at 5 and 6, w.seq is
            // 7.
            PELLORA_APP_TRY(call, ChatSteps::commit_chat_tool_call(app, sid, w.seq, tc.tool, tc.args, turns_of));
            for (const auto& t : call.turns) {
                if (progress) progress(ChatTurnDto::from(t));
                // Another writer (a replay from the tick) may have taken a seq meanwhile.
                w.seq = t.seq + 1;
            }
            const ChatToolExecution& exec = call.execution;
            // Failed outcomes are added as well, so the planner can react to the error in its next
            // call.
            messages.push_back(core::tool_result_message(tc.id, tc.tool, exec.outcome));
            // The notice stored with the call is already the closing turn, whether the request
            // succeeded or failed, so nothing more may be added.
            if (tc.tool == ToolName::RequestBodyAccess) return w.seq;

            w.take_model(exec.model);
            w.total_tokens += exec.total_tokens;
            w.cited.push_back(exec.run_id);

            const auto* ok = std::get_if<core::ToolOutcome::Success>(&exec.outcome.value);
            // A failed tool has already been counted and cited, but it has no result to take cards
            // or suggestions from.
            if (!ok) continue;
            for (auto& a : chat_tool_attachments(tc.tool, ok->value)) {
                const auto* card = std::get_if<ChatAttachment::RichCard>(&a.value);
                // Only mail cards are carried to the final answer; links, draft previews, other
                // cards and the suggestions that chat_tool_attachments builds are left out here.
                if (card && card->kind == core::RichCardKind::EmailSummary) w.add_mail_card(std::move(a));
            }
            if (tc.tool == ToolName::ProposeActions && ok->value.is_object() &&
                ok->value.contains("actions") && ok->value["actions"].is_array()) {
                size_t accepted = 0;
                for (const auto& item : ok->value["actions"]) {
                    // Counts readable items only, so an unreadable one takes no place. Of six
                    // readable actions the first four are offered to add_suggestion, and a
                    // duplicate among them still uses one of the four.
                    if (accepted == chat_detail::kMaxSuggestions) break;
                    if (auto s = read_suggested_action(item)) {
                        w.add_suggestion(*s);
                        ++accepted;
                    }
                }
            }
            if (tc.tool == ToolName::SearchEmails && ok->value.is_object() && ok->value.contains("events") &&
                ok->value["events"].is_array() && ok->value["events"].empty()) {
                // The first empty search lets the planner try other terms; the second one in the
                // same answer ends it, even if another search found mail in between. The cost is
                // computed anew because this step's tool tokens were added after w.snapshot was
                // taken.
                if (w.empty_search_seen)
                    return assistant(std::string(kSearchMiss), search_miss_suggested_actions(),
                                     chat_cycle_cost(w.model, w.total_tokens));
                w.empty_search_seen = true;
            }
        }
        if (step.tool_calls.size() > run_count) {
            // Every call of the step needs an answer in the conversation; the dropped ones say why.
            for (size_t i = run_count; i < step.tool_calls.size(); ++i) {
                const auto& tc = step.tool_calls[i];
                messages.push_back(core::tool_result_message(
                    tc.id, tc.tool,
                    core::ToolOutcome::Error{
                        "tool_call_dropped",
                        fmt::format("单步最多执行 {} 个工具调用，此调用未执行", kMaxCallsPerStep)}));
            }
            auto note =
                fmt::format("规划一次请求了 {} 个工具调用，只执行了前 {} 个，其余 {} 个已忽略。",
                            step.tool_calls.size(), kMaxCallsPerStep, step.tool_calls.size() - run_count);
            // This note does not end the answer: the loop goes on to the next planner call, which
            // sees the dropped calls as errors.
            if (auto r = store_turn(ChatRole::System,
                                    ChatContent::System{core::SystemMessageKind::ToolLimitReached, note},
                                    std::nullopt);
                !r)
                return std::unexpected(r.error());
        }
    }
    // Reached only when every allowed planner call asked for tools. The last step's tools have run
    // and their turns are stored, but no further call reads their results.
    if (auto r = store_turn(
            ChatRole::System,
            ChatContent::System{core::SystemMessageKind::ToolLimitReached, std::string(kLimitNotice)},
            std::nullopt);
        !r)
        return std::unexpected(r.error());
    return w.seq;
}

}  // namespace pellora::app
