// The inbox summary through PelApp against a fake capable-tier model: what each mail sends (as its rules
// allow), the request's shape, the reply checks and the cost record.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "rule.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::json_reply;
using test_support::text_reply;

using testing::kStart;

using testing::at;

// Runs the inbox summary against a fake chat endpoint and checks both ends: the request the model
// receives and the JSON or error the caller gets back. A test puts rules and mails into the store,
// pushes a scripted reply, calls summarize_recent_inbox_with_model, and only then reads the
// recorded request. Texts built by repeating a character sit at or beyond the length caps, so a
// shifted cap shows up as a failure.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

class ServiceInboxSummary : public testing::ServiceAppTest {
protected:
    // A member of the fixture, so each test gets its own server, with no replies or request counts
    // left from another test. It is built before SetUp() runs, which needs its address.
    FakeOpenAiServer model;

    void SetUp() override {
        // Has to come first, because configure() works on the app; a fatal failure here ends
        // SetUp() before app is dereferenced.
        ASSERT_NO_FATAL_FAILURE(ServiceAppTest::SetUp());
        configure("openai_compatible", model.base_url());
    }

    // Gives both tiers the same provider and address. The blanks around the key are deliberate:
    // the request check expects "Bearer sk-capable" without them.
    void configure(std::string provider, std::string base_url) {
        testing::set_model_tiers(*app, {.capable_provider = provider,
                                        .fast_provider = provider,
                                        .capable_base_url = base_url,
                                        .fast_base_url = base_url,
                                        .capable_api_key = "  sk-capable  ",
                                        .fast_api_key = "  sk-capable  "});
    }

