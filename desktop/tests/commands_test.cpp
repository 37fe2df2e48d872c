// The command router over a real service on an in-memory store: names, argument errors, replies.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "dto/settings.hpp"
#include "dto/snapshot.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// Gives these tests their own suite name. The router, the service state and the recording ports
// come from the fixture.
class ShellCommands : public RouterFixture {};

// A settings update the service accepts: the fifteen required keys, AI off so no key is needed.
json valid_update() {
    // Each caller gets its own object and then breaks one or two keys, so a refusal can be traced
    // to the key that was changed.
    return json{{"email", "me@example.com"},
                {"imapHost", "imap.example.com"},
                {"imapPort", 993},
                {"pollSeconds", 120},
                {"aiProvider", "openai_compatible"},
                {"aiBaseUrl", "https://api.example.com/v1"},
                {"aiModel", "m-fast"},
                {"aiVisionProvider", "openai_compatible"},
                {"aiVisionBaseUrl", "https://api.example.com/v1"},
                {"aiVisionModel", "m-vision"},
                {"aiEnabled", false},
                {"imageRecognitionEnabled", false},
                {"cloudOn", false},
                {"scanWindowDays", 7},
                {"privacyLevel", "standard"}};
}

using testing::as_json;

TEST_F(ShellCommands, EveryCommandAnswersByItsExactName) {
    for (const auto& info : CommandRouter::commands()) {
        SCOPED_TRACE(std::string(info.name));
        // Called without arguments, so the reply may well be an error. What counts is that the
        // name was recognised.
        EXPECT_TRUE(call(info.name).handled);
        EXPECT_EQ(CommandRouter::thread_class(info.name), info.thread_class);
    }
    // Near misses: another case, a blank before or after, no prefix, the prefix alone and no text.
    // Names are compared as they stand, without trimming or folding, and an unknown name has no
    // thread class either.
    for (std::string name : {"cmd_Settings", "cmd_settings ", " cmd_settings", "settings", "cmd_", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(name).handled);
        EXPECT_FALSE(CommandRouter::thread_class(name).has_value());
    }
    EXPECT_EQ(CommandRouter::not_found_text("cmd_Snapshot"), "Command cmd_Snapshot not found");
}

