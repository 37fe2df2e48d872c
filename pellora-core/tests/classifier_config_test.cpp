/*
 * Covers how the classifier gets its settings and how its prompt texts are built. The environment
 * tests run on a fixture that clears the whole variable family, set a few names and read the
 * result of from_env, which is either an error, an empty optional when there is no key, or a full
 * configuration. Table tests then fix secret masking, the removal of a template's leading comment
 * and the single-pass filling of placeholders. The final tests join the last two steps on the real
 * classification template and compare it and the system prompt with complete golden texts.
 */
#include "classifier.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace pellora::core {
namespace {

using test_support::ScopedEnv;

// Holds the primary and the fallback spelling of each setting, including limit names that are
// expected to have no effect. A variable that from_env reads but that is absent here could leak in
// from the developer's shell and change the results.
constexpr std::string_view kAllVariables[] = {
    "PELLORA_OPENAI_API_KEY",         "OPENAI_API_KEY",
    "PELLORA_OPENAI_MODEL",           "OPENAI_MODEL",
    "PELLORA_OPENAI_VISION_MODEL",    "OPENAI_VISION_MODEL",
    "PELLORA_OPENAI_BASE_URL",        "OPENAI_BASE_URL",
    "PELLORA_OPENAI_VISION_BASE_URL", "OPENAI_VISION_BASE_URL",
    "PELLORA_OPENAI_VISION_API_KEY",  "OPENAI_VISION_API_KEY",
    "PELLORA_OPENAI_TIMEOUT_SECONDS", "PELLORA_OPENAI_MAX_BODY_CHARS",
    "PELLORA_OPENAI_MAX_IMAGES",      "OPENAI_TIMEOUT_SECONDS",
    "OPENAI_MAX_BODY_CHARS",          "OPENAI_MAX_IMAGES",
};

// Every test starts from an environment without any of the family.
class ClassifierEnv : public ::testing::Test {
protected:
    // Runs before each test body, so a test sees only the variables it sets itself.
    void SetUp() override {
        for (auto name : kAllVariables) env.unset(name);
    }
    ScopedEnv env;
};

// With nothing but a key set, each remaining field shows its default, and the vision settings take
// over the text ones.
TEST_F(ClassifierEnv, OnlyTheFallbackKeyGivesTheDefaults) {
    // The surrounding blanks have to be trimmed off, as the expected key below has none.
    env.set("OPENAI_API_KEY", "  sk-fallback-key  ");
    auto config = OpenAiClassifierConfig::from_env();
    // The result has two layers: the outer one holds an error if a value was refused, the inner
    // one is empty if no key was found. That is why the configuration is reached with a double
    // dereference.
    ASSERT_TRUE(config) << config.error().display();
    ASSERT_TRUE(config->has_value());
    const auto& c = **config;
    EXPECT_EQ(c.api_key, "sk-fallback-key");
    EXPECT_EQ(c.vision_api_key, "sk-fallback-key");
    EXPECT_EQ(c.model, "gpt-4o-mini");
    EXPECT_EQ(c.vision_model, "gpt-4o-mini");
    EXPECT_EQ(c.base_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.vision_base_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.timeout_seconds, 45u);
    EXPECT_EQ(c.max_body_chars, 12000u);
    EXPECT_EQ(c.max_images, 4u);
}

// Each setting is resolved on its own, so one configuration can mix primary and fallback names. A
// blank primary value counts as unset: the key made of a space and a tab gives way to the fallback
// key.
TEST_F(ClassifierEnv, PrimaryNamesWinAndBlankOnesFallBack) {
    env.set("PELLORA_OPENAI_API_KEY", " \t ")
        .set("OPENAI_API_KEY", "sk-fallback")
        .set("PELLORA_OPENAI_MODEL", "primary-model")
        .set("OPENAI_MODEL", "fallback-model")
        .set("OPENAI_VISION_MODEL", "vision-fallback")
        .set("PELLORA_OPENAI_BASE_URL", "http://127.0.0.1:9/v1")
        .set("PELLORA_OPENAI_VISION_API_KEY", "sk-vision");
    auto config = OpenAiClassifierConfig::from_env();
    ASSERT_TRUE(config && config->has_value());
    const auto& c = **config;
    EXPECT_EQ(c.api_key, "sk-fallback");
    EXPECT_EQ(c.model, "primary-model");
    // The fallback name of the vision model still beats the primary name of the text model. The
    // text model is used for vision only when neither vision name supplies one.
    EXPECT_EQ(c.vision_model, "vision-fallback");
    EXPECT_EQ(c.base_url, "http://127.0.0.1:9/v1");
    // A custom base URL also serves vision calls when no vision URL is given.
    EXPECT_EQ(c.vision_base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(c.vision_api_key, "sk-vision");
}

// A missing key is a normal outcome and not an error. The unusable timeout proves the order: it
// would be refused if numbers were read before the key is known to exist.
TEST_F(ClassifierEnv, NoKeyMeansNoConfigurationAndNothingElseIsRead) {
    env.set("PELLORA_OPENAI_API_KEY", "   ").set("PELLORA_OPENAI_TIMEOUT_SECONDS", "not a number");
    auto config = OpenAiClassifierConfig::from_env();
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_FALSE(config->has_value());
}

// The bytes 0xFF and 0xFE cannot occur in UTF-8. Such a value is treated like an unset one, so the
// fallback name is tried instead of an error being returned.
TEST_F(ClassifierEnv, InvalidUtf8IsPassedOver) {
    env.set("PELLORA_OPENAI_API_KEY", "sk-\xff\xfe").set("OPENAI_API_KEY", "sk-valid");
    auto config = OpenAiClassifierConfig::from_env();
    ASSERT_TRUE(config && config->has_value());
    EXPECT_EQ((*config)->api_key, "sk-valid");
}

// One timeout text with the number it should produce.
struct NumberCase {
    std::string name;
    std::string value;
    std::optional<uint64_t> expected;  // absent: refused
};

// Fixes the accepted grammar: surrounding blanks, then an optional single plus, then decimal
// digits. An empty or blank value means the default of 45, whereas an explicit 0 is kept as 0.
// Leading zeros do not switch to octal, so 007 is 7. The value 18446744073709551615 is the largest
// that fits in 64 bits; one more is refused and does not wrap round to 0.
TEST_F(ClassifierEnv, TimeOutNumbers) {
    const std::vector<NumberCase> cases = {
        {"plain", "30", 30},
        {"blanks around", "  30 \t", 30},
        {"leading plus", "+30", 30},
        {"empty is the default", "", 45},
        {"blank is the default", "   ", 45},
        {"leading zeros", "007", 7},
        {"zero", "0", 0},
        {"largest 64-bit value", "18446744073709551615", 18446744073709551615u},
        {"two to the 64", "18446744073709551616", std::nullopt},
        {"minus", "-5", std::nullopt},
        {"unit suffix", "30s", std::nullopt},
        {"decimal point", "3.0", std::nullopt},
        {"exponent", "3e1", std::nullopt},
        {"blank between digits", "3 0", std::nullopt},
        {"lone plus", "+", std::nullopt},
        {"double plus", "++3", std::nullopt},
    };
    // Without a key from_env would return before reading the timeout, and no case would test
    // anything.
    env.set("PELLORA_OPENAI_API_KEY", "sk-test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the value of the previous round; the key set above stays in place.
        env.set("PELLORA_OPENAI_TIMEOUT_SECONDS", c.value);
        auto config = OpenAiClassifierConfig::from_env();
        if (c.expected) {
            ASSERT_TRUE(config) << config.error().display();
            ASSERT_TRUE(config->has_value());
            EXPECT_EQ((*config)->timeout_seconds, *c.expected);
        } else {
            ASSERT_FALSE(config);
            // The message names the variable but does not repeat the refused text.
            EXPECT_EQ(config.error(),
                      CoreError::validation("PELLORA_OPENAI_TIMEOUT_SECONDS must be an unsigned integer"));
        }
    }
}

// Unlike keys, models and URLs, the three limits have only the prefixed name. The values 5, 6 and
// 7 under the short names therefore leave the defaults in force.
TEST_F(ClassifierEnv, LimitsAreReadInOrderAndWithoutFallbackNames) {
    env.set("PELLORA_OPENAI_API_KEY", "sk-test")
        .set("OPENAI_TIMEOUT_SECONDS", "5")
        .set("OPENAI_MAX_BODY_CHARS", "6")
        .set("OPENAI_MAX_IMAGES", "7");
    auto config = OpenAiClassifierConfig::from_env();
    ASSERT_TRUE(config && config->has_value());
    EXPECT_EQ((*config)->timeout_seconds, 45u);
    EXPECT_EQ((*config)->max_body_chars, 12000u);
    EXPECT_EQ((*config)->max_images, 4u);

    // A limit of 0 images is a real setting and must not be mistaken for an unset one, which would
    // give 4.
    env.set("PELLORA_OPENAI_MAX_BODY_CHARS", "800").set("PELLORA_OPENAI_MAX_IMAGES", "0");
    config = OpenAiClassifierConfig::from_env();
    ASSERT_TRUE(config && config->has_value());
    EXPECT_EQ((*config)->max_body_chars, 800u);
    EXPECT_EQ((*config)->max_images, 0u);

    // The first refused number is reported; the later ones are not read.
    env.set("PELLORA_OPENAI_MAX_BODY_CHARS", "lots").set("PELLORA_OPENAI_MAX_IMAGES", "many");
    // Both values are bad, but only the body limit appears in the error, so it has to be read
    // before the image limit.
    config = OpenAiClassifierConfig::from_env();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), CoreError::validation("PELLORA_OPENAI_MAX_BODY_CHARS must be an unsigned integer"));
}

