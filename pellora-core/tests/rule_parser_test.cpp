/*
 * Covers the path from a user's sentence to a rule draft: the prompts sent to the model, the
 * reading of its answer, and the whole call against a fake server. An answer passes two stages,
 * decoding into ModelRuleCandidate, which is strict about types, and into_draft, which fills
 * defaults, cleans up text and refuses unknown words. The tests check these stages apart first and
 * then through parse_rule_with_model, where failures gain the caller's wording. The helper draft()
 * holds the values expected when the model leaves something out, so many cases state only what
 * differs.
 */
#include "rule_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "fake_openai_server.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::openai_usage;
using test_support::text_reply;

// Ends each line with a line break, the last one included, so the expected prompts end in one too.
// Neighbouring literals with no comma between them form a single line; a comma added or lost in a
// list changes the expected text.
std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}

MailboxAccount account(std::string id, std::string email, std::optional<std::string> display_name) {
    MailboxAccount a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    return a;
}

// A valid endpoint that points at the fake server. Tests start from it and change single fields,
// so a failure can be traced to the change.
RuleParseModelEndpoint endpoint_for(const FakeOpenAiServer& server) {
    RuleParseModelEndpoint e;
    e.provider = "openai_compatible";
    e.base_url = server.base_url();
    e.api_key = "sk-rule";
    e.model = "rule-model";
    e.timeout_seconds = 5;
    return e;
}

// ---------------------------------------------------------------------------------------------------
// Prompts

TEST(RuleParserPrompts, SystemPromptIsTheGoldenText) {
    // The one place where the wording is written out; the request test below takes the prompt from
    // the function itself. A change to the prompt has to be repeated here.
    EXPECT_EQ(rule_parser_system_prompt(),
              lines({
                  "你是Pellora的规则解析器。把用户的自然语言规则转换成一条确定性的本地邮件规则候选。"
                  "只允许使用用户的输入和请求中给出的邮箱列表，不要推断未出现的事实。",
                  "",
                  "输出必须是恰好一个 JSON 对象，不要带 markdown。所有自然语言字段（rationale 等）一律使用简体中文。"
                  "结构如下（其中枚举值保持英文小写，请勿翻译）：",
                  "{",
                  R"(  "predicate": {)",
                  R"(    "sender": "字符串或 null",)",
                  R"(    "sender_domain": "字符串或 null",)",
                  R"(    "subject_contains": ["关键词"],)",
                  R"(    "mailbox_id": "字符串或 null")",
                  "  },",
                  R"(  "result": "allow|block|protect",)",
                  R"(  "action": "skip|notify_only|ai_judge|create_task",)",
                  R"(  "priority": 100,)",
                  R"(  "rationale": "向用户解释这条规则的简短中文说明",)",
                  R"(  "parser_confidence": 0.0)",
                  "}",
                  "",
                  "约束：",
                  "- sender 是发件人地址的子串匹配（大小写不敏感）。",
                  "- sender_domain 是规范化后的域名，不带 @ 也不带通配符前缀。",
                  "- subject_contains 是主题关键词的 AND 列表。",
                  "- mailbox_id 必须严格从给定邮箱列表中复制；用户没指明邮箱时留 null。",
                  "- 用户表述含糊时，仍输出最可能的部分谓词，并把 parser_confidence 设为 0.5 以下，rationale "
                  "中写清原因。",
                  "- 永远不要输出时间窗、附件谓词、OR、NOT 或其他不支持的字段。",
              }));
}

TEST(RuleParserPrompts, TemplateStartsWithACommentBlock) {
    // The comment block belongs to the template only. The rendered messages in the next tests
    // begin directly with the mailbox list, so rendering has to drop it.
    EXPECT_TRUE(rule_parse_template().starts_with("<!--"));
    EXPECT_NE(rule_parse_template().find("mailbox_lines"), std::string_view::npos);
}

TEST(RuleParserPrompts, UserMessageWithoutAccounts) {
    // An empty list is shown as a line of its own and not left blank. The sentence loses its outer
    // spaces, tab and line break.
    EXPECT_EQ(render_rule_parse_prompt({}, "  \t不要再给我看 spam.com 的邮件 \n"),
              lines({"邮箱列表：", "（无）", "", "用户输入：", "不要再给我看 spam.com 的邮件"}));
}