// The whole index: these 100 names, each on its thread.
TEST_F(ShellCommands, TheIndexHoldsEveryCommandOnItsThread) {
    constexpr auto W = ThreadClass::Window;
    constexpr auto B = ThreadClass::Blocking;
    constexpr auto A = ThreadClass::Async;
    // Written out by hand and not taken from the router, so a command that is renamed or moved to
    // another thread fails here until this table is changed too.
    const std::vector<std::pair<std::string_view, ThreadClass>> index = {
        {"cmd_bubble_action", W},
        {"cmd_bubble_focus_event", W},
        {"cmd_bubble_open_ask", W},
        {"cmd_set_bubble_window_state", W},
        {"cmd_open_external_url", W},
        {"cmd_open_devtools", W},
        {"cmd_active_chat_session", W},
        {"cmd_list_chat_sessions", W},
        {"cmd_list_chat_turns", W},
        {"cmd_archive_active_chat_session", W},
        {"cmd_send_chat_message", B},
        {"cmd_respond_chat_confirmation", B},
        {"cmd_run_chat_suggested_action", B},
        {"cmd_snapshot", B},
        {"cmd_first_scan_summary", W},
        {"cmd_run_manual_scan", W},
        {"cmd_sync_all_mailboxes", B},
        {"cmd_sync_mailbox_account", B},
        {"cmd_sync_mailbox_since", B},
        {"cmd_refetch_mailbox_bodies", B},
        {"cmd_add_mailbox_account", W},
        {"cmd_update_mailbox_account", W},
        {"cmd_delete_mailbox_account", W},
        {"cmd_toggle_mailbox_account", W},
        {"cmd_clear_mailbox_cache", W},
        {"cmd_reveal_event_body", B},
        {"cmd_fetch_attachment", B},
        {"cmd_save_attachment", B},
        {"cmd_generate_reply_draft", B},
        {"cmd_save_outgoing_draft", W},
        {"cmd_send_outgoing_message", B},
        {"cmd_list_outgoing_messages", W},
        {"cmd_get_outgoing_message", W},
        {"cmd_delete_outgoing_message", W},
        {"cmd_list_agent_asks", W},
        {"cmd_answer_agent_ask", W},
        {"cmd_dismiss_agent_ask", W},
        {"cmd_list_user_assignments", W},
        {"cmd_save_user_assignment", W},
        {"cmd_review_user_assignment", B},
        {"cmd_list_assignment_candidates", W},
        {"cmd_create_assignment_candidate", W},
        {"cmd_parse_assignment_candidate", B},
        {"cmd_approve_assignment_candidate", W},
        {"cmd_reject_assignment_candidate", W},
        {"cmd_list_focus_projects", W},
        {"cmd_save_focus_project", W},
        {"cmd_archive_focus_project", W},
        {"cmd_add_memory_note", W},
        {"cmd_archive_memory_item", W},
        {"cmd_list_pending_memory_candidates", W},
        {"cmd_approve_memory_candidate", W},
        {"cmd_reject_memory_candidate", W},
        {"cmd_add_rule", W},
        {"cmd_import_rules", W},
        {"cmd_toggle_rule", W},
        {"cmd_list_rule_groups", W},
        {"cmd_parse_rule_utterance", B},
        {"cmd_approve_rule_candidate", W},
        {"cmd_reject_rule_candidate", W},
        {"cmd_list_candidate_page", B},
        {"cmd_process_event_with_ai", B},
        {"cmd_process_unprocessed_with_ai", B},
        {"cmd_ai_runtime_status", W},
        {"cmd_ai_diagnostic_probe", W},
        {"cmd_list_recent_harness_runs", W},
        {"cmd_event_harness_runs", W},
        {"cmd_list_decisions", W},
        {"cmd_get_decision", W},
        {"cmd_list_decision_page", B},
        {"cmd_list_decision_item_page", B},
        {"cmd_toggle_todo", W},
        {"cmd_list_decision_items", W},
        {"cmd_list_decision_items_history", W},
        {"cmd_resolve_decision_item", W},
        {"cmd_dismiss_decision_item", W},
        {"cmd_list_thread_lines", W},
        {"cmd_list_thread_line_page", B},
        {"cmd_refresh_thread_lines", B},
        {"cmd_retry_thread_line", B},
        {"cmd_report_thread_line_feedback", W},
        {"cmd_settings", W},
        {"cmd_update_settings", W},
        {"cmd_set_cloud_on", W},
        {"cmd_list_channels", W},
        {"cmd_toggle_channel", W},
        {"cmd_send_test_delivery", W},
        {"cmd_retry_notification", W},
        {"cmd_list_notification_events", W},
        {"cmd_list_audit", W},
        {"cmd_list_audit_page", B},
        {"cmd_list_notify_history_page", B},
        {"cmd_get_dashboard_overview", W},
        {"cmd_get_dashboard_trend", W},
        {"cmd_get_dashboard_breakdown", W},
        {"cmd_export_dashboard_csv", W},
        {"cmd_save_dashboard_csv", B},
        {"cmd_cloud_status", W},
        {"cmd_cloud_sync_status", W},
        {"cmd_cloud_register_device", W},
        {"cmd_cloud_sync_now", B},
        {"cmd_cloud_start_device_code", A},
        {"cmd_cloud_wait_authorized", A},
        {"cmd_cloud_me", A},
        {"cmd_cloud_refresh", A},
        {"cmd_cloud_start_pkce", A},
        {"cmd_cloud_wait_pkce", A},
    };
    // Checks the table itself, so a row lost or added while editing is noticed.
    ASSERT_EQ(index.size(), 107u);
    // Beyond the index: the sign-out that forgets the cloud tokens when the user disconnects.
    EXPECT_EQ(CommandRouter::thread_class("cmd_cloud_sign_out"), A);
    // The loop below finds a row missing from the router; this count finds the opposite, a command
    // added to the router without a row here. The one extra is the sign-out.
    EXPECT_EQ(CommandRouter::commands().size(), index.size() + 1);
    for (const auto& [name, thread] : index) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(CommandRouter::thread_class(name), thread);
    }
}

