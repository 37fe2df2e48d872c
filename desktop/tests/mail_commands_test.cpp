// The snapshot, mailbox, body, attachment, outgoing-mail, channel and dashboard commands over a real
// service on an in-memory store; the long ones run on the blocking pool and answer from its thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dto/dashboard.hpp"
#include "dto/mailboxes.hpp"
#include "dto/snapshot.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// Adds to the shared router fixture an account whose syncs fail without a network, a reader for
// the recorded events, and a fake clock set to 2025-12-06 05:46:40 UTC.
class MailCommands : public RouterFixture {
protected:
    // A mailbox whose IMAP server refuses connections at once: syncs report it inside their results.
    json add_unreachable_mailbox(const std::string& email) {
        // Port 1 on the loopback address normally has no listener, so a connection fails at once
        // instead of waiting for a timeout. Other tests lean on these values: the credential text
        // is searched for in the reply, the display name appears in the duplicate-address error,
        // and the null SMTP fields leave the account without a server to send through.
        return ok("cmd_add_mailbox_account", {{"draft",
                                               {{"provider", "custom"},
                                                {"email", email},
                                                {"displayName", "工作"},
                                                {"imapHost", "127.0.0.1"},
                                                {"imapPort", 1},
                                                {"authType", "password"},
                                                {"credentialRef", "not-the-password"},
                                                {"bodyCachePolicy", "store_full"},
                                                {"smtpHost", nullptr},
                                                {"smtpPort", nullptr},
                                                {"smtpSecurity", "start_tls"},
                                                {"smtpCredential", nullptr}}}});
    }
    std::vector<json> sync_events() {
        // Blocking commands emit from a pool thread, so the list is read under its lock. The
        // parsed copies can then be used without it. Nothing is removed here: a test that wants
        // the events of one command alone has to clear events.emitted first.
        std::lock_guard lock(events.mutex);
        std::vector<json> out;
        for (const auto& [name, payload] : events.emitted) {
            EXPECT_EQ(name, "sync_progress");
            out.push_back(json::parse(payload));
        }
        return out;
    }

    // Must stay declared before scoped, which is initialised from it: members are built in
    // declaration order, and the other way round scoped would receive a pointer not yet
    // constructed.
    std::shared_ptr<core::FakeClock> clock =
        std::make_shared<core::FakeClock>(core::Timestamp::from_unix_millis(1'765'000'000'000).value());
    core::time::ScopedClock scoped{clock};
};

using testing::as_json;

// thread_class is asked by name and no command runs. The two CSV commands differ on purpose: the
// export one only returns text and is Window, while the save one waits for a dialog and writes a
// file, so it is Blocking. A new command that waits on a server, a dialog or a disk write belongs
// with the Blocking rows.
TEST_F(MailCommands, ThreadClassesAreTheIndexOnes) {
    struct Case {
        std::string name;
        ThreadClass kind;
    };
    const std::vector<Case> cases = {
        {"cmd_snapshot", ThreadClass::Blocking},           {"cmd_sync_all_mailboxes", ThreadClass::Blocking},
        {"cmd_sync_mailbox_account", ThreadClass::Blocking}, {"cmd_sync_mailbox_since", ThreadClass::Blocking},
        {"cmd_refetch_mailbox_bodies", ThreadClass::Blocking}, {"cmd_reveal_event_body", ThreadClass::Blocking},
        {"cmd_fetch_attachment", ThreadClass::Blocking},   {"cmd_generate_reply_draft", ThreadClass::Blocking},
        {"cmd_save_attachment", ThreadClass::Blocking},
        {"cmd_send_outgoing_message", ThreadClass::Blocking}, {"cmd_add_mailbox_account", ThreadClass::Window},
        {"cmd_update_mailbox_account", ThreadClass::Window}, {"cmd_delete_mailbox_account", ThreadClass::Window},
        {"cmd_toggle_mailbox_account", ThreadClass::Window}, {"cmd_clear_mailbox_cache", ThreadClass::Window},
        {"cmd_save_outgoing_draft", ThreadClass::Window},  {"cmd_list_outgoing_messages", ThreadClass::Window},
        {"cmd_get_outgoing_message", ThreadClass::Window}, {"cmd_delete_outgoing_message", ThreadClass::Window},
        {"cmd_toggle_channel", ThreadClass::Window},       {"cmd_send_test_delivery", ThreadClass::Window},
        {"cmd_retry_notification", ThreadClass::Window},   {"cmd_list_notification_events", ThreadClass::Window},
        {"cmd_get_dashboard_overview", ThreadClass::Window}, {"cmd_get_dashboard_trend", ThreadClass::Window},
        {"cmd_get_dashboard_breakdown", ThreadClass::Window}, {"cmd_export_dashboard_csv", ThreadClass::Window},
        {"cmd_save_dashboard_csv", ThreadClass::Blocking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandRouter::thread_class(c.name), c.kind);
    }
}

