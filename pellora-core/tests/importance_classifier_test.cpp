// The OpenAI-compatible importance classifier: construction, prompt, request and reply handling.
#include "importance_classifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "fake_openai_server.hpp"
#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::json_reply;
using test_support::openai_usage;
using test_support::text_reply;
using testing::ts;

// Puts a newline after each line, the last one included, so a prompt compared with this must end
// in a newline too.
std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}

using testing::repeat;

// Takes the data before the MIME type, the reverse of MailImage's member order, so that most
// callers can leave the type out.
MailImage image(std::string id, std::string data, std::string mime = "image/png") {
    return MailImage{std::move(id), std::nullopt, std::move(mime), std::move(data)};
}

// A mail with headers only. Body, preview, memories, focus projects and images stay unset, so a
// test adds just what it examines, and the fixed time keeps the prompt text reproducible.
ClassificationInput plain_input() {
    ClassificationInput in;
    in.event.id = "event_1";
    in.event.sender = "李四 <li@example.com>";
    in.event.subject = "合同审批";
    in.event.received_at = ts("2024-05-01T08:30:15Z");
    return in;
}

// The stray blanks and the extra slash are deliberate. Keys must be trimmed before they go into a
// header, model names are passed on as written, and the slash must not double up in the request
// path. Giving text and vision their own servers shows which endpoint was called; tests that do
// not care pass the same server twice.
OpenAiClassifierConfig config_for(const FakeOpenAiServer& text_server, const FakeOpenAiServer& vision_server) {
    auto c = OpenAiClassifierConfig::create("  sk-text \n", " text-model ", " vision-model ");
    c.base_url = text_server.base_url() + "/";
    c.vision_base_url = vision_server.base_url();
    c.vision_api_key = "\tsk-vision ";
    c.timeout_seconds = 5;
    return c;
}

// A fatal assertion cannot be used in a function that returns a value, so a failure is only
// recorded and the next line still dereferences the result. Pass only configurations that create()
// accepts.
OpenAiClassifier make(OpenAiClassifierConfig config) {
    auto c = OpenAiClassifier::create(std::move(config));
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
}

// An answer that needs no repair. Its score and reason differ from the defaults, so a test can
// tell that they were really read.
const std::string kGoodAnswer = R"({"importance":"important","score":0.82,"reason":"需要审批合同"})";

// ---------------------------------------------------------------------------------------------------
// Construction and model choice

TEST(OpenAiClassifierCreate, RefusesBlankKeysAndModelsInOrder) {
    struct Case {
        std::string name;
        // Spoils one part of an otherwise valid configuration.
        std::function<void(OpenAiClassifierConfig&)> change;
        std::optional<std::string> error;
    };
    // Keys and models for vision are checked at creation, even though no image has been seen yet.
    // The valid case sets no vision key, so OpenAiClassifierConfig::create must fill one in from
    // its arguments. With both key and model empty, the key is the one reported. U+3000 counts as
    // blank.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, std::nullopt},
        {"blank key", [](auto& c) { c.api_key = " "; }, "OpenAI API key is required"},
        {"key reported before model",
         [](auto& c) {
             c.api_key = "";
             c.model = "";
         },
         "OpenAI API key is required"},
        {"blank text model", [](auto& c) { c.model = "\u3000"; }, "OpenAI text model is required"},
        {"blank vision key", [](auto& c) { c.vision_api_key = ""; }, "OpenAI vision API key is required"},
        {"blank vision model", [](auto& c) { c.vision_model = " "; }, "OpenAI vision model is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = OpenAiClassifierConfig::create("sk", "m", "vm");
        c.change(config);
        auto classifier = OpenAiClassifier::create(config);
        if (c.error) {
            ASSERT_FALSE(classifier);
            // Compares the whole error, so a bad configuration must be a validation error and not
            // a classification one.
            EXPECT_EQ(classifier.error(), CoreError::validation(*c.error));
        } else {
            ASSERT_TRUE(classifier) << classifier.error().display();
            EXPECT_EQ(classifier->provider_name(), "openai_compatible");
            EXPECT_TRUE(classifier->uses_remote_ai());
        }
    }
}