// The reply names the argument, the command and the reason. The table covers a missing key, a
// wrong type, a fault inside the input object, and payloads that are not a JSON object at all.
TEST_F(ShellCommands, ArgumentErrorsFailBeforeTheServiceRuns) {
    struct Case {
        std::string name;
        std::string command;
        app::CommandPayload payload;
        std::string expected;  // the whole reply text, or its start when `prefix`
        bool prefix = false;
    };
    // Two inputs with one fault each: a key removed, and the port as text instead of a number. The
    // second shows that numeric text is not converted.
    json update_without_email = valid_update();
    update_without_email.erase("email");
    json update_wrong_port = valid_update();
    update_wrong_port["imapPort"] = "993";
    // Arguments are read in a fixed order and the first failure ends the call. In the case named
    // for that, `height` has the wrong type too, but the reply speaks of `visible`.
    const std::vector<Case> cases = {
        {"missing key", "cmd_toggle_todo", app::CommandPayload::json(json::object()),
         "invalid args `id` for command `cmd_toggle_todo`: command cmd_toggle_todo missing required key id"},
        {"null for a required text", "cmd_toggle_todo", app::CommandPayload::json({{"id", nullptr}}),
         "invalid args `id` for command `cmd_toggle_todo`: invalid type: null", true},
        {"number for a text", "cmd_toggle_todo", app::CommandPayload::json({{"id", 7}}),
         "invalid args `id` for command `cmd_toggle_todo`: invalid type: integer", true},
        {"text for a boolean", "cmd_set_cloud_on", app::CommandPayload::json({{"value", "true"}}),
         "invalid args `value` for command `cmd_set_cloud_on`: invalid type: string", true},
        {"negative count", "cmd_set_bubble_window_state",
         app::CommandPayload::json({{"visible", true}, {"height", 100}, {"stackCount", -1}}),
         "invalid args `stackCount` for command `cmd_set_bubble_window_state`: ", true},
        {"first failing key decides", "cmd_set_bubble_window_state", app::CommandPayload::json({{"height", "x"}}),
         "invalid args `visible` for command `cmd_set_bubble_window_state`: command cmd_set_bubble_window_state "
         "missing required key visible"},
        {"field missing inside the input object", "cmd_update_settings",
         app::CommandPayload::json({{"input", update_without_email}}),
         "invalid args `input` for command `cmd_update_settings`: missing field `email`"},
        {"field of the wrong type inside the input object", "cmd_update_settings",
         app::CommandPayload::json({{"input", update_wrong_port}}),
         "invalid args `input` for command `cmd_update_settings`: invalid type: string", true},
        {"bytes payload", "cmd_toggle_todo", app::CommandPayload::raw_bytes(),
         "invalid args `id` for command `cmd_toggle_todo`: command cmd_toggle_todo expected a value for key id but "
         "the IPC call used a bytes payload"},
        {"not an object", "cmd_open_external_url", app::CommandPayload::json(json::array({"https://a.example"})),
         "invalid args `url` for command `cmd_open_external_url`: command cmd_open_external_url missing required "
         "key url"},
    };
    // Taken before the loop and compared after it, to show that none of the failed calls changed a
    // setting.
    const json settings_before = as_json(state->app->settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call_payload(c.command, c.payload);
        // A bad argument still counts as handled: the command was found, and the fault is in its
        // reply.
        ASSERT_TRUE(a.handled);
        ASSERT_FALSE(a.reply.has_value());
        if (c.prefix)
            EXPECT_TRUE(a.reply.error().starts_with(c.expected)) << a.reply.error();
        else
            EXPECT_EQ(a.reply.error(), c.expected);
    }
    EXPECT_EQ(as_json(state->app->settings()), settings_before);
    // Together with the two checks below: no failed call reached the blinker, the windows or the
    // URL opener.
    EXPECT_TRUE(blink->switches.empty());
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(ShellCommands, WithoutManagedStateEveryServiceCommandSaysSo) {
    // The ports are given but no state is managed, which is how a router stands between its
    // construction and manage().
    CommandRouter bare{ShellPorts{&windows, &events, &opener}};
    for (std::string name : {"cmd_settings", "cmd_toggle_todo", "cmd_list_audit", "cmd_set_bubble_window_state"}) {
        SCOPED_TRACE(name);
        CommandReply reply;
        // The reply is read right after dispatch, so in this case the responder has to run before
        // dispatch returns. A default reply holds a value, so the check below also fails if the
        // responder was never called. The missing `id` of cmd_toggle_todo is not mentioned: the
        // state is looked up before the arguments.
        ASSERT_TRUE(bare.dispatch(name, app::CommandPayload::json(json::object()), [&](CommandReply r) { reply = r; }));
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(),
                  fmt::format("managed state `state` of command `{}` is not registered with the shell", name));
    }
}

