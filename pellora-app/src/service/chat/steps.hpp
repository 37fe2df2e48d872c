// PelChat's steps: the one write path of a session's turns, which the thread rescan replay uses too,
// and the planner loop, tool execution and session locks its own sources share. PelApp befriends the
// struct, so a step reaches the service's state through the `app` it is given.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "service/agent/rule_authoring.hpp"
#include "service/agent/steps.hpp"
#include "service/chat/costs.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

// What a tool asks of the model before any of its writes, made before the batch that stores those
// writes with the call's turns, so that no model call runs while the batch holds the store.
struct ChatToolPrep {
    // create_assignment with a sentence: the model's parse, or why it failed.
    std::optional<AppResult<ParsedAssignmentCandidate>> assignment;
    // propose_rule: the model's parse of the sentence.
    std::optional<AppResult<ParsedRuleCandidateRun>> rule;
    // draft_reply: the composed reply (its thread's headers read from the server too).
    std::optional<AppResult<ComposedReplyDraft>> reply;
};

// One tool call and the turns that tell of it, as they were stored (with their seqs).
struct CommittedChatToolCall {
    ChatToolExecution execution;
    std::vector<core::ChatTurn> turns;
};

struct ChatSteps {
    // The one write path of a session's turns: under the session's turn lock the turn gets the next seq
    // (the highest stored plus 1) and is stored, so writers that meet in one session (an answer and a
    // replay from the tick) never take the same seq. Then hands it to `progress`, when given; nothing is
    // handed over when storing fails. The seq the turn was stored with.
    static AppResult<uint32_t> record_chat_turn(PelApp& app, core::ChatTurn turn,
                                                const PelApp::ChatTurnCallback& progress);
    // Every pending confirmation of the session becomes rejected.
    static AppResult<void> supersede_pending_chat_confirmations(PelApp& app, std::string_view session_id);
    // Start-up: each session whose last turn is a user's message, a tool's call or result, or an accepted
    // confirmation (the answer was cut off by a crash or a kill), gets a notice saying so; how many.
    static AppResult<uint64_t> note_cut_off_answers(PelApp& app);
    // The answer to one stored user message: a shortcut or the planner loop (chat/planner_loop.cpp); the
    // next free seq.
    static AppResult<uint32_t> append_chat_response_turns(PelApp& app, std::string_view session_id,
                                                          uint32_t seq, std::string_view text,
                                                          const PelApp::ChatTurnCallback& progress);
    // Execution (chat/execution.cpp).
    static AppResult<ChatToolExecution> execute_chat_tool_call(PelApp& app, std::string_view session_id,
                                                               uint32_t seq, core::ToolName tool,
                                                               nlohmann::json args);
    // The turns that tell of an executed call, their seqs given when they are stored.
    using ChatTurnsOf = std::function<std::vector<core::ChatTurn>(const ChatToolExecution&)>;
    // Runs the call at `seq` (or finds it answered already, as execute_chat_tool_call does) and stores the
    // turns `turns_of` gives for it in one write batch. A tool that only writes a few records, once the
    // model has answered, writes them in that batch too: a crash leaves the tool's records and the turns
    // that tell of them, or neither. Nothing is handed to a progress callback here.
    static AppResult<CommittedChatToolCall> commit_chat_tool_call(PelApp& app, std::string_view session_id,
                                                                  uint32_t seq, core::ToolName tool,
                                                                  const nlohmann::json& args,
                                                                  const ChatTurnsOf& turns_of);
    static AppResult<uint32_t> append_chat_tool_execution_turns(PelApp& app, std::string_view session_id,
                                                                uint32_t seq, core::ToolName tool,
                                                                const nlohmann::json& args,
                                                                const PelApp::ChatTurnCallback& progress);
    static AppResult<uint32_t> append_chat_tool_or_confirmation_turn(
        PelApp& app, std::string_view session_id, uint32_t seq, core::ToolName tool,
        const nlohmann::json& args, const PelApp::ChatTurnCallback& progress);
    // The tools (chat_tools_*.cpp): every failure becomes the error outcome.
    static core::ToolOutcome execute_chat_tool(PelApp& app, std::string_view session_id, core::ToolName tool,
                                               const nlohmann::json& args, std::string_view run_id,
                                               const ChatToolPrep* prep = nullptr);
    // The model's part of a call, when its tool has one that can run ahead of its writes.
    static ChatToolPrep prepare_chat_tool(PelApp& app, core::ToolName tool, const nlohmann::json& args);
    // One of the whitelisted user settings, saved and audited.
    static AppResult<void> update_user_preference_from_chat(PelApp& app, std::string_view field,
                                                            const nlohmann::json& value);
    // One chat operation per session at a time: the lock of each session that has run one.
    static std::shared_ptr<std::mutex> chat_session_lock(PelApp& app, std::string_view session_id);
    // Held only to give a turn its seq and store it (`record_chat_turn`), never across a model call.
    static std::shared_ptr<std::mutex> chat_turn_lock(PelApp& app, std::string_view session_id);
    // The tool handlers by group: the readers, those that start work or author records, those that
    // change or remove records (confirmed first), and the drafts, body access and suggestions.
    static AppResult<nlohmann::json> chat_tool_query(PelApp& app, std::string_view session_id,
                                                     core::ToolName tool, const nlohmann::json& args);
    static AppResult<nlohmann::json> chat_tool_authoring(PelApp& app, std::string_view session_id,
                                                         core::ToolName tool, const nlohmann::json& args,
                                                         std::string_view run_id, const ChatToolPrep* prep);
    static AppResult<nlohmann::json> chat_tool_change(PelApp& app, core::ToolName tool,
                                                      const nlohmann::json& args);
    static AppResult<nlohmann::json> chat_tool_prepare(PelApp& app, std::string_view session_id,
                                                       core::ToolName tool, const nlohmann::json& args,
                                                       std::string_view run_id, const ChatToolPrep* prep);
};

}  // namespace pellora::app