TEST(OpenAiClassifierModelFor, LooksAtTheFirstMaxImagesOnly) {
    struct Case {
        std::string name;
        uint64_t max_images;
        std::vector<MailImage> images;
        bool vision;
    };
    // The limit counts positions, not usable images: with a limit of 4, four blank images hide the
    // filled fifth and the text model is chosen. Data made of white space counts as blank.
    const std::vector<Case> cases = {
        {"no images", 4, {}, false},
        {"one with data", 4, {image("a", "AAAA")}, true},
        {"only blank data", 4, {image("a", " "), image("b", "")}, false},
        {"fifth of five is beyond the limit", 4,
         {image("1", ""), image("2", " "), image("3", ""), image("4", "\n"), image("5", "AAAA")}, false},
        {"second filled", 4, {image("1", ""), image("2", "AAAA")}, true},
        {"limit zero never sends", 0, {image("1", "AAAA")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = OpenAiClassifierConfig::create("sk", "text-m", "vision-m");
        config.max_images = c.max_images;
        const auto classifier = make(config);
        EXPECT_EQ(classifier.is_vision_request(c.images), c.vision);
        EXPECT_EQ(classifier.model_for(c.images), c.vision ? "vision-m" : "text-m");
        ClassificationInput in = plain_input();
        in.images = c.images;
        // The label must name the model that classify would use, so it has to agree with model_for
        // on the same images.
        EXPECT_EQ(classifier.model_label(in), c.vision ? "vision-m" : "text-m");
    }
}

// ---------------------------------------------------------------------------------------------------
// Prompt

TEST(OpenAiClassifierPrompt, EmptyContextRendersTheFallbackTexts) {
    const auto classifier = make(OpenAiClassifierConfig::create("sk", "m", "vm"));
    // Each heading stays when its section is empty, with a fallback text below it. The fallbacks
    // differ between sections, so they cannot be swapped for one shared constant. Times are
    // written with +00:00, not Z.
    EXPECT_EQ(classifier.render_prompt(plain_input()), lines({
                                                           "邮件头：",
                                                           "- 发件人：李四 <li@example.com>",
                                                           "- 主题：合同审批",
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

TEST(OpenAiClassifierPrompt, FullContextGoldenText) {
    auto config = OpenAiClassifierConfig::create("sk", "m", "vm");
    // Small enough for a ten-character body to go over it by one.
    config.max_body_chars = 9;
    const auto classifier = make(config);
    ClassificationInput in = plain_input();
    // The subject holds text that looks like a template placeholder. It must come out unchanged,
    // so inserted values may not be scanned for placeholders again; otherwise a mail could pull
    // its body into the header section.
    in.event.subject = "合同 {{body_text}} 审批";
    // A fraction is printed with three digits, .500 here, while a whole second prints none.
    in.event.received_at = ts("2024-05-01T08:30:15.5Z");
    in.body_text = "一二三四五六七八九十";  // 10 characters: cut to 9
    in.sanitized_preview = "甲乙丙丁";     // 4 characters: exactly half of 9, kept
    in.images = {image("1", ""), image("2", "AAAA"), image("3", "BBBB")};
    // The title is one character over its limit of 160 and gets cut with "...", while a summary of
    // 320 characters is kept whole. Confidence is rendered with two decimals, so 0.8f reads 0.80.
    in.memory_refs = {MemoryRef{"memory_1", MemoryKind::RuleHint, repeat("题", 161), repeat("摘", 320), 0.8f, {}},
                      MemoryRef{"memory_2", MemoryKind::FocusLinkCorrection, "短", "要", 1.0f, {}}};
    FocusProject top;
    top.id = "focus_1";
    // The title contains the separator used between fields. It is printed as it is, without
    // escaping.
    top.title = "Q3 预算 | 审批";
    top.priority = FocusPriority::Top;
    top.waiting_on = WaitingOn::external("财务部");
    top.desired_outcome = "拿到批复";
    top.due_at = ts("2024-06-30T10:00:00Z");
    top.keywords = {"预算", "Q3"};
    // Leaves priority, outcome, due date and keywords at their defaults, to show the text printed
    // for each. The next two projects are copies of it, so their lines differ only in what they
    // set themselves.
    FocusProject bare;
    bare.id = "focus_2";
    bare.title = "招聘";
    bare.waiting_on = WaitingOn::nothing();
    FocusProject mine = bare;
    mine.id = "focus_3";
    mine.waiting_on = WaitingOn::self();
    // An outcome that is present but empty prints as nothing; only an absent one prints 无.
    mine.desired_outcome = "";
    FocusProject person = bare;
    person.id = "focus_4";
    person.waiting_on = WaitingOn::person("王五");
    in.focus_projects = {top, bare, mine, person};

    // Comparing the full text pins the order of the sections, the blank lines between them and the
    // order of the list entries, which follows the input.
    EXPECT_EQ(classifier.render_prompt(in),
              lines({
                  "邮件头：",
                  "- 发件人：李四 <li@example.com>",
                  "- 主题：合同 {{body_text}} 审批",
                  "- 接收时间：2024-05-01T08:30:15.500+00:00",
                  "",
                  "已获批的记忆上下文：",
                  "- id: memory_1 | kind: RuleHint | title: " + repeat("题", 160) + "... | summary: " +
                      repeat("摘", 320) + " | confidence: 0.80",
                  "- id: memory_2 | kind: FocusLinkCorrection | title: 短 | summary: 要 | confidence: 1.00",
                  "",
                  "当前焦点：",
                  "- id=focus_1 | 标题=Q3 预算 | 审批 | priority=top | waiting_on=外部：财务部 | desired_outcome=拿到批复 | "
                  "due_at=2024-06-30T10:00:00+00:00 | keywords=预算 / Q3",
                  "- id=focus_2 | 标题=招聘 | priority=normal | waiting_on=无明确卡点 | desired_outcome=无 | due_at=无 | "
                  "keywords=无",
                  "- id=focus_3 | 标题=招聘 | priority=normal | waiting_on=自己 | desired_outcome= | due_at=无 | "
                  "keywords=无",
                  "- id=focus_4 | 标题=招聘 | priority=normal | waiting_on=人：王五 | desired_outcome=无 | due_at=无 | "
                  "keywords=无",
                  "",
                  "授权的清洗预览：",
                  "甲乙丙丁",
                  "",
                  "授权的正文：",
                  "一二三四五六七八九...",
                  "",
                  "图片内容：",
                  "附带 3 张图片，请用视觉能力读取其中可见文字并推断意图。",
              }));
}

TEST(OpenAiClassifierPrompt, DefaultLimitsCutBodyAndPreviewByCharacters) {
    const auto classifier = make(OpenAiClassifierConfig::create("sk", "m", "vm"));
    ClassificationInput in = plain_input();
    // Each of these characters takes three bytes in UTF-8. A limit counted in bytes would cut at a
    // third of the expected length, possibly in the middle of a character.
    in.body_text = repeat("文", 13000);
    in.sanitized_preview = repeat("预", 7000);
    const std::string prompt = classifier.render_prompt(in);
    EXPECT_NE(prompt.find("授权的正文：\n" + repeat("文", 12000) + "...\n"), std::string::npos);
    // Searching for one character more shows that no longer run occurs anywhere in the prompt.
    EXPECT_EQ(prompt.find(repeat("文", 12001)), std::string::npos);
    EXPECT_NE(prompt.find("授权的清洗预览：\n" + repeat("预", 6000) + "...\n"), std::string::npos);
    EXPECT_EQ(prompt.find(repeat("预", 6001)), std::string::npos);

    // An empty body is still an authorised one and leaves its section blank; the fallback text is
    // for an absent body.
    in.body_text = "";
    EXPECT_NE(classifier.render_prompt(in).find("授权的正文：\n\n"), std::string::npos) << "empty body stays empty";
}

TEST(OpenAiClassifierPrompt, ImageNoteCountsEveryImageEvenWhenNoneIsSent) {
    auto config = OpenAiClassifierConfig::create("sk", "m", "vm");
    config.max_images = 0;
    const auto classifier = make(config);
    ClassificationInput in = plain_input();
    in.images = {image("1", "AAAA"), image("2", "BBBB"), image("3", "CCCC")};
    EXPECT_NE(classifier.render_prompt(in).find("附带 3 张图片，请用视觉能力读取其中可见文字并推断意图。"),
              std::string::npos);
    // The user message follows the system message, hence index 1. Its content is a plain string in
    // a text request and an array of parts in a vision request.
    EXPECT_TRUE(classifier.request_body(in)["messages"][1]["content"].is_string());
}

// ---------------------------------------------------------------------------------------------------
// Against the fake endpoint

TEST(OpenAiClassifierExchange, TextRequestAsCaptured) {
    FakeOpenAiServer text_server;
    FakeOpenAiServer vision_server;
    // The reply scripts usage numbers of 900, 200 and 300, which the usage check below turns into
    // separate counts.
    text_server.push(chat_reply(kGoodAnswer, openai_usage(900, 200, 300)));
    const auto classifier = make(config_for(text_server, vision_server));
    ClassificationInput in = plain_input();
    in.images = {image("1", "  "), image("2", "")};  // no data: still a text request

    auto result = classifier.classify(in);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->importance, Importance::Important);
    // The score passes through decimal text, so it is compared with a tolerance of a few float
    // steps.
    EXPECT_FLOAT_EQ(result->score, 0.82f);
    EXPECT_EQ(result->reason, "需要审批合同");
    // The 200 is taken out of the 900, leaving 700, so that the same tokens are not counted twice.
    EXPECT_EQ(result->usage, (UsageFields{700, 200, 0, 300}));
    EXPECT_EQ(result->provider, "openai_compatible");
    EXPECT_EQ(result->model, " text-model ");
    EXPECT_FALSE(result->tier_used);

    EXPECT_EQ(vision_server.request_count(), 0u);
    ASSERT_EQ(text_server.request_count(), 1u);
    const auto seen = text_server.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    // The configured key had blanks and a newline around it. They must be gone here, since a line
    // break inside a header value makes the HTTP client refuse the request.
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-text");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    const json expected = {
        {"max_tokens", 900},
        {"messages", json::array({{{"content", std::string(classifier_system_prompt())}, {"role", "system"}},
                                  {{"content", classifier.render_prompt(in)}, {"role", "user"}}})},
        {"model", " text-model "},
        {"temperature", 0.1},
    };
    // Compares the bytes and not the parsed JSON, so key order and the spelling of 0.1 are fixed
    // as well.
    EXPECT_EQ(seen.body, write_value_text(expected));
    // Checks the start against literal text. The comparison above uses the same writer for its
    // expected side, so it could miss a change in that writer.
    EXPECT_THAT(seen.body, StartsWith(R"({"max_tokens":900,"messages":[{"content":"你是Pellora的邮件分诊模型。)"));
    // The request asks for no JSON output mode, so the reply may be fenced or surrounded by prose,
    // which the reader of the answer has to accept.
    EXPECT_EQ(seen.body.find("response_format"), std::string::npos);
}

TEST(OpenAiClassifierExchange, VisionRequestSendsUpToMaxImagesSendableOnes) {
    FakeOpenAiServer text_server;
    FakeOpenAiServer vision_server;
    vision_server.push(chat_reply(kGoodAnswer));
    const auto classifier = make(config_for(text_server, vision_server));
    ClassificationInput in = plain_input();
    // Here blanks are skipped before the limit of four is applied, so images 2, 3, 5 and 6 are
    // sent and 7 is left out. That differs from the choice of model, which looks only at the first
    // four positions: image 2 is what makes this a vision request.
    in.images = {image("1", " "), image("2", "AAAA"), image("3", "data:image/gif;base64,R0lG", "image/png"),
                 image("4", ""),  image("5", " CCCC ", " image/jpeg "), image("6", "DDDD"), image("7", "EEEE")};

    auto result = classifier.classify(in);

    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->model, " vision-model ");
    EXPECT_FALSE(result->usage) << "no usage in the reply";
    EXPECT_EQ(text_server.request_count(), 0u);
    ASSERT_EQ(vision_server.request_count(), 1u);
    const auto seen = vision_server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-vision");
    // Builds the part expected for one image; the keys are sorted when it is written.
    auto part = [](std::string url) {
        return json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}, {"detail", "auto"}}}};
    };
    // The prompt comes first, then the images in input order. Data that already is a data: URL
    // goes out unchanged, so image 3 stays a GIF although its MIME field says PNG. For the others
    // the URL is put together without trimming, which is why the blanks of image 5 survive.
    const json content = json::array({
        {{"type", "text"}, {"text", classifier.render_prompt(in)}},
        part("data:image/png;base64,AAAA"),
        part("data:image/gif;base64,R0lG"),
        part("data: image/jpeg ;base64, CCCC "),
        part("data:image/png;base64,DDDD"),
    });
    const json expected = {
        {"max_tokens", 900},
        {"messages", json::array({{{"content", std::string(classifier_system_prompt())}, {"role", "system"}},
                                  {{"content", content}, {"role", "user"}}})},
        {"model", " vision-model "},
        {"temperature", 0.1},
    };
    EXPECT_EQ(seen.body, write_value_text(expected));
    EXPECT_NE(seen.body.find(R"({"image_url":{"detail":"auto","url":"data:image/png;base64,AAAA"},"type":"image_url"})"),
              std::string::npos)
        << "keys sorted inside the parts too";
    // The prompt counts the images in the mail, not the four that were sent.
    EXPECT_NE(classifier.render_prompt(in).find("附带 7 张图片"), std::string::npos);
}

