/*
 * Pins the JSON form of the chat records: tool names, tool calls and their outcomes, attachments,
 * turn content, turns, sessions and turn costs. A record is written either straight to text, with
 * members in a fixed record order, or to a value tree, whose members come out sorted by key, and
 * the results are compared with literal strings. Reading is checked mainly through tables of cases
 * that name the value expected or a fragment of the expected error. Tests that create or archive
 * records run under a fake clock, so their timestamps can be compared exactly. A change to a
 * member name, its order or an enum text shows up here as a changed literal.
 */
#include "chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::expect_golden;
using ::testing::HasSubstr;
using json = nlohmann::json;

using testing::at;

using testing::read_error;

// One input for a reader test. If accepted holds a value, text must parse to an equal one and
// error is not looked at; if it is nullopt, parsing must fail with a message that contains error.
// T therefore needs operator==.
template <class T>
struct ChatReadCase {
    std::string name;
    std::string text;
    std::optional<T> accepted;
    // Matched as a substring, so a row can name just the telling part of a longer message. An
    // empty fragment matches every message and then asserts no more than the failure itself.
    std::string error;
};

// Reads through from_json_text alone; tests that care about the value-tree reader call
// from_json_value themselves. A failed ASSERT returns from this helper, so the remaining rows of
// that table are skipped while the calling test carries on.
template <class T>
void run_chat_read_cases(const std::vector<ChatReadCase<T>>& cases) {
    for (const auto& c : cases) {
        // All rows share the same assertion lines, so without the trace a failure would not tell
        // which row caused it.
        SCOPED_TRACE(c.name);
        auto r = from_json_text<T>(c.text);
        if (c.accepted) {
            // Must be an ASSERT, because the next line dereferences r. The streamed error is
            // evaluated only when the assertion fails, which is just when r holds an error.
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.accepted);
        } else {
            // The streamed text shows what the reader wrongly accepted. It is built only on
            // failure, when r does hold a value, so the dereference is valid.
            ASSERT_FALSE(r) << to_json_text(*r).value();
            EXPECT_THAT(r.error().message, HasSubstr(c.error));
        }
    }
}

// Follows the order of the tool numbers, from 0 to 29. It is matched as one unbroken substring of
// the error, so a new, renamed or reordered tool means changing this string as well as the number
// table below.
const std::string kAllToolTexts =
    "`list_thread_lines`, `get_thread_detail`, `list_decision_items`, `list_focus_projects`, "
    "`list_assignments`, "
    "`search_emails`, `get_mail_event_detail`, `get_audit_trail`, `summarize_recent_inbox`, "
    "`trigger_synthesize_threads`, `trigger_review_assignment`, `trigger_extract_decision`, "
    "`create_assignment`, "
    "`edit_assignment`, `create_focus_project`, `edit_focus_project`, `propose_rule`, `propose_memory_item`, "
    "`draft_reply`, `draft_fresh_email`, `update_user_preference`, `cancel_assignment`, "
    "`dismiss_decision_item`, "
    "`archive_focus_project`, `delete_memory_item`, `dismiss_agent_ask`, `list_memory_items`, "
    "`retrieve_memory`, "
    "`request_body_access`, `propose_actions`";

// --- tools

TEST(ToolName, NumbersTextsAndDisplayNames) {
    // Ties together the three forms of one tool that must stay in step: its number, its JSON text
    // and its display name.
    struct Row {
        uint32_t number;
        std::string text;
        std::string display;
    };
    // Spelled out by hand rather than derived from the enum, so that renumbering or renaming a
    // tool fails the test instead of passing unnoticed.
    const std::vector<Row> table = {
        {0, "list_thread_lines", "ListThreadLines"},
        {1, "get_thread_detail", "GetThreadDetail"},
        {2, "list_decision_items", "ListDecisionItems"},
        {3, "list_focus_projects", "ListFocusProjects"},
        {4, "list_assignments", "ListAssignments"},
        {5, "search_emails", "SearchEmails"},
        {6, "get_mail_event_detail", "GetMailEventDetail"},
        {7, "get_audit_trail", "GetAuditTrail"},
        {8, "summarize_recent_inbox", "SummarizeRecentInbox"},
        {9, "trigger_synthesize_threads", "TriggerSynthesizeThreads"},
        {10, "trigger_review_assignment", "TriggerReviewAssignment"},
        {11, "trigger_extract_decision", "TriggerExtractDecision"},
        {12, "create_assignment", "CreateAssignment"},
        {13, "edit_assignment", "EditAssignment"},
        {14, "create_focus_project", "CreateFocusProject"},
        {15, "edit_focus_project", "EditFocusProject"},
        {16, "propose_rule", "ProposeRule"},
        {17, "propose_memory_item", "ProposeMemoryItem"},
        {18, "draft_reply", "DraftReply"},
        {19, "draft_fresh_email", "DraftFreshEmail"},
        {20, "update_user_preference", "UpdateUserPreference"},
        {21, "cancel_assignment", "CancelAssignment"},
        {22, "dismiss_decision_item", "DismissDecisionItem"},
        {23, "archive_focus_project", "ArchiveFocusProject"},
        {24, "delete_memory_item", "DeleteMemoryItem"},
        {25, "dismiss_agent_ask", "DismissAgentAsk"},
        {26, "list_memory_items", "ListMemoryItems"},
        {27, "retrieve_memory", "RetrieveMemory"},
        {28, "request_body_access", "RequestBodyAccess"},
        {29, "propose_actions", "ProposeActions"},
    };
    // Catches a tool that was added without a row here: the loop below visits only the rows listed
    // and would not miss it.
    ASSERT_EQ(table.size(), kToolCount);
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        // Starts from the number and takes the resulting tool through every other form. For 18 the
        // text must be draft_reply, the display name DraftReply, and tool_number must give 18
        // back.
        auto tool = tool_from_number(row.number);
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool_number(*tool), row.number);
        EXPECT_EQ(to_json_text(*tool).value(), "\"" + row.text + "\"");
        // The text reader and the value-tree reader are separate entry points, so both have to
        // yield the same tool.
        EXPECT_EQ(from_json_text<ToolName>("\"" + row.text + "\"").value(), *tool);
        EXPECT_EQ(from_json_value<ToolName>(json(row.text)).value(), *tool);
        EXPECT_EQ(tool_display_name(*tool), row.display);
        // Suggested-action buttons may run tools 9 to 25 only.
        EXPECT_EQ(is_suggested_action_tool(*tool), row.number >= 9 && row.number <= 25);
    }
    // Numbers run from 0 to 29, so 30 is the first one past the end. It must give an empty result,
    // not a tool value that has no name.
    EXPECT_FALSE(tool_from_number(30));
}

