// The pure rules of PelChat: slash words, argument checks and their canonical form, the attachments
// a result gives, and short texts.
#include <gtest/gtest.h>

#include "service/chat/addresses.hpp"
#include "service/chat/costs.hpp"
#include "service/chat/reply_texts.hpp"
#include "service/chat/tool_args.hpp"

namespace pellora::app {
namespace {

using core::ToolName;
using nlohmann::json;

// Each row goes through parse_explicit_chat_tool, which either picks a tool with ready-made args
// or returns nothing. The rows that expect nullopt matter as much as the matches, since they fix
// which near misses must not start a tool.
TEST(ChatRules, SlashShortcuts) {
    struct Case {
        std::string message;
        std::optional<ToolName> tool;
        json args;
    };
    // Outer blanks and a doubled slash are tolerated, but case, a blank after the slash and a
    // slash word later in the text are not. Words that take no argument drop what follows, so
    // "/refresh now" gives empty args, while "/search" with nothing but blanks after it gives no
    // match. The argument keeps its inner spacing, as the two blanks in the budget query show. In
    // the dismiss-ask row, \t is a tab escape, so a tab ends the word and the id is "ask_1".
    const std::vector<Case> cases = {
        {"/threads", ToolName::ListThreadLines, json::object()},
        {"  //threads  ", ToolName::ListThreadLines, json::object()},
        {"/Threads", std::nullopt, {}},
        {"/ threads", std::nullopt, {}},
        {"/thread", std::nullopt, {}},
        {"/help", std::nullopt, {}},
        {"threads /threads", std::nullopt, {}},
        {"/focus 随便 什么", ToolName::ListFocusProjects, json::object()},
        {"/search", std::nullopt, {}},
        {"/search    ", std::nullopt, {}},
        {"/search 预算  审批", ToolName::SearchEmails, {{"query", "预算  审批"}}},
        {"/recall 周", ToolName::RetrieveMemory, {{"query", "周"}}},
        {"/assignment 每周五提醒我交周报", ToolName::CreateAssignment, {{"utterance", "每周五提醒我交周报"}}},
        {"/dismiss-ask\task_1", ToolName::DismissAgentAsk, {{"id", "ask_1"}}},
        {"/review-assignment asg_1", ToolName::TriggerReviewAssignment, {{"id", "asg_1"}}},
        {"/refresh now", ToolName::TriggerSynthesizeThreads, json::object()},
        {"/summary", ToolName::SummarizeRecentInbox, json::object()},
        {"/decisions", ToolName::ListDecisionItems, json::object()},
        {"/memory", ToolName::ListMemoryItems, json::object()},
        {"/assignments", ToolName::ListAssignments, json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = parse_explicit_chat_tool(c.message);
        // ASSERT leaves the test on a mismatch, so past this line r and c.tool are both filled or
        // both empty. That is what allows the dereferences below once the empty case is skipped.
        ASSERT_EQ(r.has_value(), c.tool.has_value());
        if (!r) continue;
        EXPECT_EQ(r->first, *c.tool);
        EXPECT_EQ(r->second, c.args);
    }
}

// An empty result means the args pass; otherwise the displayed text is compared whole, prefix and
// parameter name included. Rewording a message or changing which key is reported first therefore
// breaks a row here.
TEST(ChatRules, ArgumentValidation) {
    struct Case {
        std::string name;
        ToolName tool;
        json args;
        std::string error;  // empty: passes
    };
    // Builds 130 arrays around one string. json::array forces a wrapping level on each pass, where
    // plain braces around a single json value could be taken as a copy and leave the depth
    // unchanged.
    json deep = "x";
    for (int i = 0; i < 130; ++i) deep = json::array({deep});
    // A blank string or a number does not count as an id, yet an explicit null does count as a
    // given preference value or assignment input. A blank eventId does not block the check,
    // because a filled id stands in for it. For a fresh mail an empty "to" array passes and a text
    // fails, so the type is checked and not whether there are recipients. Scope is trimmed before
    // the comparison but its case is not folded: " sender " passes, "Sender" does not.
    const std::vector<Case> cases = {
        {"no requirement, array args", ToolName::ListThreadLines, json::array({1}), ""},
        {"text args fail the first key", ToolName::GetThreadDetail, "id", "validation: 缺少参数 id"},
        {"blank id", ToolName::GetThreadDetail, {{"id", "  "}}, "validation: 缺少参数 id"},
        {"numeric id", ToolName::GetThreadDetail, {{"id", 7}}, "validation: 缺少参数 id"},
        {"blank eventId, id given", ToolName::TriggerExtractDecision, {{"eventId", " "}, {"id", "e1"}}, ""},
        {"no event id", ToolName::DraftReply, {{"event", "e1"}}, "validation: 缺少参数 eventId"},
        {"preference value null", ToolName::UpdateUserPreference, {{"field", "x"}, {"value", nullptr}}, ""},
        {"preference without value",
         ToolName::UpdateUserPreference,
         {{"field", "x"}},
         "validation: 缺少参数 value"},
        {"assignment input null", ToolName::CreateAssignment, {{"input", nullptr}}, ""},
        {"assignment title only",
         ToolName::CreateAssignment,
         {{"title", "t"}},
         "validation: 缺少参数 instruction"},
        {"body scope padded",
         ToolName::RequestBodyAccess,
         {{"scope", " sender "}, {"target", "a"}, {"reason", "r"}},
         ""},
        {"body scope capital",
         ToolName::RequestBodyAccess,
         {{"scope", "Sender"}, {"target", "a"}, {"reason", "r"}},
         "validation: 参数 scope 只能是 event 或 sender"},
        {"fresh mail body only",
         ToolName::DraftFreshEmail,
         {{"mailbox_id", "m"}, {"subject", "s"}, {"body", "b"}, {"to", json::array()}},
         ""},
        {"fresh mail to as text",
         ToolName::DraftFreshEmail,
         {{"mailboxId", "m"}, {"subject", "s"}, {"bodyText", "b"}, {"to", "a@x"}},
         "validation: 缺少参数 to"},
        {"actions only a query tool",
         ToolName::ProposeActions,
         {{"actions", {{{"label", "看"}, {"tool", "list_thread_lines"}}}}},
         "validation: 建议动作里没有任何可执行项（每项需 label + 已注册的 tool）"},
        {"actions item without args",
         ToolName::ProposeActions,
         {{"actions", {{{"label", "删"}, {"tool", "delete_memory_item"}}}}},
         ""},
        {"memory without summary",
         ToolName::ProposeMemoryItem,
         {{"title", "t"}},
         "validation: 缺少参数 summary"},
        {"too deep to store",
         ToolName::ListFocusProjects,
         {{"x", deep}},
         "validation: 工具参数嵌套层级过深，无法保存"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_chat_tool_args(c.tool, c.args);
        // The streamed r.error() is evaluated only when the expectation fails, which is exactly
        // when r holds an error.
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // Pins the upper edge of the registered tools: 29 is found and 30 is refused. Registering a
    // tool at 30 means moving these numbers.
    EXPECT_FALSE(chat_tool_descriptor(30));
    EXPECT_EQ(chat_tool_descriptor(30).error().display(), "validation: 未注册的PelChat工具");
    EXPECT_TRUE(chat_tool_descriptor(29));
}

TEST(ChatRules, CanonicalFormComparesWhatMeansTheSame) {
    const json args = {{"b", {" x ", 2, "a"}}, {"a", " Q "}};
    // String values are trimmed and array items put in a fixed order, so [" x ", 2, "a"] becomes
    // ["a","x",2]. Strings come before the number here, which is not the library's own ordering,
    // where numbers rank below strings; changing the sort to the plain json comparison would alter
    // this text.
    const json canonical = normalize_chat_tool_args(args);
    EXPECT_EQ(canonical.dump(), R"({"a":"Q","b":["a","x",2]})");
    EXPECT_TRUE(chat_args_equal(normalize_chat_tool_args(json{{"k", {1, "z"}}}),
                                normalize_chat_tool_args(json{{"k", {" z", 1}}})));
    // Stricter than the json library's ==, which treats 1 and 1.0 as equal.
    EXPECT_FALSE(chat_args_equal(json{{"n", 1}}, json{{"n", 1.0}}));
    // Trimming applies to values and not to object keys, so " k" and "k" stay different arguments.
    EXPECT_FALSE(
        chat_args_equal(normalize_chat_tool_args(json{{" k", 1}}), normalize_chat_tool_args(json{{"k", 1}})));
}

TEST(ChatRules, AttachmentsOfResults) {
    using core::ChatAttachment;
    // The first item has a null title and its text under the snake-case ask_text, and its card
    // shows the id. The second has no title and shows askText. The third has no id and yields no
    // card, hence two cards from three items.
    auto cards = chat_tool_attachments(ToolName::ListDecisionItems,
                                       {{"decisions",
                                         {{{"id", "d1"}, {"title", nullptr}, {"ask_text", "确认预算"}},
                                          {{"id", "d2"}, {"askText", "签字"}},
                                          {{"x", 1}}}}});
    // The size is asserted first because the indexing below would run past the end of a shorter
    // list. std::get also checks the kind of attachment, since it throws when the variant holds
    // another type.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(std::get<ChatAttachment::RichCard>(cards[0].value).snippet, "d1");
    EXPECT_EQ(std::get<ChatAttachment::RichCard>(cards[1].value).snippet, "签字");

    auto mails = chat_tool_attachments(
        ToolName::SearchEmails,
        {{"events",
          {{{"subject", "无 id"}}, {{"id", "e2"}, {"subject", "S"}, {"sender", "B"}, {"preview", ""}}}}});
    ASSERT_EQ(mails.size(), 1u);
    // An empty preview still leaves its separator, so the snippet ends in " · ". The event without
    // an id was dropped before this point.
    EXPECT_EQ(std::get<ChatAttachment::RichCard>(mails[0].value).snippet, "S · B · ");

    // An empty list, a missing key and a value of the wrong type all count as a search without
    // hits, and each gives the suggested actions instead of an empty list.
    for (json result : {json{{"events", json::array()}}, json::object(), json{{"events", json::object()}}}) {
        SCOPED_TRACE(result.dump());
        EXPECT_EQ(chat_tool_attachments(ToolName::SearchEmails, result), search_miss_suggested_actions());
    }

    // One draft gives two attachments in a fixed order, the link and then the preview. The
    // 300-character body is cut to 280 plus "...", the missing subject gets a placeholder, and the
    // number among the recipients is left out.
    auto draft = chat_tool_attachments(
        ToolName::DraftFreshEmail,
        {{"draft", {{"id", "out_1"}, {"bodyText", std::string(300, 'b')}, {"recipientsTo", {"a@x", 3}}}}});
    ASSERT_EQ(draft.size(), 2u);
    EXPECT_EQ(std::get<ChatAttachment::DeepLink>(draft[0].value).route, "/compose/out_1");
    const auto& preview = std::get<ChatAttachment::DraftPreview>(draft[1].value);
    EXPECT_EQ(preview.subject, "未命名草稿");
    EXPECT_EQ(preview.body_text, std::string(280, 'b') + "...");
    EXPECT_EQ(preview.recipients_to, (std::vector<std::string>{"a@x"}));

    // A numeric id is not turned into text, so the candidate gives no attachment. Unlike an empty
    // search, an empty action list has no substitute either.
    EXPECT_TRUE(chat_tool_attachments(ToolName::CreateAssignment, {{"candidate", {{"id", 5}}}}).empty());
    EXPECT_TRUE(chat_tool_attachments(ToolName::ProposeActions, {{"actions", json::array()}}).empty());
}

TEST(ChatRules, ShortTexts) {
    // The limit counts the kept text and not the dots: 121 characters at a limit of 120 give 120
    // plus "...", while exactly 120 stay untouched.
    EXPECT_EQ(truncate_chars(std::string(121, 'a'), 120), std::string(120, 'a') + "...");
    EXPECT_EQ(truncate_chars(std::string(120, 'a'), 120), std::string(120, 'a'));
    // Counts characters, not bytes. Each of these takes three bytes in UTF-8, so a byte limit of 3
    // would keep only the first one.
    EXPECT_EQ(truncate_chars("一二三四", 3), "一二三...");
    EXPECT_EQ(chat_title_from("   "), "PelChat对话");
    EXPECT_EQ(chat_title_from("  你好  "), "你好");
    EXPECT_EQ(chat_confirmation_prompt(ToolName::UpdateUserPreference, {{"field", " bubbleForNudges "}}),
              "确认更新偏好字段 bubbleForNudges？");
    EXPECT_EQ(chat_confirmation_prompt(ToolName::ListThreadLines, json::object()), "确认执行这次操作？");
    // Counts absent from the result read as 0. The pending count of 3 does not show up in the text
    // while followupScheduled is false.
    EXPECT_EQ(
        chat_tool_summary(ToolName::TriggerSynthesizeThreads,
                          core::ToolOutcome::Success{{{"pendingCount", 3}, {"followupScheduled", false}}}),
        "主线刷新完成：新增/更新 0 条，归档 0 条，失败 0 条。");
    EXPECT_EQ(chat_tool_summary(ToolName::GetMailEventDetail,
                                core::ToolOutcome::Success{{{"event", {{"bodyAccess", "metadata_only"}}}}}),
              "已读取这封邮件的摘要信息；正文仍需授权。");
    EXPECT_EQ(service::sanitize_address_list({" A@x.example ", "a@X.example", "nobody", "", "b@y"}),
              (std::vector<std::string>{"A@x.example", "b@y"}));
}

TEST(ChatRules, ReportedModelCostIsWrittenIntoTheRun) {
    // The two usage sets differ in output, 40 against 3, so the token count alone tells which of
    // them was used.
    const json usage = {{"uncached_input", 100}, {"cache_read", 10}, {"cache_write", 0}, {"output", 40}};
    const json estimate = {{"uncached_input", 7}, {"cache_read", 0}, {"cache_write", 0}, {"output", 3}};
    struct Case {
        std::string name;
        json result;
        // True when the report is accepted, not when the model name changes: the row without usage
        // is accepted and still keeps "local_heuristic".
        bool changed;
        std::string model;
        uint64_t output_tokens;
        core::UsageSource source;
        core::ModelTier tier;
    };
    const json base = {{"provider", "openai_compatible"}, {"model", "big"}, {"tierUsed", "capable"}};
    // Copies base and lets the extra keys override it, which is how one row replaces tierUsed,
    // then wraps the report as _cost beside an ordinary result field.
    auto with = [&](json extra) {
        json c = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = *it;
        return json{{"summary", "s"}, {"_cost", c}};
    };
    // A report without a model is ignored as a whole, even with valid usage. Provider usage that
    // lacks some counts is not used in part; the estimate replaces it, giving 3 output tokens and
    // not 1. With no usage at all, model and counts stay as they were, but the tier is still taken
    // over.
    const std::vector<Case> cases = {
        {"no report",
         {{"summary", "s"}},
         false,
         "local_heuristic",
         0,
         core::UsageSource::Estimated,
         core::ModelTier::Fast},
        {"no model",
         {{"_cost", {{"provider", "p"}, {"providerUsage", usage}}}},
         false,
         "local_heuristic",
         0,
         core::UsageSource::Estimated,
         core::ModelTier::Fast},
        {"provider usage wins", with({{"providerUsage", usage}, {"estimatedUsage", estimate}}), true, "big",
         40, core::UsageSource::Provider, core::ModelTier::Capable},
        {"bad provider usage falls back",
         with({{"providerUsage", {{"output", 1}}}, {"estimatedUsage", estimate}}), true, "big", 3,
         core::UsageSource::Estimated, core::ModelTier::Capable},
        {"tier as a one-key object", with({{"tierUsed", {{"fast", nullptr}}}, {"estimatedUsage", estimate}}),
         true, "big", 3, core::UsageSource::Estimated, core::ModelTier::Fast},
        {"no usage keeps the counts", with(json::object()), true, "local_heuristic", 0,
         core::UsageSource::Estimated, core::ModelTier::Capable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::HarnessRunCost cost;
        // Model and degradation are seeded so that an untouched run can be told from a rewritten
        // one. The other expected values of the ignored reports, such as Fast and 0 tokens, rest
        // on the defaults of HarnessRunCost.
        cost.model_used = "local_heuristic";
        cost.degraded_from_tier = core::ModelTier::Capable;
        apply_chat_tool_cost(cost, core::ToolOutcome::Success{c.result});
        EXPECT_EQ(cost.model_used, c.model);
        EXPECT_EQ(cost.output_tokens, c.output_tokens);
        EXPECT_EQ(cost.usage_source, c.source);
        EXPECT_EQ(cost.tier_used, c.tier);
        // A report clears a degradation it does not name.
        EXPECT_EQ(cost.degraded_from_tier.has_value(), !c.changed);
        // The expected price comes from the estimator and not from a literal, so a new rate does
        // not break the test. The four counts follow the order of the usage object: uncached
        // input, cache read, cache write, output.
        if (c.source == core::UsageSource::Provider) {
            EXPECT_EQ(cost.price_micros,
                      core::estimate_price_micros("openai_compatible", "big", {100, 10, 0, 40}));
        }
    }
}

}  // namespace
}  // namespace pellora::app
