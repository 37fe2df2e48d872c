// The AI pipeline commands: processing, harness runs, decisions, decision items, thread lines and the manual scan.
#include "command_support.hpp"

#include "dto/ai_runtime.hpp"
#include "dto/decisions.hpp"
#include "dto/memories.hpp"
#include "dto/snapshot.hpp"

namespace pellora::desktop {

// Builds the callback that forwards each progress record of an AI run to the page. It holds the
// sink as a raw pointer, so the sink must outlive every run that was given the callback. With a
// null sink the callback does nothing.
app::PelApp::AiProgressCallback emit_ai_progress_callback(EventSink* events) {
    return [events](const app::AiProgressDto& record) {
        if (events == nullptr) return;
        // Progress is best effort: a record that cannot be written as text is skipped, and a
        // failed emit is ignored. Neither stops the run, whose outcome travels in the command's
        // own reply.
        auto text = app::reply_text(record);
        if (!text) return;
        (void)events->emit("ai_progress", std::move(*text));
    };
}

}  // namespace pellora::desktop

namespace pellora::desktop::commands_detail {

namespace {

// Works in two steps: the id is read while the job is being prepared, so a bad one fails the
// command without queuing anything, and the AI run itself happens inside the returned job.
Prepared cmd_process_event_with_ai(const Call& call) {
    EventSink* events = call.ports.events;
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto id = arg<std::string>(call, "id");
        if (!id) return std::unexpected(id.error());
        // The job owns what it needs: the shared pointer keeps the app alive until the run ends,
        // and the id is a copy. It must not capture the call, which is only borrowed by reference
        // here.
        return BlockingJob([a, events, id = *id] {
            return from_result(a->process_event_with_ai_with_progress(id, emit_ai_progress_callback(events)));
        });
    });
}

// There is no argument to read, so the job is built from the app and the sink alone. The progress
// callback is created inside the job, as in cmd_process_event_with_ai.
Prepared cmd_process_unprocessed_with_ai(const Call& call) {
    EventSink* events = call.ports.events;
    return prepare(call, [events](std::shared_ptr<app::PelApp> a) -> Prepared {
        return BlockingJob([a, events] {
            return from_result(a->process_unprocessed_with_ai_with_progress(emit_ai_progress_callback(events)));
        });
    });
}

CommandReply cmd_first_scan_summary(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.first_scan_summary()); });
}

// Syncs and processes on the window thread, as the scan button expects.
CommandReply cmd_run_manual_scan(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.run_manual_scan()); });
}

CommandReply cmd_list_recent_harness_runs(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto limit = read_optional_arg<uint64_t>(call.name, "limit", call.payload);
    if (!limit) return std::unexpected(limit.error());
    // A missing limit becomes 20. An explicit 0 is not missing, so it is passed on as 0, and no
    // upper bound is applied here.
    return from_result((*state)->app->list_recent_harness_runs(limit->value_or(20)));
}

CommandReply cmd_event_harness_runs(const Call& call) {
    return with_arg<std::string>(call, "eventId", [](app::PelApp& a, const auto& id) { return a.event_harness_runs(id); });
}

CommandReply cmd_list_decisions(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto filter = read_optional_arg<std::string>(call.name, "filter", call.payload);
    if (!filter) return std::unexpected(filter.error());
    // The filter stays optional on its way to the app, which can therefore tell no filter from an
    // empty one.
    return from_result((*state)->app->list_decisions(*filter));
}

// "bodyBytes" cuts each body to that many bytes (0: none, for a re-read of what changed); without it the
// row comes whole.
CommandReply cmd_get_decision(const Call& call) {
    // Read ahead of the id because the lambda below needs the finished bound. As a result a
    // malformed "bodyBytes" is reported before a missing id.
    auto body_bytes = read_optional_arg<uint64_t>(call.name, "bodyBytes", call.payload);
    if (!body_bytes) return std::unexpected(body_bytes.error());
    std::optional<size_t> bound;
    // The test asks whether a number was given, not whether it is nonzero. So 0 sets a bound of 0,
    // 200 sets a bound of 200, and a missing argument leaves the bound empty. Testing the number
    // itself would turn a request for no body into one for the whole row.
    if (*body_bytes) bound = static_cast<size_t>(**body_bytes);
    return with_arg<std::string>(call, "id", [bound](app::PelApp& a, const auto& id) { return a.get_decision(id, bound); });
}

CommandReply cmd_list_decision_items(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_decision_items()); });
}

CommandReply cmd_list_decision_items_history(const Call& call) {
    return with_arg<app::DecisionItemHistoryQuery>(call, "query", [](app::PelApp& a, const auto& q) {
        return a.list_decision_items_history(q);
    });
}

// A search of one or two characters scans the store's rows, which takes seconds on a big mailbox: the
// page is read on the pool's short lane, beside the snapshot, never on the window thread.
Prepared cmd_list_decision_page(const Call& call) {
    // The short lane is not chosen here but by JobPlace::Short in this command's row of the table
    // below, so the two have to be kept together when the command is moved or copied.
    return blocking_with_arg<app::DecisionPageQuery>(call, "query",
                                                     [](app::PelApp& a, const auto& q) { return a.decision_page(q); });
}