// This path takes its values from the arguments: one key fills both key fields, and the URLs and
// limits match the defaults that from_env applies.
TEST(ClassifierConfig, CreateUsesOneKeyAndThePublicEndpoint) {
    auto c = OpenAiClassifierConfig::create("sk-abcdefghijklmnopqrst", "text-model", "vision-model");
    EXPECT_EQ(c.api_key, "sk-abcdefghijklmnopqrst");
    EXPECT_EQ(c.vision_api_key, "sk-abcdefghijklmnopqrst");
    EXPECT_EQ(c.model, "text-model");
    EXPECT_EQ(c.vision_model, "vision-model");
    EXPECT_EQ(c.base_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.vision_base_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.timeout_seconds, 45u);
    EXPECT_EQ(c.max_body_chars, 12000u);
    EXPECT_EQ(c.max_images, 4u);
    // The key has 23 characters, enough to show the first and last four.
    EXPECT_EQ(c.masked_api_key(), "sk-a************************qrst");
    // The mask is worked out from the field at the time of the call, so a replaced key shows up at
    // once. Five characters are too few to reveal any part.
    c.vision_api_key = "short";
    EXPECT_EQ(c.masked_vision_api_key(), "********");
}

// One secret and its displayed form.
struct MaskCase {
    std::string name;
    std::string secret;
    std::string expected;
};