// The account is added first so that the comparison with the service's own snapshot covers a
// filled list. The size is asserted before element 0 is read.
TEST_F(MailCommands, SnapshotIsTheServiceSnapshotFromThePool) {
    add_unreachable_mailbox("me@example.com");
    const json reply = ok("cmd_snapshot");
    auto snapshot = state->app->snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(reply, as_json(*snapshot));
    ASSERT_EQ(reply["mailboxAccounts"].size(), 1u);
    EXPECT_EQ(reply["mailboxAccounts"][0]["email"], "me@example.com");
}

TEST_F(MailCommands, ArgumentAndDateErrorsStartNoWork) {
    struct Case {
        std::string name;
        std::string command;
        json args;
        std::string expected;
    };
    // The message is a pattern kept in a variable, which fmt cannot check at compile time, hence
    // fmt::runtime where it is filled in. The reason in braces depends on where parsing stops:
    // 2026-01-02T00:00 has a whole date and then trailing input, an empty string ends too early,
    // and month 13 is well formed but out of range.
    const std::string bad_date = "日期格式无效：{}（需要 YYYY-MM-DD）";
    const std::vector<Case> cases = {
        {"sync without id", "cmd_sync_mailbox_account", json::object(),
         "invalid args `id` for command `cmd_sync_mailbox_account`: command cmd_sync_mailbox_account missing required "
         "key id"},
        {"since without since", "cmd_sync_mailbox_since", {{"id", "mb"}},
         "invalid args `since` for command `cmd_sync_mailbox_since`: command cmd_sync_mailbox_since missing required "
         "key since"},
        {"thirteenth month", "cmd_sync_mailbox_since", {{"id", "mb"}, {"since", "2026-13-01"}},
         fmt::format(fmt::runtime(bad_date), "input is out of range")},
        {"thirty-first of April", "cmd_sync_mailbox_since", {{"id", "mb"}, {"since", "2026-04-31"}},
         fmt::format(fmt::runtime(bad_date), "input is out of range")},
        {"text after the date", "cmd_sync_mailbox_since", {{"id", "mb"}, {"since", "2026-01-02T00:00"}},
         fmt::format(fmt::runtime(bad_date), "trailing input")},
        {"empty date", "cmd_sync_mailbox_since", {{"id", "mb"}, {"since", ""}},
         fmt::format(fmt::runtime(bad_date), "premature end of input")},
        {"slashes", "cmd_sync_mailbox_since", {{"id", "mb"}, {"since", "2026/01/02"}},
         fmt::format(fmt::runtime(bad_date), "input contains invalid characters")},
        {"attachment without part", "cmd_fetch_attachment", {{"eventId", "e"}},
         "invalid args `partPath` for command `cmd_fetch_attachment`: command cmd_fetch_attachment missing required "
         "key partPath"},
        {"reveal with a number", "cmd_reveal_event_body", {{"eventId", 3}},
         "invalid args `eventId` for command `cmd_reveal_event_body`: invalid type: integer"},
        {"draft request missing", "cmd_generate_reply_draft", json::object(),
         "invalid args `request` for command `cmd_generate_reply_draft`: command cmd_generate_reply_draft missing "
         "required key request"},
        {"trend without range", "cmd_get_dashboard_trend", {{"metricId", "processed"}},
         "invalid args `range` for command `cmd_get_dashboard_trend`: command cmd_get_dashboard_trend missing "
         "required key range"},
        {"filter of the wrong type", "cmd_list_outgoing_messages", {{"filter", 1}},
         "invalid args `filter` for command `cmd_list_outgoing_messages`: invalid type: integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure(c.command, c.args);
        // Only the start is compared, which leaves room for detail after it, such as what follows
        // "invalid type: integer". The whole text is printed when the match fails.
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
    }
    // One check after the loop is enough: events pile up in the fixture and no case clears them,
    // so progress from any of the commands would show here.
    EXPECT_TRUE(sync_events().empty());
}

// The commands that take a mailbox id must give the same error for one that does not exist. The
// since case carries a valid date, so that it gets past date parsing to the lookup.
TEST_F(MailCommands, UnknownMailboxesAreNotFound) {
    struct Case {
        std::string command;
        json args;
    };
    const std::vector<Case> cases = {
        {"cmd_sync_mailbox_account", {{"id", "mb-none"}}},
        {"cmd_sync_mailbox_since", {{"id", "mb-none"}, {"since", "2026-01-02"}}},
        {"cmd_refetch_mailbox_bodies", {{"id", "mb-none"}}},
        {"cmd_toggle_mailbox_account", {{"id", "mb-none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(failure(c.command, c.args), "not found: mailbox mb-none");
    }
    // With a bad date the date is reported first.
    EXPECT_TRUE(failure("cmd_sync_mailbox_since", {{"id", "mb-none"}, {"since", "x"}}).starts_with("日期格式无效："));
    // The lookup fails before any progress is reported, so the page is not left with a sync that
    // began for an unknown mailbox.
    EXPECT_TRUE(sync_events().empty());
}

TEST_F(MailCommands, SyncRepliesAndProgressEvents) {
    // With no accounts, syncing all is a success with an empty list, and no progress event is
    // sent.
    EXPECT_EQ(ok("cmd_sync_all_mailboxes"), json::array());
    EXPECT_TRUE(sync_events().empty());

    const json account = add_unreachable_mailbox("me@example.com");
    const std::string id = account["id"];
    // The password typed into the form went to the keychain, not into the reply.
    EXPECT_EQ(account.dump().find("not-the-password"), std::string::npos) << account;

    // The helper for successful commands is right here although the sync fails: a refused
    // connection is a result with ok set to false, not a command error. A caller has to look at
    // that field.
    const json one = ok("cmd_sync_mailbox_account", {{"id", id}});
    EXPECT_EQ(one["ok"], false) << one;
    auto progress = sync_events();
    // Stops the test on an empty list, because back() below needs at least one event.
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
        EXPECT_EQ(p["mailboxId"], id);
        // Asks for the key and not for a value: a null detail passes, a missing one does not.
        EXPECT_TRUE(p.contains("detail"));  // present, null or text
    }
    // The last event closes the run. It carries done as true even after a failure, and its ok
    // agrees with the reply.
    EXPECT_EQ(progress.back()["done"], true);
    EXPECT_EQ(progress.back()["ok"], false);

    // Sync-all leaves paused accounts out.
    if (account["status"] == "paused") {
        // Done only for a paused account, because the command is a toggle: on a connected one it
        // would change the status away from connected, and the sync below would then have nothing
        // to report.
        EXPECT_EQ(ok("cmd_toggle_mailbox_account", {{"id", id}})["status"], "connected");
    }
    // Drops the events of the single sync; otherwise they alone would satisfy the check that
    // syncing all reports progress. The same is done before the dated sync.
    events.emitted.clear();
    const json all = ok("cmd_sync_all_mailboxes");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["ok"], false);
    EXPECT_FALSE(sync_events().empty());

    events.emitted.clear();
    EXPECT_EQ(ok("cmd_sync_mailbox_since", {{"id", id}, {"since", "2026-01-02"}})["ok"], false);
    EXPECT_FALSE(sync_events().empty());
}

TEST_F(MailCommands, MailboxAccountLifecycle) {
    const json account = add_unreachable_mailbox("me@example.com");
    const std::string id = account["id"];
    EXPECT_TRUE(failure("cmd_add_mailbox_account",
                        {{"draft",
                          {{"provider", "custom"},
                           {"email", "ME@example.com"},
                           {"authType", "password"},
                           {"imapHost", "127.0.0.1"},
                           {"imapPort", 993}}}})
                    .starts_with("validation: 该地址已被账户「工作」"));

    const json paused = ok("cmd_toggle_mailbox_account", {{"id", id}});
    // Compared with the status before, not with a fixed word, so the test holds whichever state a
    // new account starts in.
    EXPECT_NE(paused["status"], account["status"]);
    // Clearing and deleting both answer with a number, here 0 for an account that has never
    // fetched any mail. The snapshot afterwards shows that the account itself is gone.
    EXPECT_EQ(ok("cmd_clear_mailbox_cache", {{"id", id}}), json(0));
    EXPECT_EQ(ok("cmd_delete_mailbox_account", {{"id", id}}), json(0));
    EXPECT_EQ(ok("cmd_snapshot")["mailboxAccounts"], json::array());
}

TEST_F(MailCommands, OutgoingDraftsListGetDelete) {
    EXPECT_EQ(ok("cmd_list_outgoing_messages"), json::array());
    // A null filter means the same as none at all, and an unknown message id is answered with
    // null, unlike an unknown mailbox, which is an error.
    EXPECT_EQ(ok("cmd_list_outgoing_messages", {{"filter", nullptr}}), json::array());
    EXPECT_EQ(ok("cmd_get_outgoing_message", {{"id", "out-none"}}), json(nullptr));

    const json account = add_unreachable_mailbox("me@example.com");
    // A null id asks for a new draft; the reply must then carry the id the service gave it, and
    // the later commands use that one.
    json input = {{"id", nullptr},
                  {"mailboxId", account["id"]},
                  {"sourceEventId", nullptr},
                  {"sourceRunId", nullptr},
                  {"sourceAssignmentId", nullptr},
                  {"subject", "报价"},
                  {"bodyText", "您好"},
                  {"bodyHtml", nullptr},
                  {"recipientsTo", json::array({"a@example.com"})},
                  {"recipientsCc", json::array()},
                  {"recipientsBcc", json::array()},
                  {"inReplyTo", nullptr},
                  {"references", json::array()},
                  {"language", nullptr},
                  {"attachments", json::array()}};
    const json draft = ok("cmd_save_outgoing_draft", {{"input", input}});
    ASSERT_TRUE(draft.contains("id")) << draft;
    const std::string id = draft["id"];
    // Saving, getting and listing must give the same JSON for a draft, so the reply to a save can
    // be used without reading the draft again.
    EXPECT_EQ(ok("cmd_get_outgoing_message", {{"id", id}}), draft);
    EXPECT_EQ(ok("cmd_list_outgoing_messages"), json::array({draft}));
    // Sending without an SMTP server fails inside the pool job as the service says.
    auto sent = call("cmd_send_outgoing_message", {{"id", id}});
    // Uses call because two outcomes are accepted: an error, or a message whose status is anything
    // but sent. Either way the draft must still be there to delete below.
    ASSERT_TRUE(sent.handled);
    if (sent.reply) {
        EXPECT_NE(json::parse(*sent.reply)["status"], "sent");
    }
    EXPECT_EQ(ok("cmd_delete_outgoing_message", {{"id", id}}), json(nullptr));
    EXPECT_EQ(ok("cmd_get_outgoing_message", {{"id", id}}), json(nullptr));
}

TEST_F(MailCommands, ChannelsNotificationsAndDashboard) {
    const json channels = ok("cmd_list_channels");
    // An assertion, since the next lines read element 0.
    ASSERT_TRUE(channels.is_array() && !channels.empty());
    const std::string channel = channels[0]["id"];
    const bool was_on = channels[0]["on"];
    // The reply is the new state as a bare boolean. Toggling twice shows that it follows the
    // stored state and leaves the channel as it was found.
    EXPECT_EQ(ok("cmd_toggle_channel", {{"id", channel}}), json(!was_on));
    EXPECT_EQ(ok("cmd_toggle_channel", {{"id", channel}}), json(was_on));
    EXPECT_EQ(ok("cmd_list_notification_events", {{"eventId", "evt-none"}}), json::array());

    auto overview = state->app->dashboard_overview();
    ASSERT_TRUE(overview);
    EXPECT_EQ(ok("cmd_get_dashboard_overview"), as_json(*overview));
    auto trend = state->app->dashboard_trend("processed", "30d");
    const auto trend_reply = call("cmd_get_dashboard_trend", {{"metricId", "processed"}, {"range", "30d"}});
    // The service and the command must agree on whether there is a trend at all. This has to stop
    // the test on a mismatch, because the next step reads the reply on the strength of the
    // service's result.
    ASSERT_EQ(trend.has_value(), trend_reply.reply.has_value());
    if (trend) {
        EXPECT_EQ(json::parse(*trend_reply.reply), as_json(*trend));
    }
    auto csv = state->app->export_dashboard_csv("30d");
    ASSERT_TRUE(csv) << csv.error().display();
    EXPECT_EQ(ok("cmd_export_dashboard_csv", {{"range", "30d"}}), json(*csv));
}

// The dashboard's CSV reaches the disk only where the user chose: a cancelled dialog writes nothing and
// answers null (the page then says nothing was exported), a chosen path gets the text after a BOM.
TEST_F(MailCommands, SaveDashboardCsvAnswersThePathOnlyOnceWritten) {
    const std::string dir = ::testing::TempDir();
    const std::string target = dir + "/pellora-dashboard.csv";
    // A file left by an earlier run would make the check after the cancelled dialog fail. Removing
    // a path that does not exist is not an error.
    std::filesystem::remove(target);
    save_dialog.choice = std::nullopt;
    auto cancelled = call("cmd_save_dashboard_csv", {{"range", "30d"}, {"suggestedFilename", "pellora-dashboard.csv"}});
    ASSERT_TRUE(cancelled.handled);
    // Cancelling is a successful reply holding the JSON text null, so it must not arrive as an
    // error.
    EXPECT_EQ(cancelled.reply, CommandReply("null"));
    EXPECT_EQ(save_dialog.offered, std::vector<std::string>{"pellora-dashboard.csv"});
    EXPECT_FALSE(std::filesystem::exists(target));

    save_dialog.choice = target;
    auto saved = call("cmd_save_dashboard_csv", {{"range", "30d"}, {"suggestedFilename", "pellora-dashboard.csv"}});
    ASSERT_TRUE(saved.reply.has_value()) << saved.reply.error();
    EXPECT_EQ(json::parse(*saved.reply), json(target));
    // Binary mode keeps line endings as they are on disk, so the comparison is byte for byte: the
    // three bytes EF BB BF, then the same text the service exports.
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "\xEF\xBB\xBF" + state->app->export_dashboard_csv("30d").value());

    // The path from the dialog must be absolute; a relative one would depend on the directory the
    // program was started in.
    save_dialog.choice = std::string("relative.csv");
    auto relative = call("cmd_save_dashboard_csv", {{"range", "30d"}, {"suggestedFilename", "x.csv"}});
    ASSERT_FALSE(relative.reply.has_value());
    EXPECT_EQ(relative.reply.error(), "保存路径非法：relative.csv");
}

// The event id is unknown in every case, which makes the order of steps visible: a cancelled
// dialog answers null, so nothing was looked up; a relative path fails on the path; only an
// absolute one gets as far as "not found".
TEST_F(MailCommands, SaveAttachmentAsksFirstAndChecksThePath) {
    struct Case {
        std::string name;
        std::optional<std::string> choice;
        std::string suggested;
        // The name shown in the dialog after cleaning; empty when nothing usable is left, as for
        // "..".
        std::string offered;
        std::optional<std::string> failure_start;  // none: the reply is null
    };
    const std::string dir = ::testing::TempDir();
    // Characters are removed first and leading dots and spaces after that: "../etc\pass" with its
    // control characters becomes "..etcpasswd" and then "etcpasswd". U+202E would make "fdp.exe"
    // display reversed, as if the name ended in pdf. A run of different blanks shrinks to one
    // space, and U+2028 also ends up as a space, hence "invoice x.scr".
    const std::vector<Case> cases = {
        {"cancelled: nothing fetched, not an error", std::nullopt, "报价.pdf", "报价.pdf", std::nullopt},
        {"separators and control characters dropped", std::nullopt, "../etc\\pass\x01wd\n", "etcpasswd", std::nullopt},
        {"no hidden file out of a traversal", std::nullopt, "../../.bashrc", "bashrc", std::nullopt},
        {"leading spaces and dots, inner ones kept", std::nullopt, " . .\xE3\x80\x80.报价 v1.2.pdf", "报价 v1.2.pdf", std::nullopt},
        {"dots alone leave no name", std::nullopt, "..", "", std::nullopt},
        {"a right-to-left override shows the real extension", std::nullopt, "invoice\u202Efdp.exe", "invoicefdp.exe",
         std::nullopt},
        {"marks, isolates and zero-width characters dropped", std::nullopt,
         "\u200Ere\u2067port\u2069\u200B.p\u200Ddf\uFEFF\u061C\u2060", "report.pdf", std::nullopt},
        {"C1 controls dropped, joined scripts kept", std::nullopt, "a\u0085b\u009Bc 报价\u00E9.pdf", "abc 报价\u00E9.pdf",
         std::nullopt},
        {"padding before the extension shows as one space", std::nullopt,
         "invoice.pdf\u3000\u3000\u3000\u2000\u00A0 .exe", "invoice.pdf .exe", std::nullopt},
        {"fillers, soft hyphens, separators and tag characters dropped", std::nullopt,
         "in\u2800\u3164\u115F\u1160\uFFA0vo\u00ADice\U000E0041\U000E007F\u2028x.scr", "invoice x.scr", std::nullopt},
        {"relative path", std::string("a.pdf"), "a.pdf", "a.pdf", std::string("保存路径非法：a.pdf")},
        {"no local path", std::string(""), "a.pdf", "a.pdf", std::string("保存路径非法：")},
        {"unknown mail", dir + "/a.pdf", "a.pdf", "a.pdf", std::string("not found: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dialog double records across cases, and each comparison below expects exactly one
        // name.
        save_dialog.offered.clear();
        save_dialog.choice = c.choice;
        auto a = call("cmd_save_attachment", {{"eventId", "evt-none"}, {"partPath", "2"}, {"suggestedFilename", c.suggested}});
        ASSERT_TRUE(a.handled);
        // Checked before the outcome and for failing cases too: the user is asked once, with the
        // cleaned name, whatever happens next.
        EXPECT_EQ(save_dialog.offered, std::vector<std::string>{c.offered});
        if (!c.failure_start) {
            EXPECT_EQ(a.reply, CommandReply("null"));
        } else {
            ASSERT_FALSE(a.reply.has_value());
            EXPECT_TRUE(a.reply.error().starts_with(*c.failure_start)) << a.reply.error();
        }
    }
    // The unknown-mail case chose this path, so a fetch that fails must not leave an empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.pdf"));
}

TEST(CalendarDate, ParsesOnlyWholeDates) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The parser wants the whole text to be a real date: 29 February passes in 2024 and fails in
    // 2025, and one trailing space is enough to refuse. Zero padding is not required, so 2026-1-2
    // is accepted.
    for (const Case& c : std::vector<Case>{{"2026-01-02", true}, {"2024-02-29", true}, {"2026-1-2", true},
                                           {"2025-02-29", false}, {"2026-00-10", false}, {"2026-01-02 ", false},
                                           {"-2026-01-02", false}, {"20260102", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_calendar_date(c.text).has_value(), c.ok);
    }
    // Month 3 and day 4 are valid either way round, so a swap of the two would parse and be caught
    // only by this comparison.
    EXPECT_EQ(parse_calendar_date("2026-03-04").value(),
              std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(3), std::chrono::day(4)));
}

}  // namespace
}  // namespace pellora::desktop