TEST_F(ShellCommands, SettingsRepliesAreTheServiceView) {
    EXPECT_EQ(ok("cmd_settings"), as_json(state->app->settings()));
    // Extra keys are ignored.
    EXPECT_EQ(ok("cmd_settings", {{"unused", 1}}), as_json(state->app->settings()));

    // Starts from an update that would be accepted, so the refusal is down to the two values
    // changed here.
    json bad = valid_update();
    bad["imapPort"] = 0;
    bad["pollSeconds"] = 9;
    EXPECT_EQ(failure("cmd_update_settings", {{"input", bad}}), "validation: IMAP 端口必须大于 0");
    // The refused update is dropped as a whole: the poll interval sent along with the bad port is
    // not stored.
    EXPECT_NE(state->app->settings().poll_seconds, 9u);

    json saved = ok("cmd_update_settings", {{"input", valid_update()}});
    EXPECT_EQ(saved["pollSeconds"], 120);
    EXPECT_EQ(saved["imapHost"], "imap.example.com");
    // The command replies with the settings as they stand after saving, so the page need not read
    // them again.
    EXPECT_EQ(saved, as_json(state->app->settings()));
    // The interval has an accessor of its own, and it has to follow the update as well.
    EXPECT_EQ(state->app->poll_seconds(), 120u);
}

TEST_F(ShellCommands, CloudFlagChannelsAndAudit) {
    // The reply is the value now in force, not null, and the service itself is asked as well.
    EXPECT_EQ(ok("cmd_set_cloud_on", {{"value", true}}), json(true));
    EXPECT_TRUE(state->app->cloud_on());
    EXPECT_EQ(ok("cmd_list_channels"), as_json(state->app->channel_list()));
    EXPECT_EQ(ok("cmd_set_cloud_on", {{"value", false}}), json(false));
    EXPECT_FALSE(state->app->cloud_on());

    const json audit = ok("cmd_list_audit");
    ASSERT_TRUE(audit.is_array());
    EXPECT_EQ(audit, as_json(state->app->list_audit()));
}

