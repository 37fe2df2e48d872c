// A chat's thread rescan that had to wait for mail still in AI processing: the follow-up wakeup, and the
// replay of its result into the session that asked (or an ask, when that session was archived).
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_ask.hpp"
#include "chat.hpp"
#include "service/agent/steps.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {

namespace {

// Upper bound on the thread line cards attached to one replayed turn; a shorter list attaches what
// it has.
constexpr size_t kReplayCards = 5;
constexpr std::string_view kFailedPrefix = "你刚才让我刷新主线，但补充综合这次失败了：";
constexpr std::string_view kFailedSuffix = "。可以在主线屏点「重新综合」再试一次。";

// Counts UTF-8 code points, not bytes: continuation bytes have the bit form 10xxxxxx and are
// passed over, so "主线", six bytes long, counts as 2.
size_t char_count(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The error cut so that the whole text stays within an ask question's length.
std::string failure_text(std::string_view error, bool for_ask) {
    std::string shown(error);
    if (for_ask) {
        const size_t fixed = char_count(kFailedPrefix) + char_count(kFailedSuffix);
        // The comparison comes before the subtraction because size_t would wrap round to a huge
        // room. The prefix counts 21 characters and the suffix 19, so if the limit were 200, room
        // would be 157: an error of up to 160 characters stays whole and a longer one is cut to
        // 157, with three characters held back.
        const size_t room = core::AgentAsk::kMaxQuestionChars > fixed + 3 ? core::AgentAsk::kMaxQuestionChars - fixed - 3 : 0;
        if (char_count(shown) > room + 3) shown = core::truncate_chars(shown, room);
    }
    return fmt::format("{}{}{}", kFailedPrefix, shown, kFailedSuffix);
}

}  // namespace

AppResult<bool> PipelineSteps::ensure_session_thread_rescan_followup(PelApp& app,
                                                                     std::string_view session_id) {
    // The wakeup kind is Global, so the session is told apart only by this target text; the
    // pending lookup and the new wakeup must use the same string.
    const std::string target = fmt::format("chat:{}", session_id);
    PELLORA_APP_TRY(pending, app.storage()->list_agent_wakeups_for_target(
                                 core::WakeupTargetKind::Global, target, core::WakeupStatus::Pending));
    // Other kinds of wakeup may wait on the same target; only a pending rescan makes a second one
    // needless.
    for (const auto& w : pending)
        if (w.kind == core::WakeupKind::ThreadRescan) return false;
    auto wakeup = core::AgentWakeup::deterministic(core::WakeupKind::ThreadRescan, core::WakeupTargetKind::Global,
                                                   target, core::time::now(),
                                                   "chat-triggered thread rescan follow-up (pending mail)", 0)
                      .with_origin_session(session_id);
    auto stored = AgentSteps::ensure_wakeups(app, {std::move(wakeup)});
    if (!stored) return std::unexpected(stored.error());
    // True means a new wakeup was stored; false means the rescan was already waiting or nothing
    // was added.
    return *stored > 0;
}

AppResult<void> PipelineSteps::replay_thread_rescan_to_session(
    PelApp& app, std::string_view session_id, std::string_view wakeup_id,
    const std::expected<ThreadRefreshSummaryDto, std::string>& outcome) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(sessions, store.list_chat_sessions(std::nullopt));
    // Points into the sessions vector, which must stay alive and unchanged until the last use of
    // the pointer.
    const core::ChatSession* session = nullptr;
    for (const auto& s : sessions)
        if (s.id == session_id) session = &s;
    // With the session gone there is nobody to tell, so the replay ends as a success, with no
    // turn, ask or audit entry.
    if (session == nullptr) return {};
    const bool archived = session->status == core::ChatSessionStatus::Archived;

    std::string text;
    std::vector<core::ChatAttachment> cards;
    if (outcome) {
        text = fmt::format("你刚才让我刷新主线时还有邮件在 AI 处理中，现在处理完了：新增/更新 {} 条、暂无主线 {} 组、失败 {} 条。",
                           outcome->succeeded_count, outcome->no_thread_line_count, outcome->failed_count);
        PELLORA_APP_TRY(lines, store.list_thread_lines(core::ThreadLineState::Active));
        for (size_t i = 0; i < lines.size() && i < kReplayCards; ++i)
            cards.emplace_back(core::ChatAttachment::RichCard{core::RichCardKind::ThreadLine, (lines)[i].id,
                                                              (lines)[i].title});
    } else {
        // Only the ask has a length limit, so an open session gets the error uncut.
        text = failure_text(outcome.error(), archived);
    }

    if (archived) {
        // An archived session gets no new turn; the ask carries the text without cards and names
        // the wakeup as its origin.
        auto ask = core::AgentAsk::create(core::AskKind::Nudge, core::AskUrgency::Today, text, {}, {},
                                          core::AskOrigin{core::AskOrigin::Wakeup{std::string(wakeup_id)}}, std::nullopt);
        if (!ask) return std::unexpected(AppError(ask.error()));
        PELLORA_APP_CHECK(AgentSteps::save_new_agent_ask(app, std::move(*ask)));
    } else {
        // Through the session's one write path: an answer running in the session meanwhile keeps its turns.
        core::ChatContent content{core::ChatContent::AssistantText{text, {}, std::move(cards)}};
        auto turn = core::ChatTurn::create(std::string(session_id), 0, core::ChatRole::Assistant, std::move(content));
        PELLORA_APP_CHECK(ChatSteps::record_chat_turn(app, std::move(turn), nullptr));
    }
    // Written last, after either route, so a failed save leaves no entry claiming that a result
    // was delivered.
    return PelApp::append_audit(store, "note", "PelChat异步回投",
                                fmt::format("主线刷新结果已回投会话 {}", session_id), "chat-async-replay");
}

}  // namespace pellora::app