TEST(ToolName, ReadingRefusesEverythingButTheExactText) {
    // The first rows each stray from draft_reply in one way: letter case, a trailing blank, or
    // only the start of the name. Reading must not fold case, trim or complete a prefix.
    const std::vector<std::string> refused_texts = {R"("DRAFT_REPLY")", R"("Draft_Reply")",
                                                    R"("draft_reply ")", R"("draft")", R"("")"};
    for (const auto& text : refused_texts) {
        SCOPED_TRACE(text);
        // The refusal has to list the full set of names, so this also checks that the list in the
        // message is complete and in order.
        EXPECT_THAT(read_error<ToolName>(text), HasSubstr("expected one of " + kAllToolTexts));
    }
    // 0, 18 and 29 are valid for tool_from_number but not as JSON: a tool is written by name only.
    // The right name wrapped in an array is refused too.
    for (const auto* text : {"0", "18", "29", "true", "null", R"(["draft_reply"])"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(from_json_text<ToolName>(text));
        EXPECT_FALSE(from_json_value<ToolName>(json::parse(text)));
    }
}

TEST(ToolCallSpec, WrittenWithToolFirstAndArgsSorted) {
    // The keys of args are given out of order on purpose. The json type keeps object keys sorted
    // at every depth, so a comes before b and, inside a, c comes before d. The record's own
    // members still come out as tool, then args.
    ToolCallSpec call{ToolName::DraftReply, json::parse(R"({"b":1,"a":{"d":2,"c":[3]}})")};
    expect_golden(call, R"({"tool":"draft_reply","args":{"a":{"c":[3],"d":2},"b":1}})");
    // In a value tree the spec itself is a sorted object too, so args now precedes tool.
    EXPECT_EQ(write_value_text(to_json_value(call).value()),
              R"({"args":{"a":{"c":[3],"d":2},"b":1},"tool":"draft_reply"})");

    // The args member may be any JSON value, null included, but the key must be present. Unknown
    // keys are skipped and member order is free. A repeated tool or args is an error, whereas a
    // key repeated inside args keeps its last value, so q given as 1 and then 2 reads as 2. When
    // both members are missing, tool is the one reported.
    run_chat_read_cases<ToolCallSpec>({
        {"null args", R"({"tool":"search_emails","args":null})",
         ToolCallSpec{ToolName::SearchEmails, nullptr}, ""},
        {"array args", R"({"tool":"search_emails","args":[1,2]})",
         ToolCallSpec{ToolName::SearchEmails, json{1, 2}}, ""},
        {"string args", R"({"tool":"search_emails","args":"x"})",
         ToolCallSpec{ToolName::SearchEmails, json("x")}, ""},
        {"args first with an extra key", R"({"args":{"q":"x"},"label":"Go","tool":"search_emails"})",
         ToolCallSpec{ToolName::SearchEmails, json{{"q", "x"}}}, ""},
        {"repeated key inside args keeps the last", R"({"tool":"search_emails","args":{"q":1,"q":2}})",
         ToolCallSpec{ToolName::SearchEmails, json{{"q", 2}}}, ""},
        {"empty object", "{}", std::nullopt, "missing field `tool`"},
        {"args only", R"({"args":{}})", std::nullopt, "missing field `tool`"},
        {"tool only", R"({"tool":"search_emails"})", std::nullopt, "missing field `args`"},
        {"two tools", R"({"tool":"search_emails","tool":"draft_reply","args":null})", std::nullopt,
         "duplicate field `tool`"},
        {"two args", R"({"tool":"search_emails","args":1,"args":2})", std::nullopt, "duplicate field `args`"},
        {"tool as a number", R"({"tool":5,"args":null})", std::nullopt, ""},
        {"not an object", R"("search_emails")", std::nullopt, "struct ToolCallSpec"},
    });
}

TEST(ToolOutcome, GoldenFormsAndReading) {
    // The success payload is free-form JSON, so its keys get sorted on writing: items was given
    // first, yet count comes out first.
    const ToolOutcome success = ToolOutcome::Success{json::parse(R"({"items":[{"id":"t1"}],"count":1})")};
    expect_golden(success, R"({"kind":"success","value":{"count":1,"items":[{"id":"t1"}]}})");
    const ToolOutcome failure = ToolOutcome::Error{"not_found", "没有找到"};
    expect_golden(failure, R"({"kind":"error","value":{"code":"not_found","message":"没有找到"}})");
    // The tree form equals the text form here because kind sorts before value and code before
    // message, which is already the record order.
    EXPECT_EQ(write_value_text(to_json_value(failure).value()),
              R"({"kind":"error","value":{"code":"not_found","message":"没有找到"}})");

    // The payload can arrive before its tag, so it can only be interpreted once kind is known, and
    // the rows with the value first must give the same results as the others. A success takes any
    // value, even null, but not an absent one. An error needs an object with both code and
    // message, and code is reported first when both are missing. Tags match by exact case.
    run_chat_read_cases<ToolOutcome>({
        {"success with null", R"({"kind":"success","value":null})", ToolOutcome::Success{nullptr}, ""},
        {"success without value", R"({"kind":"success"})", std::nullopt, "missing field `value`"},
        {"value only", R"({"value":1})", std::nullopt, "missing field `kind`"},
        {"empty object", "{}", std::nullopt, "missing field `kind`"},
        {"success value first", R"({"value":{"count":1,"items":[{"id":"t1"}]},"kind":"success"})", success,
         ""},
        {"error value first", R"({"value":{"message":"没有找到","code":"not_found"},"x":1,"kind":"error"})",
         failure, ""},
        {"error without message", R"({"kind":"error","value":{"code":"c"}})", std::nullopt,
         "missing field `message`"},
        {"error without both", R"({"kind":"error","value":{}})", std::nullopt, "missing field `code`"},
        {"error with a null code", R"({"kind":"error","value":{"code":null,"message":"m"}})", std::nullopt,
         "invalid type: null"},
        {"error payload a string", R"({"kind":"error","value":"boom"})", std::nullopt,
         "struct variant ToolOutcome::Error"},
        {"error value first, payload an array", R"({"value":[1],"kind":"error"})", std::nullopt,
         "struct variant ToolOutcome::Error"},
        {"tag in other case", R"({"kind":"Success","value":1})", std::nullopt,
         "expected `success` or `error`"},
        {"unknown tag", R"({"kind":"failure","value":1})", std::nullopt, "expected `success` or `error`"},
        {"tag not a string", R"({"kind":1,"value":1})", std::nullopt, ""},
        {"two kinds", R"({"kind":"success","value":1,"kind":"error"})", std::nullopt,
         "duplicate field `kind`"},
        {"two values", R"({"value":1,"value":2,"kind":"success"})", std::nullopt, "duplicate field `value`"},
    });
}

TEST(ToolOutcome, ACopySharesNothingWithItsSource) {
    // Held by pointer so that the test can destroy the source while the copy is still in use.
    auto source =
        std::make_unique<ToolOutcome>(ToolOutcome::Success{json::parse(R"({"a":{"b":[1,2,{"c":"d"}]}})")});
    ToolOutcome copy = *source;
    // Equality is established before the edit, so the inequality checked after it can only come
    // from the edit.
    EXPECT_EQ(copy, *source);
    // Changes the innermost string, reached through two objects and element 2 of an array. A copy
    // that shared any nested level would change along with it.
    std::get<ToolOutcome::Success>(source->value).value["a"]["b"][2]["c"] = "changed";
    EXPECT_NE(copy, *source);
    // After this the copy must stand on its own; storage still borrowed from the source would be
    // gone when the copy is written below.
    source.reset();
    EXPECT_EQ(to_json_text(copy).value(), R"({"kind":"success","value":{"a":{"b":[1,2,{"c":"d"}]}}})");
}

// --- attachments

TEST(ChatAttachment, GoldenFormsForEveryVariant) {
    // A rich card has two members called kind: the outer one picks the attachment variant, the
    // inner one the card type. The first two rows are used again by index below, so new rows
    // belong after them.
    const std::vector<std::pair<ChatAttachment, std::string>> cases = {
        {ChatAttachment::DeepLink{"/compose/outgoing_1", "打开草稿"},
         R"({"kind":"deep_link","value":{"route":"/compose/outgoing_1","label":"打开草稿"}})"},
        {ChatAttachment::RichCard{RichCardKind::EmailSummary, "event_1", "Invoice · a@b.c"},
         R"({"kind":"rich_card","value":{"kind":"email_summary","target_id":"event_1","snippet":"Invoice · a@b.c"}})"},
        {ChatAttachment::RichCard{RichCardKind::AgentAsk, "", ""},
         R"({"kind":"rich_card","value":{"kind":"agent_ask","target_id":"","snippet":""}})"},
        {ChatAttachment::DraftPreview{"outgoing_1", "Re: Invoice", "Thanks", {"a@b.c", "d@e.f"}},
         R"({"kind":"draft_preview","value":{"draft_id":"outgoing_1","subject":"Re: Invoice","body_text":"Thanks",)"
         R"("recipients_to":["a@b.c","d@e.f"]}})"},
        {ChatAttachment::SuggestedAction{"起草回复", {ToolName::DraftReply, json{{"event_id", "event_1"}}}},
         R"({"kind":"suggested_action","value":{"label":"起草回复","suggested_tool_call":)"
         R"({"tool":"draft_reply","args":{"event_id":"event_1"}}}})"},
    };
    for (const auto& [attachment, golden] : cases) {
        SCOPED_TRACE(golden);
        expect_golden(attachment, golden);
    }
    // Only the payload order differs from the text form: label sorts before route, and in the next
    // check snippet sorts before target_id.
    EXPECT_EQ(write_value_text(to_json_value(cases[0].first).value()),
              R"({"kind":"deep_link","value":{"label":"打开草稿","route":"/compose/outgoing_1"}})");
    EXPECT_EQ(
        write_value_text(to_json_value(cases[1].first).value()),
        R"({"kind":"rich_card","value":{"kind":"email_summary","snippet":"Invoice · a@b.c","target_id":"event_1"}})");
    // An empty list is written as an empty array, not as null.
    expect_golden(std::vector<ChatAttachment>{}, "[]");
}

TEST(ChatAttachment, ReadingRules) {
    const ChatAttachment link = ChatAttachment::DeepLink{"/sentinel#assignments", "查看"};
    // Extra keys are skipped both beside the tag and inside the payload, while missing, null or
    // repeated members are refused. Recipients may be an empty list, but not absent, null or a
    // list holding null. A payload given as an array is refused even when its elements follow the
    // field order, as in the card row with three strings.
    run_chat_read_cases<ChatAttachment>({
        {"value first, extra keys everywhere",
         R"({"a":1,"value":{"x":[],"label":"查看","y":{},"route":"/sentinel#assignments"},"b":null,"kind":"deep_link","c":2})",
         link, ""},
        {"kind only", R"({"kind":"deep_link"})", std::nullopt, "missing field `value`"},
        {"value only", R"({"value":{}})", std::nullopt, "missing field `kind`"},
        {"variant name as tag", R"({"kind":"DeepLink","value":{}})", std::nullopt,
         "expected one of `deep_link`, `rich_card`, `draft_preview`, `suggested_action`"},
        {"unknown card kind",
         R"({"kind":"rich_card","value":{"kind":"thread","target_id":"t","snippet":"s"}})", std::nullopt,
         "expected one of `email_summary`, `thread_line`, `decision_item`, `assignment`, `focus_project`, "
         "`agent_ask`, "
         "`memory_item`, `draft_message`"},
        {"empty preview", R"({"kind":"draft_preview","value":{}})", std::nullopt, "missing field `draft_id`"},
        {"preview without recipients",
         R"({"kind":"draft_preview","value":{"draft_id":"d","subject":"s","body_text":"b"}})", std::nullopt,
         "missing field `recipients_to`"},
        {"preview with null recipients",
         R"({"kind":"draft_preview","value":{"draft_id":"d","subject":"s","body_text":"b","recipients_to":null}})",
         std::nullopt, "invalid type: null"},
        {"preview with a null recipient",
         R"({"kind":"draft_preview","value":{"draft_id":"d","subject":"s","body_text":"b","recipients_to":[null]}})",
         std::nullopt, "invalid type: null"},
        {"preview with no recipients",
         R"({"kind":"draft_preview","value":{"draft_id":"d","subject":"s","body_text":"b","recipients_to":[]}})",
         ChatAttachment::DraftPreview{"d", "s", "b", {}}, ""},
        {"card as an array", R"({"kind":"rich_card","value":["thread_line","t","s"]})", std::nullopt,
         "struct variant ChatAttachment::RichCard"},
        {"card as null", R"({"kind":"rich_card","value":null})", std::nullopt,
         "struct variant ChatAttachment::RichCard"},
        {"label twice", R"({"kind":"deep_link","value":{"route":"r","label":"a","label":"b"}})", std::nullopt,
         "duplicate field `label`"},
        {"label null", R"({"kind":"deep_link","value":{"route":"r","label":null}})", std::nullopt,
         "invalid type: null"},
        {"action with a bad tool",
         R"({"kind":"suggested_action","value":{"label":"l","suggested_tool_call":{"tool":"x","args":null}}})",
         std::nullopt, "unknown variant `x`"},
        {"draft message card",
         R"({"kind":"rich_card","value":{"kind":"draft_message","target_id":"o","snippet":"s"}})",
         ChatAttachment::RichCard{RichCardKind::DraftMessage, "o", "s"}, ""},
    });
    // The first element is valid, so the error must come from the second. One bad attachment fails
    // the whole list instead of being dropped from it.
    EXPECT_THAT(read_error<std::vector<ChatAttachment>>(
                    R"([{"kind":"deep_link","value":{"route":"r","label":"l"}},{"kind":"link","value":{}}])"),
                HasSubstr("unknown variant `link`"));
}

// --- content

TEST(ChatContent, GoldenFormsForEveryVariant) {
    // Given with one fraction digit to show that writing pads to milliseconds: 15.5 seconds comes
    // out as 15.500.
    const Timestamp decided_at = at("2024-05-01T08:30:15.5Z");
    // Both states of a confirmation are covered. While undecided, decision and decided_at are
    // written as null and not left out, so the members present are the same before and after a
    // decision.
    const std::vector<std::pair<ChatContent, std::string>> cases = {
        {ChatContent::UserText{"帮我找发票"}, R"({"kind":"user_text","value":{"text":"帮我找发票"}})"},
        {ChatContent::AssistantText{
             "找到 1 封", {"run_1", "run_2"}, {ChatAttachment::DeepLink{"/sentinel#agent-asks", "查看"}}},
         R"({"kind":"assistant_text","value":{"text":"找到 1 封","cites_run_ids":["run_1","run_2"],)"
         R"("attachments":[{"kind":"deep_link","value":{"route":"/sentinel#agent-asks","label":"查看"}}]}})"},
        {ChatContent::ToolCall{ToolName::SearchEmails, json{{"query", "发票"}, {"limit", 5}}, "run_3"},
         R"({"kind":"tool_call","value":{"tool":"search_emails","args":{"limit":5,"query":"发票"},"run_id":"run_3"}})"},
        {ChatContent::ToolResult{ToolName::SearchEmails, "run_3", ToolOutcome::Error{"storage_error", "db"}},
         R"({"kind":"tool_result","value":{"tool":"search_emails","run_id":"run_3",)"
         R"("outcome":{"kind":"error","value":{"code":"storage_error","message":"db"}}}})"},
        {ChatContent::Confirmation{
             "取消嘱托", {ToolName::CancelAssignment, json{{"id", "a1"}}}, std::nullopt, std::nullopt},
         R"({"kind":"confirmation","value":{"action_description":"取消嘱托",)"
         R"("pending_tool_call":{"tool":"cancel_assignment","args":{"id":"a1"}},"decision":null,"decided_at":null}})"},
        {ChatContent::Confirmation{
             "取消嘱托", {ToolName::CancelAssignment, nullptr}, ConfirmationDecision::Accepted, decided_at},
         R"({"kind":"confirmation","value":{"action_description":"取消嘱托",)"
         R"("pending_tool_call":{"tool":"cancel_assignment","args":null},"decision":"accepted",)"
         R"("decided_at":"2024-05-01T08:30:15.500Z"}})"},
        {ChatContent::System{SystemMessageKind::ToolLimitReached, "已达上限"},
         R"({"kind":"system","value":{"kind":"tool_limit_reached","text":"已达上限"}})"},
        {ChatContent::System{SystemMessageKind::SessionStarted, ""},
         R"({"kind":"system","value":{"kind":"session_started","text":""}})"},
    };
    for (const auto& [content, golden] : cases) {
        SCOPED_TRACE(golden);
        expect_golden(content, golden);
    }
    // Index 4 is the undecided confirmation, so a row inserted above it would shift this check. In
    // key order decided_at precedes decision, because the two first differ at d against s.
    EXPECT_EQ(
        write_value_text(to_json_value(cases[4].first).value()),
        R"({"kind":"confirmation","value":{"action_description":"取消嘱托","decided_at":null,"decision":null,)"
        R"("pending_tool_call":{"args":{"id":"a1"},"tool":"cancel_assignment"}}})");
}

TEST(ChatContent, ReadingRules) {
    // The args here are an explicit empty object, since a default-constructed json is null and
    // would not equal the {} in the input. This value is the expected result for the row that
    // omits decision and decided_at, which both read as nullopt.
    const ChatContent confirmation =
        ChatContent::Confirmation{"d", {ToolName::DraftReply, json::object()}, std::nullopt, std::nullopt};
    // A field of another variant counts as an unknown key and is skipped, as text is in a tool
    // call. Objects compare by content, so args given as b then a still match. Errors name the
    // level that failed: a payload of the wrong shape names the variant, a non-object content
    // names the enum. A fault deep inside, such as an attachment without value, fails the whole
    // content.
    run_chat_read_cases<ChatContent>({
        {"value first", R"({"value":{"text":"hi"},"kind":"user_text"})", ChatContent::UserText{"hi"}, ""},
        {"value first, tool call",
         R"({"value":{"run_id":"r","args":{"b":1,"a":2},"tool":"draft_reply"},"kind":"tool_call"})",
         ChatContent::ToolCall{ToolName::DraftReply, json{{"a", 2}, {"b", 1}}, "r"}, ""},
        {"other variant's fields ignored",
         R"({"kind":"tool_call","value":{"text":"x","tool":"draft_reply","args":null,"run_id":"r"}})",
         ChatContent::ToolCall{ToolName::DraftReply, nullptr, "r"}, ""},
        {"kind only", R"({"kind":"tool_call"})", std::nullopt, "missing field `value`"},
        {"value only", R"({"value":{"text":"x"}})", std::nullopt, "missing field `kind`"},
        {"empty object", "{}", std::nullopt, "missing field `kind`"},
        {"tag in other case", R"({"kind":"User_text","value":{"text":"x"}})", std::nullopt,
         "expected one of `user_text`, `assistant_text`, `tool_call`, `tool_result`, `confirmation`, "
         "`system`"},
        {"decision in other case",
         R"({"kind":"confirmation","value":{"action_description":"d","pending_tool_call":{"tool":"draft_reply","args":{}},"decision":"Pending"}})",
         std::nullopt, "expected one of `pending`, `accepted`, `rejected`"},
        {"confirmation without decision",
         R"({"kind":"confirmation","value":{"action_description":"d","pending_tool_call":{"tool":"draft_reply","args":{}}}})",
         confirmation, ""},
        {"confirmation with a bad time",
         R"({"kind":"confirmation","value":{"action_description":"d","pending_tool_call":{"tool":"draft_reply","args":{}},"decided_at":"now"}})",
         std::nullopt, ""},
        {"assistant without attachments",
         R"({"kind":"assistant_text","value":{"text":"t","cites_run_ids":[]}})", std::nullopt,
         "missing field `attachments`"},
        {"assistant with empty lists",
         R"({"kind":"assistant_text","value":{"text":"t","cites_run_ids":[],"attachments":[]}})",
         ChatContent::AssistantText{"t", {}, {}}, ""},
        {"empty tool result", R"({"kind":"tool_result","value":{}})", std::nullopt, "missing field `tool`"},
        {"tool result without outcome",
         R"({"kind":"tool_result","value":{"tool":"draft_reply","run_id":"r"}})", std::nullopt,
         "missing field `outcome`"},
        {"system with a null kind", R"({"kind":"system","value":{"kind":null,"text":"t"}})", std::nullopt,
         "invalid type: null"},
        {"user text as an array", R"({"kind":"user_text","value":["x"]})", std::nullopt,
         "struct variant ChatContent::UserText"},
        {"user text as a string", R"({"kind":"user_text","value":"x"})", std::nullopt,
         "struct variant ChatContent::UserText"},
        {"tool call without args", R"({"kind":"tool_call","value":{"tool":"draft_reply","run_id":"r"}})",
         std::nullopt, "missing field `args`"},
        {"a bad attachment fails the content",
         R"({"kind":"assistant_text","value":{"text":"t","cites_run_ids":[],"attachments":[{"kind":"deep_link"}]}})",
         std::nullopt, "missing field `value`"},
        {"not an object", "3", std::nullopt, "adjacently tagged enum ChatContent"},
    });
}

// --- sessions and turns

class ChatRecordsTest : public ::testing::Test {
protected:
    // The three members depend on each other in declaration order: the clock starts from this time
    // and the guard takes the clock. Reordering them would use a member before it is initialised.
    // The .123 makes lost milliseconds visible in the golden texts.
    Timestamp clock_time = at("2024-05-01T08:30:15.123Z");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(clock_time);
    // Declared last so that it is destroyed first, while the fake clock it was given is still held
    // by the fixture.
    time::ScopedClock guard{clock};
};

TEST_F(ChatRecordsTest, SessionOpenAndArchive) {
    auto s = ChatSession::active("发票问题");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.id.rfind("chat_", 0), 0u);
    // The prefix chat_ has 5 characters and 32 more follow it, 37 in all.
    EXPECT_EQ(s.id.size(), 5u + 32u);
    EXPECT_EQ(s.status, ChatSessionStatus::Active);
    EXPECT_EQ(s.started_at, clock_time);
    EXPECT_EQ(s.last_activity_at, clock_time);
    EXPECT_EQ(s.title, "发票问题");
    EXPECT_EQ(s.turn_count, 0u);
    // The generated id is replaced by a fixed one of the same shape so that the whole record can
    // be compared with a literal.
    s.id = "chat_0123456789abcdef0123456789abcdef";
    // Members without a value, here archived_at and total_cost_estimate, are written as null.
    expect_golden(s,
                  R"({"id":"chat_0123456789abcdef0123456789abcdef","status":"active",)"
                  R"("started_at":"2024-05-01T08:30:15.123Z","last_activity_at":"2024-05-01T08:30:15.123Z",)"
                  R"("archived_at":null,"title":"发票问题","turn_count":0,"total_cost_estimate":null})");

    // Moves the clock from 08:30:15.123 to 08:31:15.123. Without the step, the archive time would
    // equal the start time and a mix-up of the two would go unseen.
    ASSERT_TRUE(clock->advance_seconds(60));
    s.archive();
    EXPECT_EQ(s.status, ChatSessionStatus::Archived);
    ASSERT_TRUE(s.archived_at);
    EXPECT_EQ(*s.archived_at, at("2024-05-01T08:31:15.123Z"));
    // Archiving counts as activity, so the last activity may not lie before the archive time. Only
    // that bound is checked, not equality.
    EXPECT_GE(s.last_activity_at, *s.archived_at);
    EXPECT_THAT(to_json_text(s).value(), HasSubstr(R"("status":"archived")"));
    EXPECT_EQ(from_json_text<ChatSession>(to_json_text(s).value()).value(), s);
}

TEST_F(ChatRecordsTest, TurnCreateAndCost) {
    // The sequence number is passed in by the caller and must come back unchanged in the golden
    // text below.
    auto t = ChatTurn::create("chat_1", 1, ChatRole::User, ChatContent::UserText{"hi"});
    EXPECT_EQ(t.id.rfind("turn_", 0), 0u);
    EXPECT_EQ(t.id.size(), 5u + 32u);
    EXPECT_EQ(t.created_at, clock_time);
    // As with sessions, the generated id gives way to a fixed one before the comparison with a
    // literal.
    t.id = "turn_1";
    expect_golden(t,
                  R"({"id":"turn_1","session_id":"chat_1","seq":1,"role":"user",)"
                  R"("content":{"kind":"user_text","value":{"text":"hi"}},"origin_run_id":null,"cost":null,)"
                  R"("created_at":"2024-05-01T08:30:15.123Z"})");

    auto costed = t.with_cost(ChatTurnCost{"gpt-fast", 1234});
    // The token count is written as totalTokens, in camel case, unlike the snake case members
    // around it.
    EXPECT_THAT(to_json_text(costed).value(),
                HasSubstr(R"("cost":{"model":"gpt-fast","totalTokens":1234},)"));
    EXPECT_EQ(from_json_text<ChatTurn>(to_json_text(costed).value()).value(), costed);
    // Passing nullopt clears the cost. That the result equals t also shows that the earlier
    // with_cost call left t itself unchanged and returned a separate turn.
    EXPECT_EQ(costed.with_cost(std::nullopt), t);

    // A value tree orders the members by key.
    EXPECT_EQ(
        write_value_text(to_json_value(costed).value()),
        R"({"content":{"kind":"user_text","value":{"text":"hi"}},"cost":{"model":"gpt-fast","totalTokens":1234},)"
        R"("created_at":"2024-05-01T08:30:15.123Z","id":"turn_1","origin_run_id":null,"role":"user","seq":1,)"
        R"("session_id":"chat_1"})");

    // Role and content are not paired by the record.
    auto odd = ChatTurn::create("chat_1", 2, ChatRole::System, ChatContent::UserText{"x"});
    // Reading does not check the pairing either: a system role with user text survives the round
    // trip. Code that needs the two to agree has to check that itself.
    EXPECT_EQ(from_json_text<ChatTurn>(to_json_text(odd).value()).value(), odd);
}

TEST_F(ChatRecordsTest, AStoredCostEstimateIsKeptAndABadOneFailsTheSession) {
    auto s = ChatSession::active("t");
    HarnessRunCost cost;
    cost.model_used = "gpt-capable";
    cost.tier_used = ModelTier::Capable;
    // Set to a different tier from tier_used, so that the round trips below would notice if the
    // two fields were swapped.
    cost.degraded_from_tier = ModelTier::Fast;
    cost.output_tokens = 42;
    cost.price_micros = 1500;
    s.total_cost_estimate = cost;
    auto text = to_json_text(s).value();
    // The cost object comes last in the session, right after turn_count, and begins with its
    // model.
    EXPECT_THAT(text, HasSubstr(R"("turn_count":0,"total_cost_estimate":{"model_used":"gpt-capable",)"));
    EXPECT_EQ(from_json_text<ChatSession>(text).value(), s);
    EXPECT_EQ(from_json_value<ChatSession>(to_json_value(s).value()).value(), s);

    auto pos = text.find(R"("tier_used":"capable")");
    // Stops the test if the fragment is not there, since replace would throw std::out_of_range
    // when given npos as a position.
    ASSERT_NE(pos, std::string::npos);
    // Only the tier's value changes, so the text stays well-formed JSON and the refusal below can
    // only come from the unknown tier.
    text.replace(pos, std::string(R"("tier_used":"capable")").size(), R"("tier_used":"huge")");
    // The estimate is optional, yet a present but unreadable one fails the whole session; it is
    // not quietly read as absent.
    EXPECT_THAT(read_error<ChatSession>(text), HasSubstr("unknown variant `huge`"));
}

TEST(ChatRecordsJson, ReadingSessions) {
    // Leaves out the three optional members and adds an unknown one. The status is archived
    // although archived_at is missing, so the reader does not tie the two together. The turn count
    // is 2^32 - 1, the largest that fits in 32 bits.
    auto minimal = from_json_text<ChatSession>(
        R"({"id":"chat_1","status":"archived","started_at":"2024-05-01T08:30:15Z",)"
        R"("last_activity_at":"2024-05-01T08:30:15.5+00:00","turn_count":4294967295,"x":{"y":1}})");
    ASSERT_TRUE(minimal) << minimal.error().display();
    EXPECT_FALSE(minimal->title || minimal->archived_at || minimal->total_cost_estimate);
    // An offset of +00:00 means the same instant as Z, and the record is written back with Z and
    // three fraction digits.
    EXPECT_EQ(minimal->last_activity_at, at("2024-05-01T08:30:15.500Z"));
    EXPECT_THAT(to_json_text(*minimal).value(),
                HasSubstr(R"("last_activity_at":"2024-05-01T08:30:15.500Z")"));
    EXPECT_EQ(minimal->turn_count, 4294967295u);

    // Left without its closing brace on purpose: each row that uses it appends the remaining
    // members and the brace. The rows that alter the status spell out the full object, as that
    // member lies inside this text.
    const std::string head = R"({"id":"chat_1","status":"active","started_at":"2024-05-01T08:30:15Z",)"
                             R"("last_activity_at":"2024-05-01T08:30:15Z")";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // 4294967296 is 2^32, one more than the accepted maximum. It must be refused, as storing it in
    // 32 bits would wrap to 0. For numbers out of range the expected fragment is the offending
    // number itself.
    const std::vector<Case> cases = {
        {"no turn count", head + "}", "missing field `turn_count`"},
        {"negative turn count", head + R"(,"turn_count":-1})", "-1"},
        {"turn count beyond 32 bits", head + R"(,"turn_count":4294967296})", "4294967296"},
        {"null status",
         R"({"id":"chat_1","status":null,"started_at":"2024-05-01T08:30:15Z","last_activity_at":"2024-05-01T08:30:15Z","turn_count":0})",
         "invalid type: null"},
        {"status in other case",
         R"({"id":"chat_1","status":"Active","started_at":"2024-05-01T08:30:15Z","last_activity_at":"2024-05-01T08:30:15Z","turn_count":0})",
         "expected `active` or `archived`"},
        {"title twice", head + R"(,"title":"a","title":"b","turn_count":0})", "duplicate field `title`"},
        {"a string", R"("chat_1")", "struct ChatSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(read_error<ChatSession>(c.text), HasSubstr(c.error));
    }
}

TEST(ChatRecordsJson, ReadingTurnsAndCosts) {
    const std::string content = R"("content":{"kind":"user_text","value":{"text":"hi"}})";
    // Puts seq at the 32-bit maximum and pairs the tool_result role with user text, a combination
    // the reader accepts. The optional origin_run_id and cost are left out and must read as empty.
    auto minimal = from_json_text<ChatTurn>(
        R"({"id":"turn_1","session_id":"chat_1","seq":4294967295,"role":"tool_result",)" + content +
        R"(,"created_at":"2024-05-01T08:30:15Z","zzz":[]})");
    ASSERT_TRUE(minimal) << minimal.error().display();
    EXPECT_FALSE(minimal->origin_run_id || minimal->cost);
    EXPECT_EQ(minimal->role, ChatRole::ToolResult);

    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Several rows stop early, without role or content. They show that a bad or repeated member is
    // reported when it is met, before the check for missing ones. Among missing members the
    // earlier field wins, so seq is named ahead of content.
    const std::vector<Case> cases = {
        {"no seq and no content",
         R"({"id":"t","session_id":"c","role":"user","created_at":"2024-05-01T08:30:15Z"})",
         "missing field `seq`"},
        {"negative seq", R"({"id":"t","session_id":"c","seq":-1})", "-1"},
        {"seq beyond 32 bits", R"({"id":"t","session_id":"c","seq":4294967296})", "4294967296"},
        {"role with a capital", R"({"id":"t","session_id":"c","seq":1,"role":"User"})",
         "expected one of `user`, `assistant`, `tool_call`, `tool_result`, `confirmation`, `system`"},
        {"id twice", R"({"id":"t","id":"u"})", "duplicate field `id`"},
        {"bad content fails the turn",
         R"({"id":"t","session_id":"c","seq":1,"role":"user","content":{"kind":"user_text"},"created_at":"2024-05-01T08:30:15Z"})",
         "missing field `value`"},
        {"a number", "1", "struct ChatTurn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(read_error<ChatTurn>(c.text), HasSubstr(c.error));
    }

    // The snake case spelling is just an unknown key here, so it is skipped and the real member is
    // then reported as missing.
    EXPECT_THAT(read_error<ChatTurnCost>(R"({"model":"m","total_tokens":5})"),
                HasSubstr("missing field `totalTokens`"));
    EXPECT_THAT(read_error<ChatTurnCost>(R"({"model":"m","totalTokens":-5})"), HasSubstr("-5"));
    // A fraction is refused outright; it is neither rounded nor cut down to 1.
    EXPECT_THAT(read_error<ChatTurnCost>(R"({"model":"m","totalTokens":1.5})"), HasSubstr("invalid type"));
    EXPECT_THAT(read_error<ChatTurnCost>(R"("m")"), HasSubstr("struct ChatTurnCost"));
    // 18446744073709551615 is 2^64 - 1 and must come through exactly, which a detour through
    // double would not allow, as it would round to 2^64. The parentheses around the expected value
    // keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(
        from_json_text<ChatTurnCost>(R"({"totalTokens":18446744073709551615,"x":1,"model":""})").value(),
        (ChatTurnCost{"", 18446744073709551615ull}));
    // The enums are written as quoted snake case or lower case texts, the same spellings the
    // readers above insist on.
    EXPECT_EQ(to_json_text(ChatRole::ToolResult).value(), R"("tool_result")");
    EXPECT_EQ(to_json_text(ChatSessionStatus::Archived).value(), R"("archived")");
}

}  // namespace
}  // namespace pellora::core