// A day of the audit screen: the page sends its local day as two instants and reads it page by page.
TEST_F(ShellCommands, AuditPagesHoldTheEntriesOfTheSpanTheyAreAskedFor) {
    auto& store = *state->app->storage();
    // The asked day runs from midnight to midnight at +08:00, which is 2025-03-01T16:00:00Z to
    // 2025-03-02T16:00:00Z. The first entry lies one second before it, the second exactly on its
    // start and the last exactly on its end. The start counts and the end does not, so three of
    // the five remain.
    for (const char* at : {"2025-03-01T15:59:59Z", "2025-03-01T16:00:00Z", "2025-03-01T23:30:00Z",
                           "2025-03-02T09:00:00Z", "2025-03-02T16:00:00Z"}) {
        // The time is also stored as the target, so each row in a reply shows which entry it is.
        auto entry = core::AuditLog::create(core::AuditAction::Fetch, core::AuditTargetType::Event, at, json::object());
        entry.created_at = core::Timestamp::parse_rfc3339(at).value();
        ASSERT_TRUE(store.append_audit_log(entry));
    }
    const json query = {{"from", "2025-03-02T00:00:00+08:00"}, {"to", "2025-03-03T00:00:00+08:00"}, {"limit", 2}};
    const json first = ok("cmd_list_audit_page", {{"query", query}});
    // The total counts the whole span and not the page, so the page can tell that more rows follow
    // the two it got.
    EXPECT_EQ(first["total"], 3);
    EXPECT_EQ(first["limit"], 2);
    ASSERT_EQ(first["entries"].size(), 2u);
    // Newest first: 09:00 on the second day comes before 23:30 on the first.
    EXPECT_EQ(first["entries"][0]["target"], "2025-03-02T09:00:00Z");
    EXPECT_EQ(first["entries"][1]["target"], "2025-03-01T23:30:00Z");
    json next = query;
    // The offset counts rows from the newest, so 2 skips both rows of the first page and leaves
    // the third entry.
    next["offset"] = 2;
    const json second = ok("cmd_list_audit_page", {{"query", next}});
    ASSERT_EQ(second["entries"].size(), 1u);
    EXPECT_EQ(second["entries"][0]["target"], "2025-03-01T16:00:00Z");
    EXPECT_EQ(second["offset"], 2);
    // The same span written in UTC. Equal replies show that the instants are compared, and not the
    // text or the offset they were sent with.
    app::AuditPageQuery typed{.from = core::Timestamp::parse_rfc3339("2025-03-01T16:00:00Z").value(),
                              .to = core::Timestamp::parse_rfc3339("2025-03-02T16:00:00Z").value(),
                              .offset = 2,
                              .limit = 2};
    EXPECT_EQ(second, as_json(state->app->audit_page(typed).value()));
    // The bounds are required; a missing query is refused.
    EXPECT_EQ(ok("cmd_list_audit_page", {{"query", {{"from", query["from"]}, {"to", query["to"]}}}})["limit"], 40);
    // The span needs both ends: with only `from` the query is refused, not read as open ended.
    EXPECT_FALSE(failure("cmd_list_audit_page", {{"query", {{"from", query["from"]}}}}).empty());
    EXPECT_FALSE(failure("cmd_list_audit_page", json::object()).empty());
}