TEST(RuleParserPrompts, AccountsAreSortedByIdBytes) {
    // Given in the order b, B, a. By bytes the capital B comes before both small letters, so
    // mailbox_B leads; an order that ignored case would put mailbox_a first.
    const std::vector<MailboxAccount> accounts = {
        account("mailbox_b", "b@example.com", std::nullopt),
        account("mailbox_B", "big@example.com", "大写"),
        account("mailbox_a", "a@example.com", "工作"),
    };
    // A missing display name still writes its label, which leaves a space at the end of the line.
    EXPECT_EQ(render_rule_parse_prompt(accounts, "屏蔽广告"),
              lines({
                  "邮箱列表：",
                  "- id: mailbox_B | email: big@example.com | display_name: 大写",
                  "- id: mailbox_a | email: a@example.com | display_name: 工作",
                  "- id: mailbox_b | email: b@example.com | display_name: ",
                  "",
                  "用户输入：",
                  "屏蔽广告",
              }));
}

TEST(RuleParserPrompts, SentenceHoldingAPlaceholderIsNotExpanded) {
    const std::vector<MailboxAccount> one = {account("m", "m@x.com", std::nullopt)};
    // The sentence looks like the template's own placeholder. It must come out as typed, so text
    // put into the template may not be searched for placeholders again.
    const auto out = render_rule_parse_prompt(one, "{{mailbox_lines}}");
    EXPECT_EQ(out, lines({"邮箱列表：", "- id: m | email: m@x.com | display_name: ", "", "用户输入：",
                          "{{mailbox_lines}}"}));
}

// ---------------------------------------------------------------------------------------------------
// Reading the answer

using Outcome = std::variant<RuleCandidateDraft, CoreError>;

// The default arguments are what into_draft gives for an answer without those fields. The default
// source is the trimmed form of the sentence passed in IntoDraftCases, so the two have to change
// together.
RuleCandidateDraft draft(RulePredicate predicate, RuleResult result, RuleAction action, int32_t priority = 100,
                         std::string rationale = std::string(kDefaultRuleRationale),
                         std::string source = "屏蔽 spam.com", float confidence = 0.5f) {
    return RuleCandidateDraft{std::move(predicate), result,  action, priority, std::move(rationale),
                              std::move(source),    confidence};
}

