/*
 * Pins the chat tool catalogue row by row and then the JSON definitions the planner builds from
 * it. The first test fixes order, texts, access levels and confirmation flags, and it proves that
 * a tool's number is also its index, which the later tests depend on when they index by number.
 * Two tests split the schema work: one records which tools share an input schema, the other
 * compares one exact schema text per group. The last two cover the generated definitions, first
 * their shape and key order, then the refusal of a schema that does not parse.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "chat_planner.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;

// The row order is part of the contract, because a tool's number is used as an index into the
// catalogue and into the planner definitions. Inserting a row in the middle shifts each number
// after it, so the enum, this table and the number groups in the next test have to change
// together.
TEST(ChatToolCatalogue, ThirtyRowsInToolOrder) {
    struct Row {
        std::string_view name;
        std::string_view title;
        std::string_view category;
        HarnessAccessLevel access;
        bool confirm;
    };
    // The two access levels in the table get one-letter aliases to keep each row readable.
    constexpr auto m = HarnessAccessLevel::Metadata;
    constexpr auto s = HarnessAccessLevel::SanitizedSummary;
    const std::vector<Row> expected = {
        {"list_thread_lines", "List thread lines", "query", m, false},
        {"get_thread_detail", "Get one thread detail", "query", m, false},
        {"list_decision_items", "List decision items", "query", m, false},
        {"list_focus_projects", "List focus projects", "query", m, false},
        {"list_assignments", "List user assignments", "query", m, false},
        {"search_emails", "Search local mail metadata", "query", s, false},
        {"get_mail_event_detail", "Get one mail event detail", "query", s, false},
        {"get_audit_trail", "Get audit trail", "query", m, false},
        {"summarize_recent_inbox", "Summarize recent inbox", "query", s, false},
        {"trigger_synthesize_threads", "Trigger thread synthesis", "trigger", s, false},
        {"trigger_review_assignment", "Trigger assignment review", "trigger", s, false},
        {"trigger_extract_decision", "Trigger decision extraction", "trigger", s, false},
        {"create_assignment", "Create assignment candidate", "assignment", m, false},
        {"edit_assignment", "Edit assignment candidate", "assignment", m, false},
        {"create_focus_project", "Create focus project", "focus", m, false},
        {"edit_focus_project", "Edit focus project", "focus", m, false},
        {"propose_rule", "Propose mail rule", "rule", m, false},
        {"propose_memory_item", "Propose memory item", "memory", m, false},
        {"draft_reply", "Draft reply without sending", "compose", s, false},
        {"draft_fresh_email", "Draft new email without sending", "compose", m, false},
        {"update_user_preference", "Update whitelisted preference", "settings", m, true},
        {"cancel_assignment", "Cancel assignment", "assignment", m, true},
        {"dismiss_decision_item", "Dismiss decision item", "decision", m, true},
        {"archive_focus_project", "Archive focus project", "focus", m, true},
        {"delete_memory_item", "Delete memory item", "memory", m, true},
        {"dismiss_agent_ask", "Dismiss agent ask", "ask", m, true},
        {"list_memory_items", "List user memory items", "memory", m, false},
        {"retrieve_memory", "Search user memory items by query", "memory", m, false},
        {"request_body_access", "Ask the user for permission to read a mail body before answering", "privacy",
         m, false},
        {"propose_actions",
         "Surface recommended follow-up actions as clickable buttons; does not execute anything itself",
         "suggest", m, false},
    };
    const auto catalogue = chat_tool_catalogue();
    // Both sizes are asserted, not just expected, because the loop below indexes the two sequences
    // up to 29 and would read past the end of a shorter one.
    ASSERT_EQ(catalogue.size(), 30u);
    ASSERT_EQ(expected.size(), 30u);
    std::set<std::string_view> names;
    for (uint32_t i = 0; i < 30; ++i) {
        // Names the tool in the failure output; without it a mismatch inside the loop would not
        // say which row it came from.
        SCOPED_TRACE(expected[i].name);
        const auto& row = catalogue[i];
        // Ties the enum to the position: the row at index 5 has to hold the tool whose number is
        // 5.
        EXPECT_EQ(tool_number(row.tool), i);
        // The name is stored in the row and also derived from the enum value. Both are checked,
        // since the definitions carry the row's name while other code can obtain it through
        // enum_text.
        EXPECT_EQ(row.name, enum_text(row.tool));
        EXPECT_EQ(row.name, expected[i].name);
        EXPECT_EQ(row.title, expected[i].title);
        EXPECT_EQ(row.category, expected[i].category);
        EXPECT_EQ(row.access_level, expected[i].access);
        EXPECT_EQ(row.requires_confirmation, expected[i].confirm);
        // Compares addresses, not contents: the lookup by enum value has to return a reference to
        // the catalogue's own row. This also requires the catalogue to be a view over lasting
        // storage, as a fresh copy per call would have different addresses.
        EXPECT_EQ(&chat_tool_descriptor(row.tool), &row);
        // The overload taking a number returns a pointer instead of a reference, so that it can
        // answer a number that belongs to no tool.
        EXPECT_EQ(chat_tool_descriptor(i), &row);
        names.insert(row.name);
    }
    // The set drops duplicates, so a size of 30 means that no two rows share a name.
    EXPECT_EQ(names.size(), 30u);
    // 29 is the last valid number and 30 the first one outside the range, which yields null rather
    // than a neighbouring row.
    EXPECT_EQ(chat_tool_descriptor(29u)->tool, ToolName::ProposeActions);
    EXPECT_EQ(chat_tool_descriptor(30u), nullptr);
    // Counts the longest descriptive title in characters, which guards against a silent edit to
    // the wording or a cut-off text.
    EXPECT_EQ(text::char_count(catalogue[29].title), 92u);
}

// Each tool has the same output schema, while input schemas are shared in groups. The grouping
// matters to a maintainer because editing one shared text changes the arguments of all tools in
// its group.
TEST(ChatToolCatalogue, SchemasAreJsonObjectsAndShared) {
    const auto catalogue = chat_tool_catalogue();
    const json output = json::parse(
        R"({"type":"object","additionalProperties":true,"properties":{"items":{"type":"array"},"item":{"type":"object"},"ok":{"type":"boolean"},"message":{"type":"string"}}})");
    std::map<std::string_view, std::vector<uint32_t>> by_schema;
    for (const auto& row : catalogue) {
        SCOPED_TRACE(row.name);
        // Both sides are parsed before comparison, so key order and spacing in the stored output
        // schema do not matter here.
        EXPECT_EQ(json::parse(row.output_schema), output);
        const json input = json::parse(row.input_schema);
        EXPECT_TRUE(input.is_object());
        EXPECT_EQ(input["type"], "object");
        EXPECT_TRUE(input["properties"].is_object());
        // The map compares the schema text itself, so two schemas that differ only in spacing
        // would land in separate groups. Rows are visited in catalogue order, which leaves the
        // numbers within each group ascending.
        by_schema[row.input_schema].push_back(tool_number(row.tool));
    }
    // Collecting only the number lists makes the result independent of how the schema texts happen
    // to sort.
    std::set<std::vector<uint32_t>> groups;
    for (const auto& [schema, ids] : by_schema) groups.insert(ids);
    // The twelve groups cover the 30 tools exactly once: 7 + 9 + four pairs + six single tools. A
    // new tool has to join a group or add one.
    EXPECT_EQ(groups, (std::set<std::vector<uint32_t>>{
                          {0, 2, 3, 4, 8, 9, 26},             // Limit
                          {1, 6, 7, 10, 21, 22, 23, 24, 25},  // Id
                          {5, 27},                            // Query
                          {11, 18},                           // Event
                          {12, 13},                           // Assignment
                          {14, 15},                           // Focus
                          {16},                               // Utterance
                          {17},                               // Memory
                          {19},                               // New mail
                          {20},                               // Preference
                          {28},                               // Body access
                          {29},                               // Actions
                      }));
}

// Takes one tool from each of the twelve groups of the previous test, so the two tests together
// fix the input schema of all 30 tools. Note the difference between the keywords in the new mail
// schema: anyOf accepts both spellings of the mailbox key at once, while oneOf accepts exactly one
// of the three body keys.
TEST(ChatToolCatalogue, TheTwelveInputSchemas) {
    // As the model receives them: keys sorted at every level.
    const std::
        vector<std::pair<ToolName, std::string>>
            cases =
                {
                    {ToolName::ListThreadLines,
                     R"({"additionalProperties":false,"properties":{"limit":{"maximum":100,"minimum":1,"type":"integer"}},"type":"object"})"},
                    {ToolName::GetThreadDetail,
                     R"({"additionalProperties":false,"properties":{"id":{"minLength":1,"type":"string"}},"required":["id"],"type":"object"})"},
                    {ToolName::SearchEmails,
                     R"({"additionalProperties":false,"properties":{"limit":{"maximum":100,"minimum":1,"type":"integer"},"query":{"minLength":1,"type":"string"}},"required":["query"],"type":"object"})"},
                    {ToolName::TriggerExtractDecision,
                     R"({"additionalProperties":false,"anyOf":[{"required":["eventId"]},{"required":["event_id"]},{"required":["id"]}],"properties":{"eventId":{"minLength":1,"type":"string"},"event_id":{"minLength":1,"type":"string"},"id":{"minLength":1,"type":"string"}},"type":"object"})"},
                    {ToolName::CreateAssignment,
                     R"({"additionalProperties":true,"anyOf":[{"required":["utterance"]},{"required":["input"]},{"required":["title","instruction"]},{"required":["id"]}],"properties":{"id":{"minLength":1,"type":"string"},"input":{"type":"object"},"instruction":{"minLength":1,"type":"string"},"title":{"minLength":1,"type":"string"},"utterance":{"minLength":1,"type":"string"}},"type":"object"})"},
                    {ToolName::CreateFocusProject,
                     R"({"additionalProperties":true,"anyOf":[{"required":["title"]},{"required":["id"]}],"properties":{"id":{"minLength":1,"type":"string"},"keywords":{"items":{"type":"string"},"type":"array"},"priority":{"type":"string"},"status":{"type":"string"},"title":{"minLength":1,"type":"string"},"waitingOn":{"type":"string"}},"type":"object"})"},
                    {ToolName::ProposeRule,
                     R"({"additionalProperties":true,"properties":{"utterance":{"minLength":1,"type":"string"}},"required":["utterance"],"type":"object"})"},
                    {ToolName::ProposeMemoryItem,
                     R"({"additionalProperties":true,"properties":{"confidence":{"maximum":1,"minimum":0,"type":"number"},"kind":{"type":"string"},"proposedAction":{"type":"string"},"summary":{"minLength":1,"type":"string"},"title":{"minLength":1,"type":"string"}},"required":["title","summary"],"type":"object"})"},
                    {ToolName::DraftFreshEmail,
                     R"({"additionalProperties":false,"anyOf":[{"required":["mailboxId"]},{"required":["mailbox_id"]}],"oneOf":[{"required":["bodyText"]},{"required":["body_text"]},{"required":["body"]}],"properties":{"body":{"minLength":1,"type":"string"},"bodyText":{"minLength":1,"type":"string"},"body_text":{"minLength":1,"type":"string"},"mailboxId":{"minLength":1,"type":"string"},"mailbox_id":{"minLength":1,"type":"string"},"subject":{"minLength":1,"type":"string"},"to":{"items":{"minLength":1,"type":"string"},"minItems":1,"type":"array"}},"required":["subject","to"],"type":"object"})"},
                    {ToolName::UpdateUserPreference,
                     R"({"additionalProperties":false,"properties":{"field":{"minLength":1,"type":"string"},"value":{}},"required":["field","value"],"type":"object"})"},
                    {ToolName::RequestBodyAccess,
                     R"({"additionalProperties":false,"properties":{"reason":{"maxLength":240,"minLength":1,"type":"string"},"scope":{"enum":["event","sender"],"type":"string"},"target":{"minLength":1,"type":"string"}},"required":["scope","target","reason"],"type":"object"})"},
                    {ToolName::ProposeActions,
                     R"({"additionalProperties":false,"properties":{"actions":{"items":{"additionalProperties":false,"properties":{"args":{"type":"object"},"label":{"minLength":1,"type":"string"},"tool":{"minLength":1,"type":"string"}},"required":["label","tool"],"type":"object"},"maxItems":4,"minItems":1,"type":"array"}},"required":["actions"],"type":"object"})"},
                };
    auto definitions = planner_tool_definitions();
    ASSERT_TRUE(definitions.has_value()) << definitions.error().display();
    for (const auto& [tool, golden] : cases) {
        SCOPED_TRACE(enum_text(tool));
        // The definition is found by tool number, which works because the list has one entry per
        // catalogue row in the same order. Comparing written text instead of parsed values is what
        // makes the key order count.
        EXPECT_EQ(write_value_text((*definitions)[tool_number(tool)]["function"]["parameters"]), golden);
    }
}

// Checks the wrapper around each schema. The sizes matter as much as the names, since an extra key
// would otherwise go unnoticed.
TEST(PlannerToolDefinitions, OnePerRowWithSortedKeys) {
    auto definitions = planner_tool_definitions();
    ASSERT_TRUE(definitions.has_value()) << definitions.error().display();
    ASSERT_EQ(definitions->size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const json& d = (*definitions)[i];
        EXPECT_EQ(d["function"]["name"], enum_text(*tool_from_number(i)));
        // The two outer keys are function and type; the three inside function are description,
        // name and parameters.
        EXPECT_EQ(d.size(), 2u);
        EXPECT_EQ(d["function"].size(), 3u);
    }
    // One whole definition as text shows that the sorting also reaches the wrapper: description
    // comes before name, and function before type.
    EXPECT_EQ(
        write_value_text((*definitions)[1]),
        R"({"function":{"description":"Get one thread detail","name":"get_thread_detail","parameters":)"
        R"({"additionalProperties":false,"properties":{"id":{"minLength":1,"type":"string"}},"required":["id"],)"
        R"("type":"object"}},"type":"function"})");
    // The catalogue title becomes the description, so rewording a title changes what the model
    // reads about the tool.
    EXPECT_EQ((*definitions)[29]["function"]["description"],
              "Surface recommended follow-up actions as clickable buttons; does not execute anything itself");
}

// One schema that does not parse fails the whole call: the valid rows on either side of it do not
// come back as a partial list.
TEST(PlannerToolDefinitions, ABadSchemaStopsTheList) {
    // Works on a copy of the first three rows, leaving the shared catalogue untouched. Taking
    // begin and end from two separate calls is valid only because both calls view the same
    // storage.
    std::vector<ChatToolDescriptor> rows(chat_tool_catalogue().begin(), chat_tool_catalogue().begin() + 3);
    // The changed name shows that the error text takes the name from the row it was given, not
    // from the enum value.
    rows[1].name = "broken_tool";
    // The comma is character 17 and the closing brace character 18. The parser notices the
    // trailing comma only when it meets the brace, hence column 18 in the message.
    rows[1].input_schema = R"({"type":"object",})";
    auto definitions = tool_definitions(rows);
    ASSERT_FALSE(definitions.has_value());
    EXPECT_EQ(definitions.error().display(),
              "validation error: invalid PelChat tool input schema for broken_tool: trailing comma at line 1 "
              "column 18");
}

}  // namespace
}  // namespace pellora::core