// After a burst the delivery list reaches every reminder by key, of all statuses or of one, and a row
// added at the top between two pages moves none of the others past the next page's start.
TEST_F(ShellCommands, NotifyHistoryPagesReachEveryReminderByKey) {
    auto& store = *state->app->storage();
    const auto base = core::Timestamp::parse_rfc3339("2025-03-01T09:00:00Z").value();
    // `minutes` is the distance from the base time and decides the place in the list; `i` goes
    // into the subject and event id and tells the rows apart.
    auto reminder = [&](int i, core::ReminderStatus status, int64_t minutes) {
        core::ReminderDraft draft{core::ReminderChannel::System, fmt::format("提醒 {:03}", i), "",
                                  base.add_seconds(minutes * 60).value()};
        auto t = core::ReminderTask::from_draft(fmt::format("event_{:03}", i), std::move(draft));
        t.status = status;
        // A failed ASSERT leaves only the lambda. The test itself goes on, and the counts checked
        // below would then be off.
        ASSERT_TRUE(store.insert_reminder_task(t));
    };
    // 205 reminders, three delivered; two share one time, so the key's id breaks the tie.
    for (int i = 0; i < 205; ++i)
        reminder(i, i < 3 ? core::ReminderStatus::Sent : core::ReminderStatus::Pending, i == 204 ? 203 : i);

    std::vector<std::string> seen;
    // At 80 rows a page, the 205 reminders come as 80, 80 and 45.
    json query = {{"limit", 80}};
    // The limit of ten pages keeps a key that never ends from looping for ever; three pages are
    // enough.
    for (int pages = 0; pages < 10; ++pages) {
        const json page = ok("cmd_list_notify_history_page", {{"query", query}});
        // The counts are the store's as it is now: the one added after the first page counts.
        EXPECT_EQ(page["total"], pages == 0 ? 205 : 206);
        EXPECT_EQ(page["sent"], 3);
        // 205 less the three delivered gives 202, and the one added after the first page makes it
        // 203.
        EXPECT_EQ(page["pending"], pages == 0 ? 202 : 203);
        for (const auto& row : page["rows"]) seen.push_back(row["subject"]);
        // A null key marks the last page. This comes before the query is changed, so a null is
        // never sent back as a key.
        if (page["nextAfterId"].is_null()) break;
        // Both parts of the key go back together. The time alone would be unclear where two
        // reminders share one, so the id says where in the tie to go on.
        query["afterScheduledAt"] = page["nextAfterScheduledAt"];
        query["afterId"] = page["nextAfterId"];
        // Minute 10000 is later than all the others, so the new row moves each of them down by
        // one. A second page read from row 80 by offset would then repeat the last row of the
        // first; reading on below the key does not.
        if (pages == 0) reminder(900, core::ReminderStatus::Pending, 10000);  // a new one at the top
    }
    // Every one of the first listing once, the one added at the top not (the pages go on below the key).
    ASSERT_EQ(seen.size(), 205u);
    // Both are at minute 203 and their ids decide which comes first, so the two are compared as a
    // set. From the third row on the times differ and the order is certain.
    EXPECT_EQ((std::set<std::string>{seen[0], seen[1]}), (std::set<std::string>{"提醒 203", "提醒 204"}));
    EXPECT_EQ(seen[2], "提醒 202");
    EXPECT_EQ(seen.back(), "提醒 000");
    // 205 rows seen and 205 different subjects mean that none was repeated and none was missed.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 205u);

    const json delivered = ok("cmd_list_notify_history_page", {{"query", {{"status", "sent"}}}});
    // With a status given, the total counts the matching reminders only. No limit was sent, so the
    // reply also shows the default of 50.
    EXPECT_EQ(delivered["total"], 3);
    EXPECT_EQ(delivered["limit"], 50);
    ASSERT_EQ(delivered["rows"].size(), 3u);
    // The query takes the status as "sent", while the rows carry the text shown to the user.
    for (const auto& row : delivered["rows"]) EXPECT_EQ(row["status"], "已送达");
    EXPECT_TRUE(delivered["nextAfterId"].is_null());
    // An unknown status is an error and not an empty list, so a misspelt filter does not look like
    // having no reminders.
    EXPECT_FALSE(failure("cmd_list_notify_history_page", {{"query", {{"status", "lost"}}}}).empty());
}

TEST_F(ShellCommands, ToggleTodoFlipsAStoredTodo) {
    core::MemoryCandidate candidate;
    candidate.kind = core::MemoryKind::Todo;
    candidate.title = "回复报价";
    auto todo = core::MemoryItem::from_candidate(candidate, true);
    ASSERT_TRUE(state->app->storage()->insert_memory_item(todo));
    // The same candidate with another kind. Only the kind differs between the two items, so the
    // refusal of the second below is down to that.
    candidate.kind = core::MemoryKind::Contact;
    auto contact = core::MemoryItem::from_candidate(candidate, true);
    ASSERT_TRUE(state->app->storage()->insert_memory_item(contact));

    EXPECT_EQ(ok("cmd_toggle_todo", {{"id", todo.id}}), json(true));
    EXPECT_EQ(state->app->storage()->get_memory_item(todo.id).value()->status, core::MemoryStatus::Done);
    EXPECT_EQ(ok("cmd_toggle_todo", {{"id", todo.id}}), json(false));
    EXPECT_EQ(failure("cmd_toggle_todo", {{"id", contact.id}}), "validation: 只能切换待办类型记忆");
    EXPECT_EQ(failure("cmd_toggle_todo", {{"id", "memory-none"}}), "not found: todo memory-none");
    // Both toggles are in the audit the command lists.
    EXPECT_GE(ok("cmd_list_audit").size(), 2u);
}

