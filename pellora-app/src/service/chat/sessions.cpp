// PelChat sessions: one message in (find or open the session, close its open confirmations, store the
// user's turn, answer), the session listings, archiving, and the one write path of every later turn.
#include <fmt/format.h>

#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatSession;
using core::ChatTurn;

namespace {

// Stored by note_cut_off_answers as an Assistant turn, a role answer_cut_off does not count, so
// the next start-up does not add the notice a second time.
constexpr std::string_view kCutOffAnswer = "上一条消息的回答被中断了（程序在回答时退出）。请查看相关记录后再决定是否重新发送。";

// The session's mutex in `table`, made on first use; sessions are few.
std::shared_ptr<std::mutex> session_mutex(Locked<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>>& table,
                                          std::string_view session_id) {
    // Lookup and insertion share one write call, so two callers that meet on a new session get the
    // same mutex. The caller leaves with its own shared_ptr and waits on the session's mutex
    // outside the table, which stays open to other sessions.
    return table.write([&](auto& locks) {
        auto it = locks.find(session_id);
        if (it == locks.end())
            it = locks.emplace(std::string(session_id), std::make_shared<std::mutex>()).first;
        return it->second;
    });
}

// Whether a session ending on this turn was cut off in the middle of an answer.
bool answer_cut_off(const ChatTurn& last) {
    switch (last.role) {
        case core::ChatRole::User:
        case core::ChatRole::ToolCall:
        case core::ChatRole::ToolResult:
            return true;
        case core::ChatRole::Confirmation: {
            // A pending confirmation is waiting for the user and a rejected one is finished, so
            // neither counts as cut off. Only an accepted one promises a tool run; a missing
            // decision is not accepted either.
            const auto* held = std::get_if<core::ChatContent::Confirmation>(&last.content.value);
            return held && held->decision == core::ConfirmationDecision::Accepted;
        }
        default:
            return false;
    }
}

}  // namespace

// The caller must keep the returned pointer for as long as its guard holds the mutex.
std::shared_ptr<std::mutex> ChatSteps::chat_session_lock(PelApp& app, std::string_view session_id) {
    return session_mutex(app.chat_session_locks_, session_id);
}

// A table apart from the session locks: send_chat_message_with_progress holds the session lock
// while record_chat_turn takes this one, and a std::mutex taken twice by one thread would
// deadlock.
std::shared_ptr<std::mutex> ChatSteps::chat_turn_lock(PelApp& app, std::string_view session_id) {
    return session_mutex(app.chat_turn_locks_, session_id);
}

namespace chat_detail {

// Scans the stored listing for the id; an id that is not in it is a not_found error, not an empty
// result.
AppResult<ChatSession> find_session(core::CoreStorage& store, std::string_view id) {
    PELLORA_APP_TRY(sessions, store.list_chat_sessions(std::nullopt));
    for (auto& s : sessions)
        if (s.id == id) return std::move(s);
    return std::unexpected(AppError::not_found(fmt::format("chat session {}", id)));
}

// Takes the highest seq rather than the count, so gaps do no harm: turns 1, 2 and 5 give 6, and a
// session without turns gives 1. The number is only reliable while the caller holds the turn lock.
AppResult<uint32_t> next_seq(core::CoreStorage& store, std::string_view session_id) {
    PELLORA_APP_TRY(turns, store.list_chat_turns(session_id));
    uint32_t high = 0;
    for (const auto& t : turns) high = std::max(high, t.seq);
    return high + 1;
}

AppResult<ChatMessageResponseDto> transcript(core::CoreStorage& store, const ChatSession& session) {
    PELLORA_APP_TRY(turns, store.list_chat_turns(session.id));
    ChatMessageResponseDto out;
    out.session = ChatSessionDto::from(session);
    for (const auto& t : turns) out.turns.push_back(ChatTurnDto::from(t));
    return out;
}

}  // namespace chat_detail

AppResult<ChatMessageResponseDto> PelApp::send_chat_message_with_progress(
    const ChatMessageRequestDto& request, const ChatTurnCallback& progress) {
    // Checked before a session is looked up or opened, so a refused text leaves no new session
    // behind.
    PELLORA_APP_TRY(text, util::required(request.text, "消息"));
    auto& store = *storage();

    ChatSession session;
    // A blank id counts as none and falls through to the active session, or to a new one titled
    // from this message.
    if (request.session_id && !core::text::is_blank(*request.session_id)) {
        PELLORA_APP_TRY(found, chat_detail::find_session(store, *request.session_id));
        session = std::move(found);
    } else {
        PELLORA_APP_TRY(active, store.get_active_chat_session());
        if (active) {
            session = std::move(*active);
        } else {
            session = ChatSession::active(chat_title_from(text));
            PELLORA_APP_CHECK(store.upsert_chat_session(session));
        }
    }
    if (session.status == core::ChatSessionStatus::Archived)
        return std::unexpected(AppError::validation("归档对话不能继续追加消息"));

    // A second message, or a confirmation answer, waits for the one still running in this session.
    auto lock_handle = ChatSteps::chat_session_lock(*this, session.id);
    std::lock_guard guard(*lock_handle);

    // A session opened above has its title already; this fills in a stored one that was found
    // without.
    if (!session.title) {
        session.title = chat_title_from(text);
        PELLORA_APP_CHECK(store.upsert_chat_session(session));
    }
    // Runs before the user's turn is stored, so no older confirmation is still open once the new
    // message stands in the session.
    PELLORA_APP_CHECK(ChatSteps::supersede_pending_chat_confirmations(*this, session.id));
    // The 0 is a placeholder that record_chat_turn replaces with the real seq. No callback is
    // passed, so progress does not report the user's own turn.
    auto seq = ChatSteps::record_chat_turn(
        *this, ChatTurn::create(session.id, 0, core::ChatRole::User, core::ChatContent::UserText{text}),
        nullptr);
    if (!seq) return std::unexpected(seq.error());

    // The user's turn is stored by now, so an error from here on returns without the transcript
    // but leaves that turn in the session.
    PELLORA_APP_CHECK(ChatSteps::append_chat_response_turns(*this, session.id, *seq + 1, text, progress));

    PELLORA_APP_TRY(active, store.get_active_chat_session());
    if (!active) return std::unexpected(AppError::not_found("active chat session"));
    return chat_detail::transcript(store, *active);
}