// A store read that may scan for its search, as the mail page's: on the pool's short lane.
Prepared cmd_list_decision_item_page(const Call& call) {
    // The search and paging settings arrive as one query object, so a query that cannot be read
    // fails as a whole.
    return blocking_with_arg<app::DecisionItemPageQuery>(
        call, "query", [](app::PelApp& a, const auto& q) { return a.decision_item_page(q); });
}

// Builds the view of every listed line of the focus project for its search: on the pool's short lane.
Prepared cmd_list_thread_line_page(const Call& call) {
    return blocking_with_arg<app::ThreadLinePageQuery>(
        call, "query", [](app::PelApp& a, const auto& q) { return a.thread_line_page(q); });
}

CommandReply cmd_resolve_decision_item(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.resolve_decision_item(id); });
}

CommandReply cmd_dismiss_decision_item(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.dismiss_decision_item(id); });
}

// Both numbers are optional, but each is checked for being readable before the store is asked.
// Text in place of a number is an error, not a default.
CommandReply cmd_list_thread_lines(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto offset = read_optional_arg<uint64_t>(call.name, "offset", call.payload);
    if (!offset) return std::unexpected(offset.error());
    auto limit = read_optional_arg<uint64_t>(call.name, "limit", call.payload);
    if (!limit) return std::unexpected(limit.error());
    // A missing offset or limit is passed as 0, so the app cannot tell it from an explicit 0. A
    // call with only "limit" 50 asks for offset 0 and limit 50. This differs from
    // cmd_list_recent_harness_runs, which fills in 20.
    return from_result((*state)->app->list_thread_lines(offset->value_or(0), limit->value_or(0)));
}

// Refreshes all through one app call inside a pool job. The job shares ownership of the app, so it
// can outlast the call that started it.
Prepared cmd_refresh_thread_lines(const Call& call) {
    return prepare(call, [](std::shared_ptr<app::PelApp> a) -> Prepared {
        return BlockingJob([a] { return from_result(a->refresh_thread_lines()); });
    });
}

// Retrying a line is a pool job, unlike resolving or dismissing a decision item, which reply
// directly.
Prepared cmd_retry_thread_line(const Call& call) {
    return blocking_with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.retry_thread_line(id); });
}

CommandReply cmd_report_thread_line_feedback(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto id = read_arg<std::string>(call.name, "id", call.payload);
    if (!id) return std::unexpected(id.error());
    // The reason may be left out and then reaches the app as an empty optional, while one that
    // cannot be read fails the command before any feedback is stored.
    auto reason = read_optional_arg<std::string>(call.name, "reason", call.payload);
    if (!reason) return std::unexpected(reason.error());
    return from_result((*state)->app->report_thread_line_feedback(*id, *reason));
}

}  // namespace

// A row has one of two shapes. A function that returns its reply directly goes in the second slot.
// One that returns a prepared job goes in the third, with nullptr before it and a label after it.
// The three page reads also name JobPlace::Short, while the processing, refresh and retry jobs
// leave the place at its default.
std::vector<Entry> ai_command_entries() {
    return {
        {{"cmd_process_event_with_ai", B}, nullptr, cmd_process_event_with_ai, "AI 处理"},
        {{"cmd_process_unprocessed_with_ai", B}, nullptr, cmd_process_unprocessed_with_ai, "AI 批处理"},
        {{"cmd_first_scan_summary", W}, cmd_first_scan_summary},
        {{"cmd_run_manual_scan", W}, cmd_run_manual_scan},
        {{"cmd_list_recent_harness_runs", W}, cmd_list_recent_harness_runs},
        {{"cmd_event_harness_runs", W}, cmd_event_harness_runs},
        {{"cmd_list_decisions", W}, cmd_list_decisions},
        {{"cmd_get_decision", W}, cmd_get_decision},
        {{"cmd_list_decision_page", B}, nullptr, cmd_list_decision_page, "邮件列表", JobPlace::Short},
        {{"cmd_list_decision_items", W}, cmd_list_decision_items},
        {{"cmd_list_decision_items_history", W}, cmd_list_decision_items_history},
        {{"cmd_list_decision_item_page", B}, nullptr, cmd_list_decision_item_page, "决断列表", JobPlace::Short},
        {{"cmd_resolve_decision_item", W}, cmd_resolve_decision_item},
        {{"cmd_dismiss_decision_item", W}, cmd_dismiss_decision_item},
        {{"cmd_list_thread_lines", W}, cmd_list_thread_lines},
        {{"cmd_list_thread_line_page", B}, nullptr, cmd_list_thread_line_page, "主线列表", JobPlace::Short},
        {{"cmd_refresh_thread_lines", B}, nullptr, cmd_refresh_thread_lines, "主线刷新"},
        {{"cmd_retry_thread_line", B}, nullptr, cmd_retry_thread_line, "主线重试"},
        {{"cmd_report_thread_line_feedback", W}, cmd_report_thread_line_feedback},
    };
}

}  // namespace pellora::desktop::commands_detail