TEST_F(ShellCommands, AiRuntimeStatusAndProbeWithAiOff) {
    // Asked from the service directly first, so the reply can be compared with the same view
    // turned into JSON.
    auto status = state->app->ai_runtime_status();
    ASSERT_TRUE(status);
    const json reply = ok("cmd_ai_runtime_status");
    EXPECT_EQ(reply, as_json(*status));
    // With no endpoint configured the probe answers with its failed result, not with an error.
    const json probe = ok("cmd_ai_diagnostic_probe");
    EXPECT_EQ(probe["ok"], false);
    // The user is shown this text, so a failed probe has to say why it failed.
    EXPECT_FALSE(probe["reason"].get<std::string>().empty());
    EXPECT_TRUE(probe.contains("tierUsed") && probe.contains("provider") && probe.contains("modelUsed")) << probe;
}

TEST_F(ShellCommands, ExternalUrlsOnlyForTheWebAndMailWithoutExtraParameters) {
    struct Case {
        std::string url;
        // The exact text handed to the opener, or no value when the URL is refused.
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"https://example.com/login?x=1", "https://example.com/login?x=1"},
        {"HTTP://example.com", "HTTP://example.com"},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"pellora://app/index.html", std::nullopt},
        {"https://", std::nullopt},
        {" https://example.com", std::nullopt},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"mailto:victim@example.org?attach=/home/me/.ssh/id_rsa&subject=hi", "mailto:victim@example.org?subject=hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opener.opened.clear();
        auto a = call("cmd_open_external_url", {{"url", c.url}});
        EXPECT_EQ(a.reply.has_value(), c.opened.has_value());
        if (c.opened) {
            EXPECT_EQ(*a.reply, "null");
            // Compared as a whole list, so opening the URL twice would fail as well.
            EXPECT_EQ(opener.opened, std::vector<std::string>{*c.opened});
        } else {
            EXPECT_TRUE(opener.opened.empty());
        }
    }
    // The second call has to give the same refusal as the first.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(failure("cmd_open_devtools").starts_with("devtools 未启用："));
}

TEST_F(ShellCommands, BubbleStateSwitchesTheBlinkerByStackAndMainFocus) {
    struct Case {
        std::string name;
        bool visible;
        // No value stands for a main window that does not exist, which is different from one
        // without focus, though both let the blinker run.
        std::optional<bool> main_focused;
        uint32_t stack;
        bool blink;
    };
    // The blinker is on when the stack is not empty and the main window does not have the focus.
    // Whether the bubble window is visible plays no part: hidden with a stack of 1 still blinks,
    // and visible with a stack of 0 does not.
    const std::vector<Case> cases = {
        {"stack while main focused", true, true, 2, false},
        {"stack while main unfocused", true, false, 2, true},
        {"stack while main missing", true, std::nullopt, 2, true},
        {"empty stack", true, false, 0, false},
        {"hidden window with a stack", false, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        blink->switches.clear();
        windows.calls.clear();
        windows.focused = c.main_focused;
        // The height carries a fraction on purpose: the command takes it as a number with
        // decimals, and the recorded window call shows 200.
        EXPECT_EQ(ok("cmd_set_bubble_window_state", {{"visible", c.visible}, {"height", 200.5}, {"stackCount", c.stack}}),
                  json(nullptr));
        EXPECT_EQ(windows.calls, std::vector<std::string>{c.visible ? "bubble 200" : "bubble hidden"});
        // Exactly one switch for each command, also when the answer is off, so a blinker left on
        // by an earlier state is stopped.
        EXPECT_EQ(blink->switches, std::vector<bool>{c.blink});
    }
    // A window failure is the reply and leaves the blinker alone.
    blink->switches.clear();
    windows.bubble_result = std::unexpected(std::string("window gone"));
    // The main window is still unfocused from the last case and the stack is 3, which would start
    // the blinker. The window therefore has to be set first, and its failure has to end the
    // command before the switch.
    EXPECT_EQ(failure("cmd_set_bubble_window_state", {{"visible", true}, {"height", 1}, {"stackCount", 3}}),
              "window gone");
    EXPECT_TRUE(blink->switches.empty());
}

}  // namespace
}  // namespace pellora::desktop