    void mail(std::string id, std::string sender, int64_t age, std::optional<std::string> summary,
              std::optional<std::string> preview) {
        // Built before the next line moves id away.
        const std::string subject = "主题 " + id;
        core::MailEvent e = testing::mail_event(std::move(id), std::move(sender), subject, at(kStart - age));
        e.decision = core::MailDecision::Normal;
        e.ai_summary = std::move(summary);
        e.body_preview = std::move(preview);
        // Every mail stored here carries this marker, so a body that slipped into the request
        // would be found whichever mail it came from.
        e.body_text = "正文 SECRET-BODY-TEXT";
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    void rule(core::RuleType type, std::string sender) {
        auto r = core::MailRule::with_predicate(type, std::move(sender), {}, core::RuleAction::AiJudge, 10);
        ASSERT_TRUE(store().save_mail_rule(r));
    }

    // The model's answer is JSON carried as text inside the chat reply's content, so the code
    // under test has to parse it a second time.
    static test_support::ScriptedReply answer(json content) { return chat_reply(content.dump()); }
};

// A mail no rule speaks of sends its preview; one a rule blocks or protects its header only; the body never.
TEST_F(ServiceInboxSummary, EachMailSendsOnlyWhatItsRulesAllow) {
    rule(core::RuleType::Allow, "boss@corp.example");
    rule(core::RuleType::Protect, "doctor@clinic.example");
    rule(core::RuleType::Block, "ads@shop.example");
    // One character over the preview cap of 120, while the next mail is exactly on it. The cap
    // counts characters, not bytes: 120 of these take 360 bytes in UTF-8.
    mail("allowed", "Boss <boss@corp.example>", 10, "老板要预算", repeat("预", 121));
    mail("exact", "Boss <boss@corp.example>", 15, std::nullopt, repeat("算", 120));
    mail("protected", "Doctor <doctor@clinic.example>", 20, "检查结果 PROTECTED-SUMMARY", "PROTECTED-PREVIEW");
    mail("blocked", "ads@shop.example", 30, "促销 BLOCKED-SUMMARY", "BLOCKED-PREVIEW");
    mail("plain", "Pat <pat@else.example>", 40, "普通摘要", "PLAIN-PREVIEW");
    // The sixth and oldest mail; the limit of 5 passed below must leave it out.
    mail("older", "Pat <pat@else.example>", 50, "太旧", "OLD");
    model.push(answer({{"summary", "  两封要紧  "}, {"highlights", {"预算", 3}}}));

    auto result = PipelineSteps::summarize_recent_inbox_with_model(*app, 5);
    ASSERT_TRUE(result) << result.error().display();

    const auto request = model.last_request();
    const std::string body = request.body;
    // Searches the raw request body, so a leak would also be caught outside the list of events, in
    // the system prompt for example.
    for (const std::string withheld : {"PROTECTED-SUMMARY", "PROTECTED-PREVIEW", "BLOCKED-SUMMARY", "BLOCKED-PREVIEW",
                                       "SECRET-BODY-TEXT", "太旧"}) {
        SCOPED_TRACE(withheld);
        EXPECT_EQ(body.find(withheld), std::string::npos);
    }
    const json sent = json::parse(request.json()["messages"][1]["content"].get<std::string>());
    // Newest first. A withheld field is present as null rather than missing, so a protected mail's
    // summary looks the same as that of "exact", which has none stored.
    const json expected_events = json::array({
        {{"id", "allowed"}, {"subject", "主题 allowed"}, {"sender", "Boss <boss@corp.example>"},
         {"receivedAt", at(kStart - 10).to_rfc3339()}, {"summary", "老板要预算"}, {"preview", repeat("预", 120) + "..."}},
        {{"id", "exact"}, {"subject", "主题 exact"}, {"sender", "Boss <boss@corp.example>"},
         {"receivedAt", at(kStart - 15).to_rfc3339()}, {"summary", nullptr}, {"preview", repeat("算", 120)}},
        {{"id", "protected"}, {"subject", "主题 protected"}, {"sender", "Doctor <doctor@clinic.example>"},
         {"receivedAt", at(kStart - 20).to_rfc3339()}, {"summary", nullptr}, {"preview", nullptr}},
        {{"id", "blocked"}, {"subject", "主题 blocked"}, {"sender", "ads@shop.example"},
         {"receivedAt", at(kStart - 30).to_rfc3339()}, {"summary", nullptr}, {"preview", nullptr}},
        {{"id", "plain"}, {"subject", "主题 plain"}, {"sender", "Pat <pat@else.example>"},
         {"receivedAt", at(kStart - 40).to_rfc3339()}, {"summary", "普通摘要"}, {"preview", "PLAIN-PREVIEW"}},
    });
    // Compares the whole object, so an extra field sent to the model fails the test too.
    EXPECT_EQ(sent, json({{"events", expected_events}}));
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-capable");
    const json sent_body = request.json();
    EXPECT_EQ(sent_body["model"], "big-model");
    EXPECT_EQ(sent_body["temperature"], 0.0);
    EXPECT_EQ(sent_body["max_tokens"], 700);
    EXPECT_EQ(sent_body["response_format"], json({{"type", "json_object"}}));
    EXPECT_EQ(sent_body["messages"][0]["role"], "system");
    EXPECT_TRUE(sent_body["messages"][0]["content"].get<std::string>().starts_with("你是PelChat的收件箱摘要器。"));

    EXPECT_EQ((*result)["summary"], "两封要紧");
    // The number 3 stays: the entries of a highlights list are not filtered down to strings.
    EXPECT_EQ((*result)["highlights"], json({"预算", 3}));
    // The caller gets the same events the model saw, with the withheld fields still null.
    EXPECT_EQ((*result)["events"], expected_events);
    const json& cost = (*result)["_cost"];
    EXPECT_EQ(cost["provider"], "openai_compatible");
    EXPECT_EQ(cost["model"], "big-model");
    EXPECT_EQ(cost["tierUsed"], "capable");
    EXPECT_TRUE(cost["providerUsage"].is_null());
    EXPECT_EQ(cost["estimatedUsage"]["uncached_input"], (sent.dump().size() + 600) / 4);
    // The estimate divides bytes by 4 and uses the trimmed summary: 12 / 4 = 3. With its four
    // blanks the text would have 16 bytes and give 4.
    EXPECT_EQ(cost["estimatedUsage"]["output"], 3);  // "两封要紧": 12 bytes
}

TEST_F(ServiceInboxSummary, RefusalsAndReplyFaultsAreErrors) {
    struct Case {
        std::string name;
        std::string provider;
        std::optional<test_support::ScriptedReply> reply;
        std::string error;
    };
    const std::string long_body = repeat("x", 600);
    // The local provider is recognised despite its blanks and capital letter. A long error body is
    // cut to 512 bytes, but an overlong field of an answer is refused rather than shortened.
    // Content must be a plain string; a list of parts counts as missing.
    const std::vector<Case> cases = {
        {"local provider", " Offline ", std::nullopt, "validation: 近期邮箱摘要需要配置 Capable 模型端点"},
        {"status outside 2xx", "openai_compatible", text_reply(503, long_body),
         "core: adapter error: 近期邮箱摘要 API 返回 HTTP 503: " + repeat("x", 512) + "..."},
        {"content as parts", "openai_compatible",
         json_reply({{"choices",
                      {{{"message", {{"content", json::array({{{"type", "text"}, {"text", "{}"}}})}}}}}}}),
         "validation: 模型响应缺少 choices[0].message.content"},
        {"no object", "openai_compatible", chat_reply("没有 JSON"), "validation: 模型输出不包含 JSON object"},
        {"blank summary", "openai_compatible", answer({{"summary", "   "}}),
         "validation: 近期邮箱摘要缺少 summary"},
        {"a summary past its cap", "openai_compatible", answer({{"summary", repeat("x", 40000)}}),
         "validation: 模型回复的字段过长，已拒绝：summary（40000 字节，上限 32768 字节）"},
        {"a highlight past its cap", "openai_compatible",
         answer({{"summary", "两封"}, {"highlights", {repeat("y", 9000)}}}),
         "validation: 模型回复的字段过长，已拒绝：highlights[]（9000 字节，上限 8192 字节）"},
    };
    mail("m1", "Pat <pat@else.example>", 10, std::nullopt, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.provider, model.base_url());
        // All rows share one server, so its count is compared with the value before the call, not
        // with 0.
        const size_t before = model.request_count();
        if (c.reply) model.push(*c.reply);
        auto r = PipelineSteps::summarize_recent_inbox_with_model(*app, 12);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // A row with a reply costs exactly one request, so even the 503 is not retried. The local
        // provider is refused before anything is sent.
        EXPECT_EQ(model.request_count(), before + (c.reply ? 1 : 0));
    }
}

TEST_F(ServiceInboxSummary, ProseAroundTheObjectAndATrailingSlashAreAccepted) {
    // Blanks and trailing slashes must go before the path is appended; the check at the end
    // expects the same path as for the plain address.
    configure("openai_compatible", "  " + model.base_url() + "//  ");
    // The object is cut out of the surrounding prose. Highlights of the wrong type become an empty
    // list, whereas a blank summary is an error.
    model.push(chat_reply("好的：{\"summary\":\"空\",\"highlights\":\"不是列表\"} 完毕"));
    // With no mail stored and a limit of 0 the model is still asked, and its summary is returned
    // with no events.
    auto r = PipelineSteps::summarize_recent_inbox_with_model(*app, 0);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["highlights"], json::array());
    EXPECT_EQ((*r)["events"], json::array());
    EXPECT_EQ(model.last_request().path, "/v1/chat/completions");
}

}  // namespace
}  // namespace pellora::app