// Covers what happens after a successful decode, where most oddities are mended and only unknown
// result or action words are refused. A confidence is clamped to the range 0 to 1, so 1.7 becomes
// 1.0 and -3 becomes 0.0, while a priority is kept whatever its size. A rationale made only of
// blanks, the wide space U+3000 included, gives way to the default.
TEST(ModelRuleCandidate, IntoDraftCases) {
    const auto none = std::nullopt;
    const RulePredicate empty{};
    // The fields are sender, sender domain, subject keywords and mailbox id. The normalising case
    // reaches this same domain from " @*.SPAM.com" by dropping the blank, the @ and the wildcard
    // and lowering the case. A sender is only trimmed and keeps its capitals, and blank keywords
    // and a blank mailbox id disappear.
    const RulePredicate spam{none, "spam.com", {}, none};
    struct Case {
        std::string name;
        std::string answer;
        // Holds either the draft or the error, and the loop below picks its checks by which of the
        // two is there.
        Outcome expected;
    };
    using R = RuleResult;
    using A = RuleAction;
    // The message carries the word as it was compared, trimmed and in lower case: " High " is
    // reported as "high", and a blank result leaves nothing after the colon.
    auto rule_error = [](std::string m) { return CoreError::rule(std::move(m)); };
    // A result is taken from the top level, then from "then", and is Allow if neither has one;
    // null counts as absent. An action is looked up the same way and otherwise follows the result:
    // Block gives Skip, Protect gives NotifyOnly, Allow gives AiJudge. It never works backwards,
    // so an action of "block" alone gives Skip with the result still Allow. With both words
    // unknown, the result is the one reported.
    const std::vector<Case> cases = {
        {"empty answer: allow, ai_judge and every default", "{}", draft(empty, R::Allow, A::AiJudge)},
        {"only a then object with block", R"({"predicate":{"sender_domain":"spam.com"},"then":{"result":"block"}})",
         draft(spam, R::Block, A::Skip)},
        {"when is the predicate", R"({"when":{"sender_domain":"spam.com"},"result":"block"})",
         draft(spam, R::Block, A::Skip)},
        {"capital letter and trailing space", R"({"result":"Protect "})", draft(empty, R::Protect, A::NotifyOnly)},
        {"alias task", R"({"result":"allow","action":" TASK"})", draft(empty, R::Allow, A::CreateTask)},
        {"alias notify", R"({"action":"notify"})", draft(empty, R::Allow, A::NotifyOnly)},
        {"alias protect", R"({"action":"protect"})", draft(empty, R::Allow, A::NotifyOnly)},
        {"alias block", R"({"action":"block"})", draft(empty, R::Allow, A::Skip)},
        {"alias ai", R"({"result":"block","action":"ai"})", draft(empty, R::Block, A::AiJudge)},
        {"alias allow", R"({"action":"allow"})", draft(empty, R::Allow, A::AiJudge)},
        {"top level beats then",
         R"({"result":"protect","action":"create_task","then":{"result":"block","action":"skip"}})",
         draft(empty, R::Protect, A::CreateTask)},
        {"null top level falls to then", R"({"result":null,"action":null,"then":{"result":"block","action":"notify"}})",
         draft(empty, R::Block, A::NotifyOnly)},
        {"null then", R"({"then":null})", draft(empty, R::Allow, A::AiJudge)},
        {"unknown result, checked before the action", R"({"result":" High ","action":"nonsense"})",
         rule_error("unknown rule result: high")},
        {"empty result", R"({"result":"  "})", rule_error("unknown rule result: ")},
        {"unknown action", R"({"result":"block","action":"Delete"})", rule_error("unknown rule action: delete")},
        {"predicate normalised",
         R"({"predicate":{"sender":" Boss@X.com ","sender_domain":" @*.SPAM.com","subject_contains":[" 发票 ","  "],)"
         R"("mailbox_id":" ","other":1}})",
         draft(RulePredicate{"Boss@X.com", "spam.com", {"发票"}, none}, R::Allow, A::AiJudge)},
        {"rationale trimmed", R"({"rationale":"  屏蔽垃圾邮件 "})",
         draft(empty, R::Allow, A::AiJudge, 100, "屏蔽垃圾邮件")},
        {"blank rationale", R"({"rationale":" \u3000"})", draft(empty, R::Allow, A::AiJudge)},
        {"confidence above 1", R"({"parser_confidence":1.7})",
         draft(empty, R::Allow, A::AiJudge, 100, std::string(kDefaultRuleRationale), "屏蔽 spam.com", 1.0f)},
        {"confidence below 0", R"({"parser_confidence":-3})",
         draft(empty, R::Allow, A::AiJudge, 100, std::string(kDefaultRuleRationale), "屏蔽 spam.com", 0.0f)},
        {"priority kept without range check", R"({"priority":-2147483648})",
         draft(empty, R::Allow, A::AiJudge, -2147483648)},
        {"model's empty sentence stays", R"({"source_utterance":""})",
         draft(empty, R::Allow, A::AiJudge, 100, std::string(kDefaultRuleRationale), "")},
        {"model's sentence kept untrimmed", R"({"source_utterance":" 原话 "})",
         draft(empty, R::Allow, A::AiJudge, 100, std::string(kDefaultRuleRationale), " 原话 ")},
        {"null sentence takes the caller's", R"({"source_utterance":null})", draft(empty, R::Allow, A::AiJudge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = from_json_text<ModelRuleCandidate>(c.answer);
        ASSERT_TRUE(decoded) << decoded.error().display();
        // The candidate is handed over by the move and must not be read afterwards. The sentence
        // passed here is used, trimmed, only when the model gave none or null; a sentence from the
        // model stays as it is, even if empty or with outer spaces.
        auto out = std::move(*decoded).into_draft("  屏蔽 spam.com \n");
        // get_if gives null when the case expects a draft, which sends the loop to the other
        // branch.
        if (const auto* error = std::get_if<CoreError>(&c.expected)) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), *error);
        } else {
            ASSERT_TRUE(out) << out.error().display();
            EXPECT_EQ(*out, std::get<RuleCandidateDraft>(c.expected));
        }
    }
}

