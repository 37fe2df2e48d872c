// The service's shared helpers: text inputs, hashes, model replies and sync progress reports.
#include <gtest/gtest.h>

#include "service/core/util.hpp"

namespace pellora::app {
namespace {

// The trimming helpers treat a string of blanks, tabs or newlines as empty. required turns that
// into a validation error that starts with the field name it was given, and non_empty turns it
// into nullopt.
TEST(ServiceUtil, TextInputs) {
    EXPECT_EQ(util::required("  word \t", "邮箱").value(), "word");
    auto blank = util::required(" \n ", "邮箱");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "validation: 邮箱不能为空");
    EXPECT_EQ(util::non_empty("  a b "), std::optional<std::string>("a b"));
    EXPECT_EQ(util::non_empty("   "), std::nullopt);
    // The fallback comes back exactly as passed, blanks included, while a usable value is trimmed:
    // " x " gives "x".
    EXPECT_EQ(util::value_or("   ", "  keep blanks "), "  keep blanks ");
    EXPECT_EQ(util::value_or(" x ", "default"), "x");
    // first_char does not trim, so " a" yields a blank. It steps by character, not byte: 项 takes
    // three bytes in UTF-8 and must come back whole. An empty string yields 记 instead of nothing.
    EXPECT_EQ(util::first_char(""), "记");
    EXPECT_EQ(util::first_char("项目"), "项");
    EXPECT_EQ(util::first_char(" a"), " ");
    EXPECT_EQ(service::hash_string(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(service::default_language_preference(), "zh-CN");
}

TEST(ServiceUtil, ModelReplies) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::string> object;
    };
    // The nested object must be returned up to its last brace; a cut at the first "}" would leave
    // {"a":{"b":2} unclosed. In "} then {" both braces exist but span nothing, which must give the
    // error and not a reversed range.
    const std::vector<Case> cases = {
        {"whole object", "  {\"a\":1}\n", "{\"a\":1}"},
        {"prose around", "结果如下：{\"a\":{\"b\":2}} 完毕", "{\"a\":{\"b\":2}}"},
        {"code fence", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"closing brace before opening", "} then {", std::nullopt},
        {"no braces", "nothing here", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = service::extract_json_object(c.output);
        if (c.object) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.object);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "模型输出不包含 JSON object");
        }
    }

    const auto reply = [](const char* text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(service::openai_first_choice_content(reply(R"({"choices":[{"message":{"content":"  hi "}}]})")).value(),
              "hi");
    // Each wrong shape ends in the same error: an empty list, blank content, no message, a number
    // as content, and an array at the root. nlohmann::json throws when an array is indexed by a
    // string key, so types have to be checked before the lookup.
    for (const char* bad : {R"({"choices":[]})", R"({"choices":[{"message":{"content":"  "}}]})",
                            R"({"choices":[{"text":"x"}]})", R"({"choices":[{"message":{"content":3}}]})", "[]"}) {
        SCOPED_TRACE(bad);
        auto r = service::openai_first_choice_content(reply(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "模型响应缺少 choices[0].message.content");
    }

    const auto args = reply(R"({"summary":"  今日摘要 ","count":3,"blank":"  "})");
    EXPECT_EQ(service::json_str(args, "summary").value(), "今日摘要");
    // A number is not converted to text, so "count" fails like a blank or absent argument.
    for (const char* name : {"count", "blank", "missing"}) {
        SCOPED_TRACE(name);
        auto r = service::json_str(args, name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("缺少参数 ") + name);
    }
}

TEST(ServiceUtil, ProgressReportsCarryTheStageLabel) {
    auto account = core::MailboxAccount::create(core::MailProvider::Imap, "me@example.com", std::nullopt,
                                                core::MailAuthType::Password, std::nullopt);
    account.id = "mailbox_1";
    std::vector<SyncProgressDto> seen;
    auto callback = std::make_shared<const std::function<void(SyncProgressDto)>>(
        [&](SyncProgressDto d) { seen.push_back(std::move(d)); });
    // Labels are matched on the exact stage text, so "TLS" misses the "tls" entry and gets the
    // general 同步中, as "succeeded" does. The stage itself is passed on unchanged.
    const std::vector<std::pair<std::string, std::string>> stages = {
        {"queued", "排队中"},     {"tls", "TLS 握手"},   {"processing", "本地分析"}, {"completed", "已完成"},
        {"failed", "同步失败"},   {"skipped", "跳过"},   {"succeeded", "同步中"},    {"TLS", "同步中"},
    };
    for (const auto& [stage, label] : stages) service::progress(callback, account, stage, "d", false, true);
    ASSERT_EQ(seen.size(), stages.size());
    for (size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE(stages[i].first);
        EXPECT_EQ(seen[i].label, stages[i].second);
        EXPECT_EQ(seen[i].stage, stages[i].first);
        EXPECT_EQ(seen[i].mailbox_id, "mailbox_1");
        EXPECT_EQ(seen[i].mailbox_email, "me@example.com");
    }
    // There is nothing to assert here: the call passes if it returns without throwing.
    service::progress(service::noop_progress(), account, "queued", std::nullopt, true, false);
}

}  // namespace
}  // namespace pellora::app