// Having no active session is a success with an empty optional; an error means the storage call
// failed.
AppResult<std::optional<ChatSessionDto>> PelApp::active_chat_session() {
    PELLORA_APP_TRY(active, storage()->get_active_chat_session());
    if (!active) return std::optional<ChatSessionDto>{};
    return std::optional<ChatSessionDto>(ChatSessionDto::from(*active));
}

AppResult<std::vector<ChatSessionDto>> PelApp::list_chat_sessions() {
    PELLORA_APP_TRY(sessions, storage()->list_chat_sessions(std::nullopt));
    std::vector<ChatSessionDto> out;
    for (const auto& s : sessions) out.push_back(ChatSessionDto::from(s));
    return out;
}

AppResult<std::vector<ChatTurnDto>> PelApp::list_chat_turns(std::string_view session_id) {
    PELLORA_APP_TRY(turns, storage()->list_chat_turns(session_id));
    std::vector<ChatTurnDto> out;
    for (const auto& t : turns) out.push_back(ChatTurnDto::from(t));
    return out;
}

AppResult<std::optional<ChatSessionDto>> PelApp::archive_active_chat_session() {
    auto& store = *storage();
    PELLORA_APP_TRY(active, store.get_active_chat_session());
    if (!active) return std::optional<ChatSessionDto>{};
    auto session = std::move(*active);
    session.archive();
    PELLORA_APP_CHECK(store.upsert_chat_session(session));
    return std::optional<ChatSessionDto>(ChatSessionDto::from(session));
}

AppResult<uint32_t> ChatSteps::record_chat_turn(PelApp& app, ChatTurn turn,
                                                const PelApp::ChatTurnCallback& progress) {
    {
        // The lock spans both the reading of the highest seq and the insert. The block ends before
        // progress is called, so a callback that records another turn in this session does not
        // block on the same mutex.
        auto lock_handle = ChatSteps::chat_turn_lock(app, turn.session_id);
        std::lock_guard guard(*lock_handle);
        PELLORA_APP_TRY(seq, chat_detail::next_seq(*app.storage(), turn.session_id));
        turn.seq = seq;
        PELLORA_APP_CHECK(app.storage()->insert_chat_turn(turn));
    }
    if (progress) progress(ChatTurnDto::from(turn));
    return turn.seq;
}

AppResult<void> ChatSteps::supersede_pending_chat_confirmations(PelApp& app, std::string_view session_id) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(turns, store.list_chat_turns(session_id));
    for (auto& turn : turns) {
        auto* held = std::get_if<core::ChatContent::Confirmation>(&turn.content.value);
        // A confirmation stored without a decision counts as pending. Those already accepted or
        // rejected are skipped and keep their decision and time.
        if (!held || held->decision.value_or(core::ConfirmationDecision::Pending) !=
                         core::ConfirmationDecision::Pending)
            continue;
        held->decision = core::ConfirmationDecision::Rejected;
        held->decided_at = core::time::now();
        // Each turn is saved on its own. If a save fails, the earlier ones stay rejected, and a
        // repeated call passes over them.
        PELLORA_APP_CHECK(store.update_chat_turn(turn));
    }
    return {};
}

AppResult<uint64_t> ChatSteps::note_cut_off_answers(PelApp& app) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(sessions, store.list_chat_sessions(std::nullopt));
    uint64_t noted = 0;
    for (const auto& session : sessions) {
        // An error ends the whole pass: notices already stored stay, but their count is not
        // returned.
        PELLORA_APP_TRY(turns, store.list_chat_turns(session.id));
        // Turns come in their order: a session whose last turn is the user's never got its answer, one
        // that ends on a tool's call or result was cut before the answer's closing turn, and one that ends
        // on an accepted confirmation was cut while its tool ran or before the turns that tell of it.
        if (turns.empty() || !answer_cut_off(turns.back())) continue;
        PELLORA_APP_CHECK(ChatSteps::record_chat_turn(
            app,
            ChatTurn::create(session.id, 0, core::ChatRole::Assistant,
                             core::ChatContent::AssistantText{std::string(kCutOffAnswer), {}, {}}),
            nullptr));
        ++noted;
    }
    return noted;
}

}  // namespace pellora::app