// Answers that fail before into_draft is reached. Null is not treated alike everywhere: a null
// result or "then" counts as absent in the cases above, but a null predicate, priority, rationale
// or keyword list is an error.
TEST(ModelRuleCandidate, UndecodableAnswers) {
    struct Case {
        std::string name;
        std::string answer;
        std::string error;
    };
    // "when" is another name for "predicate", so an answer with both counts as a repeated field.
    // 2147483648 is one past the largest signed 32-bit number and is refused as a value, while 1.5
    // is refused as a type.
    const std::vector<Case> cases = {
        {"null subject_contains", R"({"predicate":{"subject_contains":null}})",
         "invalid type: null, expected a sequence at line 1 column 34"},
        {"when and predicate", R"({"when":{},"predicate":{}})", "duplicate field `predicate` at line 1 column 24"},
        {"predicate twice", R"({"predicate":{},"predicate":{}})", "duplicate field `predicate` at line 1 column 29"},
        {"fractional priority", R"({"priority":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {"priority beyond 32 bits", R"({"priority":2147483648})", "invalid value"},
        {"null priority", R"({"priority":null})", "invalid type: null"},
        {"null rationale", R"({"rationale":null})", "invalid type: null"},
        {"text confidence", R"({"parser_confidence":"0.9"})", "invalid type: string"},
        {"null predicate", R"({"predicate":null})", "invalid type: null"},
        {"numeric result", R"({"result":1})", "invalid type: integer `1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = from_json_text<ModelRuleCandidate>(c.answer);
        ASSERT_FALSE(decoded);
        // Compares only the beginning, so a case may leave out the rest of the message, such as
        // the position in the text.
        EXPECT_THAT(decoded.error().display(), ::testing::StartsWith(c.error));
    }
    // Unknown keys are skipped, whatever their value. The result is still plain text at this
    // stage; turning it into a RuleResult is left to into_draft.
    auto extra = from_json_text<ModelRuleCandidate>(R"({"surprise":[1],"result":"block"})");
    ASSERT_TRUE(extra) << extra.error().display();
    EXPECT_EQ(extra->result, "block");
}

// ---------------------------------------------------------------------------------------------------
// Against the fake endpoint

TEST(ParseRuleWithModel, SendsOneRequestAndReturnsTheDraftWithUsage) {
    FakeOpenAiServer server;
    // The answer sits in a markdown fence, which has to be stripped before decoding. It names no
    // action and no sentence, so both must be filled in.
    server.push(chat_reply("```json\n{\"predicate\":{\"sender_domain\":\"@Spam.com\"},\"result\":\"block\","
                           "\"rationale\":\"屏蔽\",\"parser_confidence\":0.9}\n```",
                           openai_usage(900, 200, 300)));
    RuleParseModelEndpoint endpoint = endpoint_for(server);
    // Each field is made untidy in its own way. The provider is matched without regard to case and
    // outer spaces, the extra slash may not double in the path, and the key is trimmed for the
    // header, but the model goes out with its spaces, as the expected body shows.
    endpoint.provider = " OpenAI ";
    endpoint.base_url += "/";
    endpoint.api_key = "  sk-rule \t";
    endpoint.model = " rule-model ";
    // Listed against the order of their ids, so the request body also proves that the accounts are
    // sorted before they are sent.
    const std::vector<MailboxAccount> accounts = {account("mailbox_2", "two@x.com", "二"),
                                                  account("mailbox_1", "one@x.com", std::nullopt)};

    auto out = parse_rule_with_model(endpoint, " 以后 spam.com 的邮件都不要 ", accounts);

    ASSERT_TRUE(out) << out.error().display();
    // The 900 reported tokens include the 200 that are counted on their own, so 700 remain for the
    // first field; the 300 pass through unchanged.
    EXPECT_EQ(out->usage, (UsageFields{700, 200, 0, 300}));
    // Skip follows from Block, and the source is the caller's sentence without its outer spaces.
    EXPECT_EQ(out->draft, draft(RulePredicate{std::nullopt, "spam.com", {}, std::nullopt}, RuleResult::Block,
                                RuleAction::Skip, 100, "屏蔽", "以后 spam.com 的邮件都不要", 0.9f));

    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-rule");
    // Compared as text further down and not as a tree, so a change of spacing or key order in the
    // request would fail as well.
    const json expected_body = {
        {"max_tokens", 700},
        {"messages", json::array({{{"content", std::string(rule_parser_system_prompt())}, {"role", "system"}},
                                  {{"content", lines({"邮箱列表：", "- id: mailbox_1 | email: one@x.com | display_name: ",
                                                      "- id: mailbox_2 | email: two@x.com | display_name: 二", "",
                                                      "用户输入：", "以后 spam.com 的邮件都不要"})},
                                   {"role", "user"}}})},
        {"model", " rule-model "},
        {"response_format", {{"type", "json_object"}}},
        {"temperature", 0.0},
    };
    // Sorted keys at every level, compact, the model as stored.
    EXPECT_EQ(seen.body, write_value_text(expected_body));
}

TEST(ParseRuleWithModel, ChecksComeBeforeAnyRequest) {
    FakeOpenAiServer server;
    // An answer of "{}" would give a complete default draft. If a check were missing, the call
    // would therefore succeed and be caught, instead of failing for want of a reply.
    server.set_fallback(chat_reply("{}"));
    struct Case {
        std::string name;
        // Spoils one field of an endpoint that is otherwise valid, so the error can only come from
        // the check of that field.
        std::function<void(RuleParseModelEndpoint&)> change;
        CoreError error;
    };
    const std::vector<Case> cases = {
        {"other provider", [](auto& e) { e.provider = " Anthropic "; },
         CoreError::adapter("rule parser provider is not supported yet: anthropic")},
        {"blank key", [](auto& e) { e.api_key = " "; }, CoreError::validation("rule parser API key is required")},
        {"blank model", [](auto& e) { e.model = "\t"; }, CoreError::validation("rule parser model is required")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = endpoint_for(server);
        c.change(endpoint);
        auto out = parse_rule_with_model(endpoint, "s", {});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), c.error.display());
    }
    // The server is shared by all cases, so this one count covers them together.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ParseRuleWithModel, CannedReplies) {
    // Longer than the part of a body that an error message quotes: 600 characters are cut to 512
    // and followed by three dots.
    const std::string body600(600, 'x');
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        CoreError error;
    };
    // The cases go through the stages of a call. A bad HTTP status is an adapter error; from there
    // on the kind is rule. A broken reply envelope and a broken answer have different prefixes,
    // and the decoder's own message follows them, while an unknown result word comes through from
    // into_draft without a prefix.
    const std::vector<Case> cases = {
        {"429", text_reply(429, body600),
         CoreError::adapter("rule parser API returned HTTP 429: " + std::string(512, 'x') + "...")},
        {"not JSON", text_reply(200, "<html>"),
         CoreError::rule("invalid rule parser response JSON: expected value at line 1 column 1")},
        {"no choices", test_support::json_reply({{"choices", json::array()}}),
         CoreError::rule("rule parser returned no choices")},
        {"null content", chat_reply(nullptr), CoreError::rule("rule parser returned no content")},
        {"prose only", chat_reply("好的"), CoreError::rule("rule parser output did not include JSON")},
        {"null keywords", chat_reply(R"({"predicate":{"subject_contains":null}})"),
         CoreError::rule("invalid rule parser output: invalid type: null, expected a sequence at line 1 column 34")},
        {"when and predicate", chat_reply(R"({"when":{},"predicate":{}})"),
         CoreError::rule("invalid rule parser output: duplicate field `predicate` at line 1 column 24")},
        {"unknown result", chat_reply(R"({"result":"maybe"})"), CoreError::rule("unknown rule result: maybe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer server;
        server.push(c.reply);
        auto out = parse_rule_with_model(endpoint_for(server), "规则", {});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), c.error.display());
    }
}

TEST(ParseRuleWithModel, UnrecognisedUsageLeavesItAbsent) {
    FakeOpenAiServer server;
    // The usage object lacks the shape that is looked for. That must leave the usage empty without
    // failing the call, since the rule itself was read.
    server.push(chat_reply(R"({"result":"protect"})", json{{"input_tokens", 3}}));
    auto out = parse_rule_with_model(endpoint_for(server), "保护老板的邮件", {});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_FALSE(out->usage);
    EXPECT_EQ(out->draft.result, RuleResult::Protect);
    // The answer gave only the result, so the action is the one that follows from Protect.
    EXPECT_EQ(out->draft.action, RuleAction::NotifyOnly);
}

}  // namespace
}  // namespace pellora::core