// The threshold is 16 characters: with 15 nothing is shown, with 16 the first and last four are.
// The run of stars has the same length for short and long keys, so the output does not tell how
// long the secret is. Blanks count as characters because masking does not trim. Lengths are
// measured in characters, not bytes: fifteen Chinese characters take 45 bytes in UTF-8 and still
// stay hidden.
TEST(MaskSecret, ShortSecretsShowNothing) {
    const std::vector<MaskCase> cases = {
        {"empty", "", "********"},
        {"eight characters", "abcdefgh", "********"},
        {"nine characters", "abcdefghi", "********"},
        {"fifteen characters", "abcdefghijklmno", "********"},
        {"sixteen characters", "abcdefghijklmnop", "abcd************************mnop"},
        {"long key", "sk-proj-0123456789abcdefXYZ", "sk-p************************fXYZ"},
        {"not trimmed", "  abcdefghijklmnop", "  ab************************mnop"},
        {"counted in characters: fifteen Chinese characters", "密钥密钥密钥密钥密钥密钥密钥密", "********"},
        {"sixteen Chinese characters keep whole characters", "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳",
         "甲乙丙丁************************寅卯辰巳"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_secret(c.secret), c.expected);
    }
}

// One template text with what should remain after stripping.
struct StripCase {
    std::string name;
    std::string tmpl;
    std::string expected;
};

