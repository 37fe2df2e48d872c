// The agent commands: the bubble actions, agent asks and memory items and candidates.
#include "command_support.hpp"
#include "dto/agent_asks.hpp"
#include "dto/memories.hpp"

namespace pellora::desktop::commands_detail {

namespace {

// ---- bubble window

CommandReply cmd_bubble_action(const Call& call) {
    // A failed state lookup ends the command before any argument is read, so with both a missing
    // state and a bad argument the page hears about the state.
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto bubble_id = arg<std::string>(call, "bubbleId");
    if (!bubble_id) return std::unexpected(bubble_id.error());
    auto action = arg<std::string>(call, "action");
    if (!action) return std::unexpected(action.error());
    // The action text goes on exactly as the page sent it, so accepting or refusing a given action
    // is up to record_bubble_action.
    return from_result((*state)->app->record_bubble_action(*bubble_id, *action));
}

// Records the bubble as opened, brings the main window up, stops the tray blinking and tells the page
// what to open. A failed record leaves the window as it was and sends nothing.
CommandReply focus_from_bubble(const Call& call, std::string_view key, std::string_view event,
                               std::string_view payload_key) {
    // The state, the bubble id and the target are all read before the first side effect. A call
    // with a bad target therefore leaves no "opened" record and does not raise the window.
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto bubble_id = arg<std::string>(call, "bubbleId");
    if (!bubble_id) return std::unexpected(bubble_id.error());
    auto target = arg<std::string>(call, key);
    if (!target) return std::unexpected(target.error());
    if (auto recorded = (*state)->app->record_bubble_action(*bubble_id, "opened"); !recorded)
        return std::unexpected(err(recorded.error()));
    // The window port, the blinker and the event port may each be null. A null one skips just its
    // own step, and the command can still succeed without it.
    if (call.ports.windows != nullptr) call.ports.windows->show_main_window();
    if ((*state)->blinker) (*state)->blinker->set_active(false);
    if (call.ports.events != nullptr) {
        // The page sends one key and receives another. For cmd_bubble_focus_event, an argument
        // "eventId" of "e1" goes out as {"event_id":"e1"}.
        nlohmann::json payload = {{std::string(payload_key), *target}};
        // By this point the record is stored, the window raised and the blinking stopped, and none
        // of that is undone. An error from here means only that the page was not told what to
        // open.
        if (auto emitted = call.ports.events->emit(event, payload.dump()); !emitted)
            return std::unexpected(emitted.error());
    }
    return null_reply();
}

// The argument key, event name and payload key form one contract with the page, so changing any of
// them needs the matching change there.
CommandReply cmd_bubble_focus_event(const Call& call) {
    return focus_from_bubble(call, "eventId", "bubble_focus_event", "event_id");
}

// Takes the same path as cmd_bubble_focus_event, with the ask's keys and its own event name.
CommandReply cmd_bubble_open_ask(const Call& call) {
    return focus_from_bubble(call, "askId", "bubble_focus_ask", "ask_id");
}

// ---- agent asks

CommandReply cmd_list_agent_asks(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_agent_asks()); });
}

// Needs several arguments, so it reads them one by one and stops at the first bad one. Nothing is
// answered until all four have been read.
CommandReply cmd_answer_agent_ask(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto id = arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    auto option_key = arg<std::string>(call, "optionKey");
    if (!option_key) return std::unexpected(option_key.error());
    // Two layers are in play: the outer result fails on an unreadable note, while the inner
    // optional is empty when none was given. That optional is passed on as it is, so a missing
    // note is not turned into empty text.
    auto note = read_optional_arg<std::string>(call.name, "note", call.payload);
    if (!note) return std::unexpected(note.error());
    auto answered_via = arg<std::string>(call, "answeredVia");
    if (!answered_via) return std::unexpected(answered_via.error());
    return from_result((*state)->app->answer_agent_ask(*id, *option_key, *note, *answered_via));
}

CommandReply cmd_dismiss_agent_ask(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const std::string& id) { return a.dismiss_agent_ask(id); });
}

// ---- memory

CommandReply cmd_add_memory_note(const Call& call) {
    return with_arg<app::MemoryDraftDto>(call, "draft",
                                         [](app::PelApp& a, const app::MemoryDraftDto& d) { return a.add_memory_note(d); });
}

CommandReply cmd_archive_memory_item(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const std::string& id) { return a.archive_memory_item(id); });
}

CommandReply cmd_list_pending_memory_candidates(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_pending_memory_candidates()); });
}

CommandReply cmd_approve_memory_candidate(const Call& call) {
    return with_arg<std::string>(call, "candidateId",
                                 [](app::PelApp& a, const std::string& id) { return a.approve_memory_candidate(id); });
}

CommandReply cmd_reject_memory_candidate(const Call& call) {
    return with_arg<std::string>(call, "candidateId",
                                 [](app::PelApp& a, const std::string& id) { return a.reject_memory_candidate(id); });
}

}  // namespace

// The handlers sit in an unnamed namespace, so these rows are the way out of this file for them. A
// new command needs both its function and a row here, under the exact name the page calls.
std::vector<Entry> agent_command_entries() {
    return {
        {{"cmd_bubble_action", W}, cmd_bubble_action},
        {{"cmd_bubble_focus_event", W}, cmd_bubble_focus_event},
        {{"cmd_bubble_open_ask", W}, cmd_bubble_open_ask},
        {{"cmd_list_agent_asks", W}, cmd_list_agent_asks},
        {{"cmd_answer_agent_ask", W}, cmd_answer_agent_ask},
        {{"cmd_dismiss_agent_ask", W}, cmd_dismiss_agent_ask},
        {{"cmd_add_memory_note", W}, cmd_add_memory_note},
        {{"cmd_archive_memory_item", W}, cmd_archive_memory_item},
        {{"cmd_list_pending_memory_candidates", W}, cmd_list_pending_memory_candidates},
        {{"cmd_approve_memory_candidate", W}, cmd_approve_memory_candidate},
        {{"cmd_reject_memory_candidate", W}, cmd_reject_memory_candidate},
    };
}

}  // namespace pellora::desktop::commands_detail