TEST(OpenAiClassifierExchange, MaxImagesZeroSendsTextToTheTextEndpoint) {
    FakeOpenAiServer text_server;
    FakeOpenAiServer vision_server;
    // Only the text server has a scripted reply, as the vision server must stay unused.
    text_server.push(chat_reply(kGoodAnswer));
    auto config = config_for(text_server, vision_server);
    config.max_images = 0;
    const auto classifier = make(config);
    ClassificationInput in = plain_input();
    in.images = {image("1", "AAAA"), image("2", "BBBB"), image("3", "CCCC")};
    auto result = classifier.classify(in);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->model, " text-model ");
    ASSERT_EQ(text_server.request_count(), 1u);
    EXPECT_EQ(vision_server.request_count(), 0u);
    // The wire format must change along with the model: with no image to send, the content is
    // again a string rather than an array holding one text part.
    const json body = text_server.last_request().json();
    EXPECT_EQ(body["model"], " text-model ");
    EXPECT_TRUE(body["messages"][1]["content"].is_string());
}

using Outcome = std::variant<std::function<void(const ClassificationResult&)>, CoreError>;

TEST(OpenAiClassifierExchange, CannedReplies) {
    // Changing letters make a cut at the wrong place visible, where a run of one letter would show
    // only a wrong length.
    std::string body600;
    for (int i = 0; i < 600; ++i) body600 += static_cast<char>('a' + i % 26);
    auto classification = [](std::string m) { return CoreError::classification(std::move(m)); };
    auto reason_is = [](std::string reason) {
        // The reason is captured by value, because the returned function runs long after reason_is
        // and its parameter are gone.
        return [reason](const ClassificationResult& r) { EXPECT_EQ(r.reason, reason); };
    };
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        Outcome expected;
    };
    // Text parts are joined without a separator before parsing, so {"reason": and the rest may
    // arrive in two parts with an image part between them. An error status quotes at most 512
    // characters of the body. The 20 MB reply is stopped by the HTTP client's limit of 1048576
    // bytes, hence an adapter error. A single field may hold 8192 bytes: exactly that many pass,
    // one more refuses the whole answer.
    const std::vector<Case> cases = {
        {"fenced JSON", chat_reply("```json\n" + kGoodAnswer + "\n```"), reason_is("需要审批合同")},
        {"trailing comma", chat_reply(R"({"importance":"normal","reason":"例行通知",})"), reason_is("例行通知")},
        {"array content with an empty first text",
         chat_reply(json::array({{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", kGoodAnswer}}})),
         reason_is("需要审批合同")},
        {"array content split over two parts",
         chat_reply(json::array({{{"type", "text"}, {"text", R"({"reason":)"}},
                                 {{"type", "image_url"}},
                                 {{"type", "text"}, {"text", R"("分两段"})"}}})),
         reason_is("分两段")},
        {"429 with a 600-character body", text_reply(429, body600),
         classification("OpenAI-compatible API returned HTTP 429: " + body600.substr(0, 512) + "...")},
        {"500 with a short body", text_reply(500, "boom"),
         classification("OpenAI-compatible API returned HTTP 500: boom")},
        {"non-JSON body", text_reply(200, "upstream says hello"),
         classification("invalid OpenAI-compatible response: expected value at line 1 column 1")},
        {"no choices key", json_reply({{"id", "x"}}),
         classification("invalid OpenAI-compatible response: missing field `choices` at line 1 column 1")},
        {"empty choices", json_reply({{"choices", json::array()}}), classification("model returned no choices")},
        {"null content", chat_reply(nullptr), classification("model returned no content")},
        {"only image parts", chat_reply(json::array({{{"type", "image_url"}}})),
         classification("model content array did not include text")},
        {"numeric content", chat_reply(42), classification("model content was not text")},
        {"prose without JSON", chat_reply("我觉得很重要"),
         classification("model response did not contain a JSON object; got: 我觉得很重要")},
        {"unknown importance", chat_reply(R"({"importance":"high"})"),
         classification("model response JSON was invalid: unknown variant `high`, expected one of `important`, "
                        "`normal`, `unknown` at line 1 column 15; got: {\"importance\":\"high\"}")},
        {"bad due time", chat_reply(R"({"action_items":[{"title":"签","due_at":"soon"}]})"),
         classification("invalid action_items[].due_at: expected RFC3339 timestamp or null")},
        {"a reason of 20 MB: refused before it is read",
         chat_reply("{\"importance\":\"important\",\"reason\":\"" + std::string(20u << 20, 'x') + "\"}"),
         CoreError::adapter("HTTP response body is larger than 1048576 bytes")},
        {"a reason past the field limit", chat_reply(R"({"reason":")" + std::string(8193, 'x') + R"("})"),
         classification("模型回复的字段过长，已拒绝：reason（8193 字节，上限 8192 字节）")},
        {"a memory summary past the field limit",
         chat_reply(R"({"memory_candidates":[{"title":"t","summary":")" + std::string(9000, 'y') + R"("}]})"),
         classification("模型回复的字段过长，已拒绝：memory_candidates[].summary（9000 字节，上限 8192 字节）")},
        {"a reason at the field limit", chat_reply(R"({"reason":")" + std::string(8192, 'x') + R"("})"),
         reason_is(std::string(8192, 'x'))},
        {"out-of-range memory confidence is clamped, not refused",
         chat_reply(R"({"memory_candidates":[{"title":"t","summary":"s","confidence":3}]})"),
         [](const ClassificationResult& r) {
             ASSERT_EQ(r.memory_candidates.size(), 1u);
             // The confidence of 3 is brought down to 1.0 and the candidate is kept.
             EXPECT_EQ(r.memory_candidates[0].confidence, 1.0f);
             EXPECT_EQ(r.reason, "模型返回了结构化分类结果");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case keeps the queue to a single reply and lets the request count start
        // from zero.
        FakeOpenAiServer server;
        server.push(c.reply);
        // Both endpoints point at the one server, so it does not matter here which model is
        // chosen.
        const auto classifier = make(config_for(server, server));
        auto result = classifier.classify(plain_input());
        if (const auto* error = std::get_if<CoreError>(&c.expected)) {
            ASSERT_FALSE(result) << "expected " << error->display();
            EXPECT_EQ(result.error().display(), error->display());
        } else {
            ASSERT_TRUE(result) << result.error().display();
            // The function is the first alternative of Outcome, and the error alternative has been
            // ruled out above.
            std::get<0>(c.expected)(*result);
            EXPECT_EQ(result->provider, "openai_compatible");
        }
        // One request even for 429 and 500: the classifier reports the failure and does not try
        // again.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(OpenAiClassifierExchange, OneClassifierServesSeveralThreads) {
    FakeOpenAiServer server;
    // The fallback answers all twenty calls alike, so no thread depends on the order in which
    // requests arrive.
    server.set_fallback(chat_reply(kGoodAnswer, openai_usage(10, 0, 5)));
    const auto classifier = make(config_for(server, server));
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                auto result = classifier.classify(plain_input());
                // Comparing the usage as well shows that each call got a complete result of its
                // own. Failures are only left uncounted here and show up in the total below.
                if (result && result->usage == UsageFields{10, 0, 0, 5}) ++succeeded;
            }
        });
    // The threads use the classifier and server by reference, so they must finish before either
    // goes out of scope and before the totals are read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), kThreads * kCallsEach);
    EXPECT_EQ(server.request_count(), static_cast<size_t>(kThreads * kCallsEach));
}

TEST(OpenAiClassifierExchange, TimeOutIsAnAdapterErrorAndZeroMeansOneSecond) {
    FakeOpenAiServer server;
    auto slow = chat_reply(kGoodAnswer);
    slow.delay = std::chrono::seconds(20);
    server.push(slow);
    auto config = config_for(server, server);
    // Handed to libcurl unchanged, zero would switch the time limit off and the reply would arrive
    // after 20 seconds. A timeout error proves that a positive limit was put in its place.
    config.timeout_seconds = 0;
    const auto classifier = make(config);
    auto result = classifier.classify(plain_input());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(result.error().message(), StartsWith("HTTP request failed: Timeout was reached"));
}

TEST(OpenAiClassifierExchange, UnreachableEndpointIsAnAdapterError) {
    auto config = OpenAiClassifierConfig::create("sk", "m", "vm");
    // Creation accepts an empty base URL. The request URL then has no host, so the failure appears
    // only in classify, as a transport error.
    config.base_url = "";
    const auto classifier = make(config);
    auto result = classifier.classify(plain_input());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(result.error().message(), StartsWith("HTTP request failed: "));
}

TEST(OpenAiClassifierExchange, TlsEndpointWithTheCallersClient) {
    const auto identity = test_support::TestTlsIdentity::for_localhost();
    FakeOpenAiServer server(identity);
    server.push(chat_reply(kGoodAnswer));
    auto config = config_for(server, server);
    // The client is shared, so the classifier can keep it for its later calls. It carries the test
    // certificate as an extra CA; the classifier's own configuration has no setting for that here.
    auto client = std::make_shared<CurlHttpClient>(CurlHttpClientOptions{identity.certificate_file()});
    auto classifier = OpenAiClassifier::create(config, client);
    ASSERT_TRUE(classifier) << classifier.error().display();
    auto result = classifier->classify(plain_input());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->importance, Importance::Important);

    // The default client trusts only the system's certificates.
    server.push(chat_reply(kGoodAnswer));
    // The same configuration without a client falls back to the default one. A reply was queued
    // just before, so it is the certificate that makes this call fail and not a lack of something
    // to answer.
    auto untrusted = make(config).classify(plain_input());
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), CoreErrorKind::Adapter);
}

}  // namespace
}  // namespace pellora::core