// Only a comment that comes first, after optional white space, is removed, along with the blank
// lines behind it. In all other cases the text comes back unchanged, leading blank lines included.
// The search for the closing mark starts after the four opening characters, so in "<!-->" the
// dashes are not used twice; the block ends at the later mark and just "Rest" is left. White space
// includes the ideographic space, which is three bytes in UTF-8.
TEST(StripMdComments, RemovesOnlyTheLeadingBlock) {
    const std::vector<StripCase> cases = {
        {"block after blank lines", "\n\n  <!-- placeholders: a, b -->\n\n\nBody {{a}}\n", "Body {{a}}\n"},
        {"no block keeps leading blank lines", "\n\nBody\n", "\n\nBody\n"},
        {"block never closed", "<!-- open\nBody\n", "<!-- open\nBody\n"},
        {"text before the block", "Intro\n<!-- c -->\nBody", "Intro\n<!-- c -->\nBody"},
        {"only the first block goes", "<!-- one -->\n<!-- two -->\nBody", "<!-- two -->\nBody"},
        {"a comment further down stays", "<!-- head -->\nA\n<!-- mid -->\nB", "A\n<!-- mid -->\nB"},
        {"the closing mark is looked for after the opening", "<!-->\nBody -->\nRest", "Rest"},
        {"multi-line block", "<!--\n  sender\n  subject\n-->\n邮件头：\n", "邮件头：\n"},
        {"nothing after the block", "<!-- c -->\n\n", ""},
        {"ideographic space before the block", "\u3000<!-- c -->Body", "Body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strip_md_comments(c.tmpl), c.expected);
    }
}

// The values are an ordered list of pairs and not a map, so that a case can repeat a name or
// choose which value comes first.
struct RenderCase {
    std::string name;
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
};

// Output is built while moving through the template once, and inserted text is not looked at
// again. With an empty a, "{{{{a}}b}}" becomes "{{b}}" and stays so, although b has a value. In
// "{{{a}}}" the outermost braces are plain text around the placeholder, giving "{x}". Names must
// match exactly, so a blank inside the braces prevents a match, and a placeholder without a value
// is left visible.
TEST(RenderTemplate, OnePassOverTheTemplate) {
    const std::vector<RenderCase> cases = {
        {"every occurrence", "{{a}} and {{a}}", {{"a", "x"}}, "x and x"},
        {"unnamed placeholder stays", "{{a}} {{zz}}", {{"a", "x"}}, "x {{zz}}"},
        {"pair without placeholder changes nothing", "plain", {{"a", "x"}}, "plain"},
        {"name given twice: the first value", "{{a}}", {{"a", "first"}, {"a", "second"}}, "first"},
        // A value is never scanned again, whichever pair it names.
        {"value holding a later placeholder stays literal", "{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "{{b}}"},
        {"value holding an earlier placeholder stays literal", "{{a}}", {{"b", "x"}, {"a", "{{b}}"}}, "{{b}}"},
        {"value holding its own placeholder", "{{a}}", {{"a", "{{a}}{{a}}"}}, "{{a}}{{a}}"},
        {"blank inside the braces", "{{ a }}", {{"a", "x"}}, "{{ a }}"},
        {"single braces", "{a}", {{"a", "x"}}, "{a}"},
        {"triple braces", "{{{a}}}", {{"a", "x"}}, "{x}"},
        {"empty value joins neighbours without forming a placeholder", "{{{{a}}b}}", {{"a", ""}, {"b", "x"}},
         "{{b}}"},
        {"values inserted as they are", "<{{a}}>", {{"a", "  \"q\" \n"}}, "<  \"q\" \n>"},
        {"unclosed placeholder", "{{a", {{"a", "x"}}, "{{a"},
        {"Chinese text around", "发件人：{{sender}}\n主题：{{subject}}", {{"sender", "甲"}, {"subject", "乙"}},
         "发件人：甲\n主题：乙"},
        {"no pairs", "{{a}}", {}, "{{a}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TemplateValue> values;
        // Keeps the order of the pairs, on which the case with a repeated name depends.
        for (const auto& [n, v] : c.pairs) values.push_back({n, v});
        EXPECT_EQ(render_template(c.tmpl, values), c.expected);
    }
}

// The subject comes from a mail and may contain placeholder text. Replacing one name after another
// would expand its three body placeholders and put 4000 characters of body into the prompt; a
// single pass keeps it at 1000.
TEST(RenderTemplate, SubjectNamingTheBodyCannotMultiplyIt) {
    const std::string body(1000, 'b');
    const std::string subject = "{{body_text}}{{body_text}}{{body_text}}";
    const std::string out =
        render_template("主题：{{subject}}\n正文：{{body_text}}", {{"subject", subject}, {"body_text", body}});
    EXPECT_EQ(out, "主题：" + subject + "\n正文：" + body);
}

}  // namespace
}  // namespace pellora::core

namespace pellora::core {
namespace {

// Ends each entry with a newline, the last one too: {"a", ""} becomes "a", a newline and another
// newline. Golden texts built with it therefore also require the final newline.
std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}

// Stripping comes before rendering, so that the template's leading comment is gone and no
// placeholder named in it gets filled. The subject carries a body placeholder on purpose, to show
// on the real template that it stays literal. The texts for absent content, such as the memory
// context, are ordinary values handed in by the caller.
TEST(ClassifierPrompts, TemplateRendersToTheGoldenText) {
    const std::string rendered = render_template(strip_md_comments(classification_template()),
                                                 {
                                                     {"sender", "张三 <zhang@example.com>"},
                                                     {"subject", "合同 {{body_text}} 审批"},
                                                     {"received_at", "2024-05-01T08:30:15+00:00"},
                                                     {"memory_context", "（无）"},
                                                     {"focus_context", "（无当前焦点）"},
                                                     {"sanitized_preview", "（无）"},
                                                     {"body_text", "（无授权正文）"},
                                                     {"image_note", "未附带图片。"},
                                                 });
    // Comparing the complete text also reveals a placeholder that was renamed in the template but
    // not in the values, since it would remain in its braces.
    EXPECT_EQ(rendered, lines({
                            "邮件头：",
                            "- 发件人：张三 <zhang@example.com>",
                            "- 主题：合同 {{body_text}} 审批",
                            "- 接收时间：2024-05-01T08:30:15+00:00",
                            "",
                            "已获批的记忆上下文：",
                            "（无）",
                            "",
                            "当前焦点：",
                            "（无当前焦点）",
                            "",
                            "授权的清洗预览：",
                            "（无）",
                            "",
                            "授权的正文：",
                            "（无授权正文）",
                            "",
                            "图片内容：",
                            "未附带图片。",
                        }));
}

// Neighbouring string literals without a comma between them form one line of the prompt, so a
// comma added or lost here changes the line breaks. The importance values listed in the prompt
// have to stay in step with the spellings that the Importance enum accepts, because a translated
// or capitalised value is refused on reading.
TEST(ClassifierPrompts, SystemPromptIsTheGoldenText) {
    EXPECT_EQ(classifier_system_prompt(),
              lines({
                  "你是Pellora的邮件分诊模型。只允许根据用户授权的邮件内容做判断。若邮件附带图片（截图、扫描件 PDF "
                  "转图、收据、发票、安全提醒、二维码或登录提示、纯图邮件等），必须用视觉能力读取其中可见文字与意图。",
                  "",
                  "输出必须是恰好一个 JSON 对象，不要带 markdown，不要使用代码围栏，不要出现尾随逗号。所有自然语言字段"
                  "（reason、action_items[].title、memory_candidates[].title、memory_candidates[].summary、"
                  "reminder.title、reminder.body）一律使用简体中文，不要混入英文。结构如下（其中枚举值保持英文小写，"
                  "请勿翻译）：",
                  "{",
                  R"(  "importance": "important" | "normal" | "unknown",)",
                  R"(  "score": 0.0,)",
                  R"(  "reason": "不超过 40 字，说明做出该 importance 判断的依据",)",
                  R"(  "action_items": [{ "title": "中文待办标题", "due_at": "RFC3339 时间戳或 null" }],)",
                  R"(  "memory_candidates": [{ "kind": "contact|project|commitment|todo|risk|preference|rule_hint", )"
                  R"("title": "中文标题", "summary": "中文摘要", "proposed_action": )"
                  R"("remember|create_task|create_rule_hint|ignore", "confidence": 0.0 }],)",
                  R"(  "reminder": { "title": "中文提醒标题", "body": "中文提醒正文", "scheduled_at": )"
                  R"("RFC3339 时间戳或 null" } | null,)",
                  R"(  "used_memory_ids": ["实际引用的记忆 id"],)",
                  R"(  "focus_project_ids": ["语义上命中的当前焦点 id；只允许填写当前焦点里真实存在的 id"])",
                  "}",
                  "",
                  R"(reason 会原样显示在 UI 的"AI 判断理由"里，请精炼。memory_candidates 中不得包含密码、验证码、)"
                  R"(密钥或原始个人身份信息；优先写中文摘要，不要整段抄录正文。)",
                  "当前焦点列表是用户显式录入的目标上下文，不是邮件里的事实；你可以在 focus_project_ids "
                  "中声明语义命中，但命中是否最终成立、是否据此提升邮件重要性，由程序端校验决定。",
              }));
}

}  // namespace
}  // namespace pellora::core
